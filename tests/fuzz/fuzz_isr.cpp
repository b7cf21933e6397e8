// The UART interrupt handlers against a UART that answers anything: whatever the
// identification, line status and receive registers report, a handler run ends (bounded
// passes), writes one end-of-interrupt, keeps both queues' counts and indices in range, puts
// every byte it reads into inque in order, sends outque's bytes in order and no more than a
// burst a transmit report, and counts the error bits of each line-status reading once.
//
// The UART's line is on the master (vector 0x0C) or, with flag bit 1, on the second
// controller (IRQ 10, vector 0x72): then every run ends the interrupt there too, once, and
// before the master, so that nothing of ours is left in service behind the cascade.
//
// Input: a flag byte (bit 0: the 16550 handler; bit 1: the second controller), two bytes for the
// ring positions, a length byte for what outque holds, that many bytes, then the UART's answers:
// each register read takes the next input byte. Once the input is used up the UART falls quiet,
// except that it reports a line error forever after the flag 0x0E, and received data forever after
// the four-byte input 0F 00 00 00 (the longest run there is, so kept to that one input).
#include <vector>

#include "port/uart.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct mad_uart {
  fuzz::input* in = nullptr;
  bool stuck_busy = false;   // received data, for ever
  bool stuck_error = false;  // a line error, for ever
  uint32_t breaks = 0, framing = 0, parity = 0, overrun = 0;
  uint32_t rx_passes = 0, tx_passes = 0, reads = 0;
  std::vector<uint8_t> received, sent;
  int sent_this_pass = 0, most_in_a_pass = 0;
  int eois = 0;
  int second_eois = 0, eois_at_run = 0;  // at the second controller; the master's at a run's start
  bool second_eoi_after_master = false;

  uint8_t next(uint8_t when_used_up) { return in->left() ? in->byte() : when_used_up; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A UART's answers past the first few hundred add nothing the bounds do not already cover.
  fuzz::input in{data, size < 256 ? size : 256};
  uint8_t flags = in.byte();
  bool fifo = flags & 1;
  bool second = flags & 2;
  uint16_t at = in.word();
  fuzz::reset_all(int16_t(at % QUEUE_SIZE), int16_t((at >> 5) % QUEUE_SIZE));
  std::string queued = in.take(in.byte() * 9u);
  write_bytes(reinterpret_cast<const uint8_t*>(queued.data()), int16_t(queued.size()));

  irqintnum = second ? int16_t(PIC2_VECTOR_BASE + 2) : int16_t(4 + 8);
  mad_uart u;
  u.in = &in;
  u.stuck_busy = flags == 0x0F && at == 0 && size == 4;
  u.stuck_error = flags == 0x0E;
  const uint16_t base = fuzz::COM1;
  fake::on_read(uint16_t(base + UART_IIR), [&u] {
    ++u.reads;
    if (u.sent_this_pass > u.most_in_a_pass) u.most_in_a_pass = u.sent_this_pass;
    u.sent_this_pass = 0;
    uint8_t v = u.next(u.stuck_busy ? IIR_RDA : u.stuck_error ? IIR_RLS : IIR_NONE);
    uint8_t source = v & IIR_MASK;
    if (source == IIR_RDA) ++u.rx_passes;
    if (source == IIR_THRE) ++u.tx_passes;
    return v;
  });
  fake::on_read(uint16_t(base + UART_LSR), [&u] {
    ++u.reads;
    uint8_t v = u.next(u.stuck_busy ? LSR_DR : u.stuck_error ? uint8_t(0x1E) : uint8_t(0x60));
    // Every reading clears the error bits it shows (the line-status step's and the 16550
    // drain's alike), so each one counts them.
    if (v & LSR_BI) ++u.breaks;
    if (v & LSR_FE) ++u.framing;
    if (v & LSR_PE) ++u.parity;
    if (v & LSR_OE) ++u.overrun;
    return v;
  });
  fake::on_read(uint16_t(base + UART_RBR), [&u] {
    ++u.reads;
    uint8_t v = u.next(0x55);
    u.received.push_back(v);
    return v;
  });
  fake::on_write(uint16_t(base + UART_THR), [&u](uint8_t b) {
    u.sent.push_back(b);
    ++u.sent_this_pass;
  });
  fake::on_write(PIC_COMMAND, [&u](uint8_t b) {
    if (b == PIC_EOI) ++u.eois;
  });
  fake::on_write(PIC2_COMMAND, [&u](uint8_t b) {
    if (b == PIC_EOI) ++u.second_eois;
    u.second_eoi_after_master = u.second_eoi_after_master || u.eois > u.eois_at_run;
  });

  // A few interrupts in a row, as the line would raise them (one for a UART that never falls
  // quiet: each run then goes to its bound, which is what is being checked).
  for (int run = 0; run < (u.stuck_busy || u.stuck_error ? 1 : 4); ++run) {
    fake::port_log.clear();
    int eois_before = u.eois, second_before = u.second_eois;
    u.eois_at_run = u.eois;
    uint32_t reads_before = u.reads;
    if (fifo) isr_16550();
    else isr_8250();
    FUZZ_CHECK(u.eois == eois_before + 1, "%d end-of-interrupt writes in one run",
               u.eois - eois_before);
    FUZZ_CHECK(u.second_eois == second_before + (second ? 1 : 0),
               "%d end-of-interrupt writes at the second controller in one run (line %s)",
               u.second_eois - second_before, second ? "10" : "4");
    FUZZ_CHECK(!u.second_eoi_after_master, "the second controller told after the master");
    // 1024 passes of at most one identification read and 64 byte-and-status reads.
    FUZZ_CHECK(u.reads - reads_before <= 1024u * (1 + 2 * 64 + 1), "%u register reads in one run",
               u.reads - reads_before);
    for (serial_queue* q : {&inque, &outque}) {
      FUZZ_CHECK(q->count.load() >= 0 && q->count.load() <= QUEUE_SIZE, "count %d",
                 q->count.load());
      FUZZ_CHECK(q->read_index.load() >= 0 && q->read_index.load() < QUEUE_SIZE &&
                     q->write_index.load() >= 0 && q->write_index.load() < QUEUE_SIZE,
                 "indices %d %d", q->read_index.load(), q->write_index.load());
    }
  }
  if (u.sent_this_pass > u.most_in_a_pass) u.most_in_a_pass = u.sent_this_pass;

  FUZZ_CHECK(u.most_in_a_pass <= (fifo ? 16 : 1), "%d bytes sent on one transmit report",
             u.most_in_a_pass);
  FUZZ_CHECK(u.sent.empty() || (u.sent.size() <= queued.size() &&
                                std::memcmp(u.sent.data(), queued.data(), u.sent.size()) == 0),
             "sent %zu bytes that are not outque's first", u.sent.size());
  FUZZ_CHECK(size_t(outque.count.load()) == queued.size() - u.sent.size(),
             "outque count %d after sending %zu of %zu", outque.count.load(), u.sent.size(),
             queued.size());
  // What was read is in inque, oldest first; a ring that filled refuses the rest and counts
  // the overflow once as an overrun.
  size_t kept = u.received.size() < size_t(QUEUE_SIZE) ? u.received.size() : size_t(QUEUE_SIZE);
  if (u.received.size() > kept) ++u.overrun;
  FUZZ_CHECK(size_t(inque.count.load()) == kept, "inque holds %d of %zu bytes read",
             inque.count.load(), u.received.size());
  for (size_t i = 0; i < kept; ++i)
    FUZZ_CHECK(read_byte() == u.received[i], "byte %zu of inque differs", i);
  FUZZ_CHECK(read_byte() == -1, "inque holds more than it was given");
  FUZZ_CHECK(numRxInterrupts.load() == u.rx_passes && numTxInterrupts.load() == u.tx_passes,
             "interrupt counts %lu/%lu, passes %lu/%lu", (unsigned long)numRxInterrupts.load(),
             (unsigned long)numTxInterrupts.load(), (unsigned long)u.rx_passes,
             (unsigned long)u.tx_passes);
  FUZZ_CHECK(numBreak.load() == u.breaks && numFramingError.load() == u.framing &&
                 numParityError.load() == u.parity && numOverrunError.load() == u.overrun,
             "line errors counted %lu/%lu/%lu/%lu, reported %lu/%lu/%lu/%lu",
             (unsigned long)numBreak.load(), (unsigned long)numFramingError.load(),
             (unsigned long)numParityError.load(), (unsigned long)numOverrunError.load(),
             (unsigned long)u.breaks, (unsigned long)u.framing, (unsigned long)u.parity,
             (unsigned long)u.overrun);
  return 0;
}
