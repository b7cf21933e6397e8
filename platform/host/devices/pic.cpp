#include "platform/host/devices/pic.h"

#include "platform/host/board/cpu.h"
#include "platform/host/board/trace.h"

namespace vpc {

pic8259& master_pic() {
  static pic8259 pic;
  return pic;
}

pic8259& second_pic() {
  static pic8259 pic;
  return pic;
}

void pic8259::cascade(pic8259* second, int line) {
  second_ = second;
  cascade_line_ = line;
  if (second) {
    second->master_ = this;
    second->cascade_line_ = line;
  }
}

void pic8259::reset(uint8_t base, bool level_triggered) {
  level_triggered_ = level_triggered;
  imr_ = 0;
  irr_ = isr_ = levels_ = 0;
  int_ = false;
  priority_add_ = 0;
  base_ = base;
  read_isr_ = poll_ = special_mask_ = auto_eoi_ = rotate_on_auto_eoi_ = false;
  init_state_ = 0;
  single_ = true;
  need_icw4_ = false;
}

int pic8259::priority_of(uint8_t mask) const {
  if (mask == 0) return 8;
  int priority = 0;
  while ((mask & (1u << ((priority + priority_add_) & 7))) == 0) priority++;
  return priority;
}

int pic8259::pending_irq() const {
  int request = priority_of(uint8_t(irr_ & ~imr_));
  if (request == 8) return -1;
  // In special mask mode a masked in-service level no longer blocks the lower ones.
  uint8_t blocking = special_mask_ ? uint8_t(isr_ & ~imr_) : isr_;
  if (request < priority_of(blocking)) return (request + priority_add_) & 7;
  return -1;
}

void pic8259::changed() {
  // INT rises with a request that gets through; only the acknowledge lowers it.
  if (pending_irq() >= 0) int_ = true;
  // The second controller's INT is a level on the master's input; only the master reaches
  // the CPU.
  if (master_) master_->set_irq(cascade_line_, int_);
  else if (int_) cpu_kick();
}

void pic8259::set_irq(int irq, bool level) {
  irq &= 7;
  int board_line = master_ ? irq + 8 : irq;  // as the trace names it
  uint8_t bit = uint8_t(1u << irq);
  if (level == ((levels_ & bit) != 0)) return;
  trace_irq_line(board_line, level);
  if (level) {
    irr_ |= bit;
    levels_ |= bit;
    changed();
  } else {
    // Withdrawn: INT, once up, stays up, and the acknowledge finds nothing (spurious).
    levels_ &= uint8_t(~bit);
    irr_ &= uint8_t(~bit);
  }
}

int pic8259::take(int irq) {
  uint8_t bit = uint8_t(1u << irq);
  if (!level_triggered_) irr_ &= uint8_t(~bit);  // a level still high stays requested
  if (auto_eoi_) {
    if (rotate_on_auto_eoi_) priority_add_ = uint8_t((irq + 1) & 7);
  } else {
    isr_ |= bit;
  }
  if (second_ && irq == cascade_line_) {
    // The second controller puts the vector on the bus. Its own INT stays up through a
    // withdrawal as ours does, so it is asked even then, and answers with its spurious IRQ 15,
    // with the cascade in service here all the same, as on the real pair.
    int vector = second_->acknowledge();
    // Its INT drops with the acknowledge and rises again for a request still waiting: an
    // edge, so that the master takes it once the cascade is out of service.
    set_irq(cascade_line_, false);
    set_irq(cascade_line_, second_->output());
    return vector >= 0 ? vector : second_->base_ + 7;
  }
  return base_ + irq;
}

int pic8259::acknowledge() {
  if (!int_) return -1;
  int irq = pending_irq();
  int vector = irq >= 0 ? take(irq) : base_ + 7;
  // INT falls with the acknowledge, and is up again at once for a request that now gets
  // through (a higher one than the level just put in service). On the second controller the
  // master's take passes this on to the cascade line.
  int_ = pending_irq() >= 0;
  return vector;
}

void pic8259::eoi_and_mask(int vector) {
  if (second_ && vector >= second_->base_ && vector < second_->base_ + 8) {
    second_->eoi_and_mask(vector);
    isr_ &= uint8_t(~(1u << cascade_line_));
    changed();
    return;
  }
  int irq = vector - base_;
  if (irq < 0 || irq > 7) return;
  uint8_t bit = uint8_t(1u << irq);
  if ((isr_ & bit) == 0) return;  // spurious: nothing of this line to end or mask
  imr_ |= bit;
  isr_ &= uint8_t(~bit);
  changed();
}

uint8_t pic8259::read(uint16_t port) {
  if (port & 1) return imr_;
  if (poll_) {
    // Poll command: the next read is an acknowledge in disguise.
    poll_ = false;
    int irq = pending_irq();
    int_ = false;  // the read is the acknowledge, INT's end included
    if (irq < 0) return 0;
    take(irq);
    int_ = pending_irq() >= 0;
    return uint8_t(0x80 | irq);
  }
  return read_isr_ ? isr_ : irr_;
}

void pic8259::write(uint16_t port, uint8_t value) {
  if (port & 1) {
    switch (init_state_) {
      case 0: imr_ = value; break;
      case 1:
        base_ = value & 0xF8;
        init_state_ = single_ ? (need_icw4_ ? 3 : 0) : 2;
        return;
      case 2:  // ICW3: cascade wiring, fixed by the board whatever is written
        init_state_ = need_icw4_ ? 3 : 0;
        return;
      case 3:
        auto_eoi_ = (value & 0x02) != 0;
        init_state_ = 0;
        return;
    }
    changed();
    return;
  }
  if (value & 0x10) {  // ICW1: start of initialisation
    // The edge sense restarts: edge-triggered, a line already high when this comes must fall
    // and rise again before it requests (levels_ keeps the lines as they are).
    level_triggered_ = (value & 0x08) != 0;
    imr_ = isr_ = 0;
    irr_ = level_triggered_ ? levels_ : 0;
    int_ = false;
    priority_add_ = 0;
    read_isr_ = poll_ = special_mask_ = auto_eoi_ = rotate_on_auto_eoi_ = false;
    single_ = (value & 0x02) != 0;
    need_icw4_ = (value & 0x01) != 0;
    init_state_ = 1;
    changed();
    return;
  }
  if (value & 0x08) {  // OCW3
    if (value & 0x04) poll_ = true;
    if (value & 0x02) read_isr_ = (value & 0x01) != 0;
    if (value & 0x40) special_mask_ = (value & 0x20) != 0;
    changed();
    return;
  }
  // OCW2: bits 7..5 are R, SL, EOI; bits 2..0 the level for the specific forms.
  int level = value & 7;
  switch (value >> 5) {
    case 0:  // rotate in automatic EOI mode: clear
      rotate_on_auto_eoi_ = false;
      break;
    case 4:  // rotate in automatic EOI mode: set
      rotate_on_auto_eoi_ = true;
      break;
    case 1:    // non-specific EOI
    case 5: {  // rotate on non-specific EOI
      int priority = priority_of(isr_);
      if (priority == 8) break;
      int irq = (priority + priority_add_) & 7;
      isr_ &= uint8_t(~(1u << irq));
      if (value >> 5 == 5) priority_add_ = uint8_t((irq + 1) & 7);
      break;
    }
    case 3:  // specific EOI
      isr_ &= uint8_t(~(1u << level));
      break;
    case 7:  // rotate on specific EOI
      isr_ &= uint8_t(~(1u << level));
      priority_add_ = uint8_t((level + 1) & 7);
      break;
    case 6:  // set priority: the level given becomes the lowest
      priority_add_ = uint8_t((level + 1) & 7);
      break;
    default:  // 2: no operation
      break;
  }
  changed();
}

}  // namespace vpc
