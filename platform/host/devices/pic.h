// The two 8259 programmable interrupt controllers of an AT: the master at ports 0x20 and 0x21
// (IRQs 0..7, vectors 8..15) and the second at 0xA0 and 0xA1 (IRQs 8..15, vectors
// 0x70..0x77), whose INT output drives the master's line 2.
//
// Every function here runs under the machine lock (machine_guard); devices call pic_set_irq
// from their update_irq, the CPU calls the master's acknowledge when it takes an interrupt.
#pragma once

#include <cstdint>

#include "platform/host/board/bus.h"

namespace vpc {

class pic8259 : public port_device {
 public:
  // As the BIOS leaves it: initialised, the given vector base, priorities by number.
  void reset(uint8_t base = 0x08);
  // Wires the second controller's output to this one's input line (the master's 2).
  void cascade(pic8259* second, int line);
  uint8_t read(uint16_t port) override;
  void write(uint16_t port, uint8_t value) override;

  // An input line's level. The controller latches a request on a rising edge; a line that
  // drops before the CPU takes the request withdraws it.
  // Several devices may share a line (COM1 and COM3 on IRQ 4): its level is the OR of theirs.
  void set_irq(int irq, bool level, int source = 0);
  // INTA: the vector of the highest-priority request not blocked by an in-service level, with
  // its in-service bit set; -1 when nothing is requested. On the cascade line the second
  // controller answers the vector, as on the bus.
  int acknowledge();
  bool output() const;  // the INT line to the CPU
  // What a BIOS's catch-all hardware handler does: masks the line of the vector and ends its
  // interrupt, on both controllers for a line of the second.
  void eoi_and_mask(int vector);

  uint8_t imr() const { return imr_; }
  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t lowest_priority() const { return uint8_t((priority_add_ + 7) & 7); }
  uint8_t vector_base() const { return base_; }

 private:
  int priority_of(uint8_t mask) const;  // 0 = highest; 8 = none
  int pending_irq() const;
  void changed();

  pic8259* second_ = nullptr;  // on the master: what hangs off cascade_line_
  pic8259* master_ = nullptr;  // on the second: whose cascade_line_ its output drives
  int cascade_line_ = -1;
  uint8_t imr_ = 0, irr_ = 0, isr_ = 0, levels_ = 0;
  uint16_t sources_[8] = {};  // per line: which devices drive it high
  uint8_t priority_add_ = 0;  // the IRQ that has the highest priority
  uint8_t base_ = 0x08;
  bool read_isr_ = false, poll_ = false, special_mask_ = false, auto_eoi_ = false;
  bool rotate_on_auto_eoi_ = false;
  int init_state_ = 0;  // 0 = operating; 1..3 = waiting for ICW2, ICW3, ICW4
  bool single_ = true, need_icw4_ = false;
};

pic8259& master_pic();
pic8259& second_pic();
// An IRQ line 0..15 of the board, to the controller that has it. Line 2 is the cascade; a
// device set on 2 drives line 9, as the bus pin of that name does on an AT.
void pic_set_irq(int irq, bool level, int source);

}  // namespace vpc
