// The master 8259 programmable interrupt controller at ports 0x20 and 0x21.
//
// Every function here runs under the machine lock (machine_guard); devices call set_irq from
// their update_irq, the CPU calls acknowledge when it takes an interrupt.
#pragma once

#include <cstdint>

#include "platform/host/board/bus.h"

namespace vpc {

class pic8259 : public port_device {
 public:
  void reset();  // as the BIOS leaves it: initialised, vector base 8, priorities by number
  uint8_t read(uint16_t port) override;
  void write(uint16_t port, uint8_t value) override;

  // An input line's level. The controller latches a request on a rising edge; a line that
  // drops before the CPU takes the request withdraws it.
  // Several devices may share a line (COM1 and COM3 on IRQ 4): its level is the OR of theirs.
  void set_irq(int irq, bool level, int source = 0);
  // INTA: the vector of the highest-priority request not blocked by an in-service level, with
  // its in-service bit set; -1 when nothing is requested.
  int acknowledge();
  bool output() const;            // the INT line to the CPU
  void eoi_and_mask(int vector);  // what a BIOS's catch-all hardware handler does

  uint8_t imr() const { return imr_; }
  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t lowest_priority() const { return uint8_t((priority_add_ + 7) & 7); }
  uint8_t vector_base() const { return base_; }

 private:
  int priority_of(uint8_t mask) const;  // 0 = highest; 8 = none
  int pending_irq() const;
  void changed();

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

}  // namespace vpc
