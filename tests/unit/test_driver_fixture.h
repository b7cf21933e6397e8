// A clean driver on a clean fake machine for every test, and a scripted UART on the fake bus.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "link/counters.h"
#include "link/framing.h"
#include "modem/modem.h"
#include "modem/settings.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "port/queue_ops.h"
#include "port/uart.h"
#include "tests/unit/fake_pc.h"
#include "zorlnet/zorlcom.h"

namespace drv {

constexpr uint16_t COM1 = 0x3F8;

// The fixture's own "bytes are being refused" flag, as the receive handler keeps one.
inline bool& receive_overflowing() {
  static bool overflowing = false;
  return overflowing;
}

// Puts bytes into inque as the receive handler does, refusing those that find it full.
inline void receive(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) inque_receive(b, receive_overflowing());
}

// Forgets every hole and the refusal in progress, for a queue the test lays out itself.
inline void clear_holes() {
  receive_overflowing() = false;
  inque_arrived.store(0);
  inque_holes_made.store(0);
  inque_holes_passed.store(0);
  inque_holes_lost.store(0);
}

inline void set_queue(serial_queue& q, int16_t write_index, int16_t read_index, int16_t count) {
  q.write_index.store(write_index);
  q.read_index.store(read_index);
  q.count.store(count);
}

inline void clear_queue(serial_queue& q) {
  set_queue(q, 0, 0, 0);
  if (&q == &inque) clear_holes();
  std::memset(q.data, 0, sizeof q.data);
}

// What outque holds, oldest first, without taking it.
inline std::vector<uint8_t> queued(const serial_queue& q) {
  std::vector<uint8_t> out;
  int16_t r = q.read_index.load();
  for (int i = 0; i < q.count.load(); ++i) out.push_back(q.data[(r + i) % QUEUE_SIZE]);
  return out;
}

// A packet in its wire form, as the other side's WritePacket sends it: each 0x70 doubled,
// then 0x70 0x00. The one statement of the rule the tests compare with.
inline std::vector<uint8_t> framed(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (uint8_t b : data) {
    if (b == 0x70) out.push_back(0x70);
    out.push_back(b);
  }
  out.push_back(0x70);
  out.push_back(0x00);
  return out;
}

inline std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(uint8_t(b));
  return v;
}

// A UART the handlers and InitPort can talk to: IIR answers come from a script (then "none
// pending"), received bytes from a FIFO whose data-ready bit shows in LSR, and every THR write
// is collected.
struct scripted_uart {
  uint16_t base = COM1;
  std::deque<uint8_t> iir;         // answers to IIR reads, then 0x01
  std::deque<uint8_t> rx;          // bytes waiting in the receive buffer
  uint8_t lsr_extra = 0x60;        // LSR bits besides data ready (default: transmitter idle)
  std::deque<uint8_t> lsr_script;  // one-shot LSR answers, before the computed ones
  std::vector<uint8_t> sent;       // THR writes
  uint8_t mcr = 0x00;              // what MCR reads
  uint8_t lcr = 0x00;              // what LCR holds: a real chip reads back what was written
  uint8_t ier = 0x00;              // what IER holds, at +1 while the latch is closed
  uint8_t dll = 0x0C, dlm = 0x00;  // the divisor latch, at +0 and +1 while LCR_DLAB is set

  void install() {
    fake::on_read(uint16_t(base + UART_IIR), [this] {
      if (iir.empty()) return uint8_t(IIR_NONE);
      uint8_t v = iir.front();
      iir.pop_front();
      return v;
    });
    fake::on_read(uint16_t(base + UART_RBR), [this] {
      if (lcr & LCR_DLAB) return dll;
      if (rx.empty()) return uint8_t(0);
      uint8_t v = rx.front();
      rx.pop_front();
      return v;
    });
    fake::on_read(uint16_t(base + UART_LSR), [this] {
      if (!lsr_script.empty()) {
        uint8_t v = lsr_script.front();
        lsr_script.pop_front();
        return v;
      }
      return uint8_t(lsr_extra | (rx.empty() ? 0 : LSR_DR));
    });
    fake::on_read(uint16_t(base + UART_MCR), [this] { return mcr; });
    fake::on_read(uint16_t(base + UART_LCR), [this] { return lcr; });
    fake::on_write(uint16_t(base + UART_LCR), [this](uint8_t v) { lcr = v; });
    fake::on_write(uint16_t(base + UART_THR), [this](uint8_t v) {
      if (lcr & LCR_DLAB) dll = v;
      else sent.push_back(v);
    });
    fake::on_read(uint16_t(base + UART_IER), [this] { return lcr & LCR_DLAB ? dlm : ier; });
    fake::on_write(uint16_t(base + UART_IER), [this](uint8_t v) {
      if (lcr & LCR_DLAB) dlm = v;
      else ier = v;
    });
  }
};

// The two 8259s' mask registers as plain bytes: what is written reads back.
inline void install_pic_masks(uint8_t* master, uint8_t* second) {
  fake::on_read(PIC_MASK, [master] { return *master; });
  fake::on_write(PIC_MASK, [master](uint8_t v) { *master = v; });
  fake::on_read(PIC2_MASK, [second] { return *second; });
  fake::on_write(PIC2_MASK, [second](uint8_t v) { *second = v; });
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    clear_queue(inque);
    clear_queue(outque);
    reset_counters();
    std::memset(packet, 0, sizeof packet);
    packetlen = 0;
    newpacket = 0;
    inescape = 0;
    cutpacket = 0;
    line_status.store(-1);
    std::memset(&zorlcom, 0, sizeof zorlcom);
    vectorishooked = 0;
    oldzorlvect = far_ptr{0, 0};
    baud = 9600;
    comport = 1;
    irq = 4;
    uart = int16_t(COM1);
    uart_type = 0;
    irqintnum = 0;
    maskrestore[0] = maskrestore[1] = mask_restore{0, 0, 0};
    // The one exit hangs up a modem a test used (Dial, Answer, or set by hand) through the
    // port: left set, it adds port writes to whatever test reaches the exit next.
    usemodem = 0;
  }
  void TearDown() override {
    // Gives back a port a test took, so the next test starts with InitPort not yet run.
    ShutdownPort();
  }
};

}  // namespace drv
