// The two 8259 programmable interrupt controllers of an AT: the master at ports 0x20 and 0x21
// (IRQs 0..7, vectors 8..15) and the second at 0xA0 and 0xA1 (IRQs 8..15, vectors
// 0x70..0x77), whose INT output drives the master's line 2.
//
// Every function here runs under the machine lock (machine_guard); the board's IRQ lines
// (devices/irq_lines.h) set the input levels, the CPU calls the master's acknowledge when it
// takes an interrupt.
#pragma once

#include <cstdint>

#include "platform/host/board/bus.h"
#include "platform/host/board/cpu.h"

namespace vpc {

class pic8259 final : public port_device, public interrupt_controller {
 public:
  // As the BIOS leaves it: initialised, the given vector base, priorities by number, inputs
  // edge-triggered as on an AT, or level-triggered as a Micro Channel BIOS sets them.
  void reset(uint8_t base = 0x08, bool level_triggered = false);
  // Wires the second controller's output to this one's input line (the master's 2).
  void cascade(pic8259* second, int line);
  uint8_t read(uint16_t port) override;
  void write(uint16_t port, uint8_t value) override;

  // An input line's level, as the bus resolved it. Edge-triggered, the controller latches a
  // request on a rising edge; level-triggered, a high line is a request for as long as it is
  // high (so again after the EOI if it still is). Either way a line that drops before the CPU
  // takes the request withdraws it.
  void set_irq(int irq, bool level);
  // INTA, when INT is up: the vector of the highest-priority request not blocked by an
  // in-service level, with its in-service bit set. A request withdrawn (its line dropped, or
  // masked) since it raised INT leaves nothing to answer: the lowest line's vector then, with
  // nothing put in service, the part's spurious interrupt (IRQ 7; IRQ 15 on the second). -1
  // when INT is down. On the cascade line the second controller answers, as on the bus.
  int acknowledge() override;
  // The INT line to the CPU: raised by a request, held until the acknowledge, as the datasheet
  // has it ("if the IR input goes low before [the first INTA] a default IR7 will occur").
  bool output() const override { return int_; }
  // What a BIOS's catch-all hardware handler does: looks at the in-service register, and for
  // a line in service masks it and ends its interrupt (on both controllers for a line of the
  // second). A spurious interrupt, with nothing in service there, it returns from without an
  // EOI; on the second it still ends the master's cascade, which the acknowledge put in service.
  void eoi_and_mask(int vector) override;

  uint8_t imr() const { return imr_; }
  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t lowest_priority() const { return uint8_t((priority_add_ + 7) & 7); }
  uint8_t vector_base() const { return base_; }

 private:
  int priority_of(uint8_t mask) const;  // 0 = highest; 8 = none
  int pending_irq() const;
  int take(int irq);  // puts irq in service (or not, in automatic EOI); returns its vector
  void changed();

  pic8259* second_ = nullptr;  // on the master: what hangs off cascade_line_
  pic8259* master_ = nullptr;  // on the second: whose cascade_line_ its output drives
  int cascade_line_ = -1;
  uint8_t imr_ = 0, irr_ = 0, isr_ = 0;
  uint8_t levels_ = 0;        // the input lines as they are now; an edge is a change of these
  bool int_ = false;          // the INT output
  uint8_t priority_add_ = 0;  // the IRQ that has the highest priority
  uint8_t base_ = 0x08;
  bool read_isr_ = false, poll_ = false, special_mask_ = false, auto_eoi_ = false;
  bool rotate_on_auto_eoi_ = false;
  bool level_triggered_ = false;  // ICW1's LTIM
  int init_state_ = 0;            // 0 = operating; 1..3 = waiting for ICW2, ICW3, ICW4
  bool single_ = true, need_icw4_ = false;
};

pic8259& master_pic();
pic8259& second_pic();

}  // namespace vpc
