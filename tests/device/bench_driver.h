// The bench's device under test: a small interrupt-driven driver for COM1 (IRQ 4, vector
// 0x0C) in the manner of the real one: IIR loop, bursts of up to 16 bytes out, the whole
// FIFO in, line status logged, one EOI per run. Its globals are written by the handler and
// read by the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace bench {

constexpr int LOG = 512;
constexpr int RX_SIZE = 1 << 16;
constexpr int TX_SIZE = 1 << 16;

extern std::atomic<int> interrupts;    // handler runs
extern std::atomic<int> sources_seen;  // IIR values logged in iir_log
extern uint8_t iir_log[LOG];           // every IIR value the handler acted on
extern uint64_t received_at_irq[LOG];  // the UART's received count when that IIR was read
extern std::atomic<int> rx_count;
extern uint8_t rx_bytes[RX_SIZE];
extern uint8_t lsr_log[LOG];
extern std::atomic<int> lsr_count;
extern std::atomic<int> tx_bursts;
extern int tx_burst_sizes[LOG];
extern uint8_t tx_bytes[TX_SIZE];
extern std::atomic<int> tx_head, tx_total;
extern std::atomic<bool> echo_mode;  // the handler sends back every byte it receives

void reset_driver();
void driver_isr();
// Programs COM1 (divisor, FCR), hooks the handler, unmasks IRQ 4, sets MCR and IER.
void hook_driver(unsigned divisor, uint8_t fcr, uint8_t ier, uint8_t mcr = 0x0B);
// Queues bytes for the handler to send and starts the transmitter as a driver does
// (one byte straight into THR when the transmitter is empty).
void driver_send(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> rx();
// What the driver received, less the probe bytes at its start: the late echoes of a line
// probed until it answered, which arrive before anything sent after them.
std::vector<uint8_t> rx_after_probes(uint8_t probe);

}  // namespace bench
