// KIVO's own UART handlers on the virtual PC, on the lowest line of either 8259 (IRQ 7, IRQ
// 15), where the controller also answers a request withdrawn before the CPU took it with that
// line's vector and nothing in service. A handler that ended such an interrupt with its
// non-specific EOI would end whatever else was in service instead.
#include <string>

#include "bench.h"
#include "platform/host/devices/irq_lines.h"
#include "platform/host/devices/pic.h"
#include "port/line_counters.h"
#include "port/line_settings.h"
#include "port/queue.h"
#include "port/uart.h"

namespace bench {
namespace {

constexpr int GENERATOR = 15;  // the bench's source number on the lines it drives

void drive(int irq, bool level) {
  vpc::machine_guard guard;
  vpc::irq_drive(irq, GENERATOR, true, level);
}

// Another program's handlers that have not ended their interrupt yet (they run with
// interrupts on, say): IRQ 0's leaves it in service; IRQ 13's has ended the master's cascade
// already and leaves its line in service at the second controller.
void timer_in_progress() { drive(0, false); }
void irq13_in_progress() {
  drive(13, false);
  pc_outp(PIC_COMMAND, PIC_EOI);
}

// Counts the runs of KIVO's handler, which it calls.
std::atomic<int> driver_runs{0};
void counted_driver_handler() {
  driver_runs++;
  if (uart_type == 1) isr_16550();
  else isr_8250();
}

class driver_spurious : public machine_test {
 protected:
  void TearDown() override {
    ShutdownPort();
    machine_test::TearDown();
  }
};

TEST_F(driver_spurious, SpuriousInterruptEndsNothingElse) {
  struct row {
    int irq;          // KIVO's line
    int busy_vector;  // a handler of another program, still in progress
    pc_handler busy;
    int busy_irq;
    int withdrawn;                   // raised and dropped with interrupts off: above the busy level
    uint8_t master_isr, second_isr;  // after the spurious interrupt
  };
  const row rows[] = {
      {7, 0x08, timer_in_progress, 0, 5, 0x01, 0x00},
      {15, 0x75, irq13_in_progress, 13, 12, 0x00, 0x20},
  };
  for (vpc::uart_chip chip : {vpc::uart_chip::uart8250, vpc::uart_chip::uart16550a}) {
    for (const row& r : rows) {
      std::string name = "IRQ " + std::to_string(r.irq) +
                         (chip == vpc::uart_chip::uart8250 ? ", 8250" : ", 16550");
      vpc::machine_settings s = settings(chip);
      s.com[0].irq = uint8_t(r.irq);
      boot(s);
      comport = 1;
      uart = int16_t(COM1);
      irq = int16_t(r.irq);
      baud = 115200;
      InitPort();
      ASSERT_EQ(irqintnum, r.irq == 7 ? 0x0F : 0x77) << name;
      pc_setvect(irqintnum, pc_handler_address(counted_driver_handler));
      // The transmit interrupt the enable raises, served and ended.
      uint32_t tx = numTxInterrupts.load();
      out(UART_IER, 0);
      out(UART_IER, ::IER_RDA | ::IER_THRE | ::IER_RLS);
      ASSERT_TRUE(wait_until([tx] { return numTxInterrupts.load() == tx + 1; })) << name;

      pc_setvect(r.busy_vector, pc_handler_address(r.busy));
      drive(r.busy_irq, true);
      ASSERT_TRUE(wait_until([&] {
        return (vpc::master_pic().isr() | vpc::second_pic().isr()) != 0;
      })) << name;
      int runs = driver_runs.load();
      uint32_t rx = numRxInterrupts.load();
      tx = numTxInterrupts.load();
      uint8_t masks = pc_inp(PIC_MASK), masks2 = pc_inp(PIC2_MASK);

      pc_disable();
      drive(r.withdrawn, true);
      drive(r.withdrawn, false);
      pc_enable();
      settle_interrupts();
      EXPECT_EQ(driver_runs.load(), runs + 1) << name << ": the spurious vector is KIVO's";
      EXPECT_EQ(vpc::master_pic().isr(), r.master_isr) << name;
      EXPECT_EQ(vpc::second_pic().isr(), r.second_isr) << name;
      EXPECT_EQ(numTxInterrupts.load(), tx) << name << ": the UART was not served";
      EXPECT_EQ(numRxInterrupts.load(), rx) << name;
      EXPECT_EQ(pc_inp(PIC_MASK), masks) << name;
      EXPECT_EQ(pc_inp(PIC2_MASK), masks2) << name;
      // The command ports read IRR again, as the BIOS leaves them.
      EXPECT_EQ(pc_inp(PIC_COMMAND), vpc::master_pic().irr()) << name;
      EXPECT_EQ(pc_inp(PIC2_COMMAND), vpc::second_pic().irr()) << name;

      // The other program ends its interrupt; KIVO's line goes on working.
      pc_outp(r.irq == 7 ? PIC_COMMAND : PIC2_COMMAND, PIC_EOI);
      int16_t held = inque.count.load();
      far().far_send({0x5A});
      ASSERT_TRUE(wait_until([held] { return inque.count.load() == held + 1; })) << name;
      settle_interrupts();
      EXPECT_EQ(vpc::master_pic().isr(), 0x00) << name;
      EXPECT_EQ(vpc::second_pic().isr(), 0x00) << name;
      ShutdownPort();
      vpc::vpc_shutdown();
    }
  }
}

}  // namespace
}  // namespace bench
