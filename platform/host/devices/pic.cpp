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

namespace {
constexpr int CASCADE_LINE = 2, BUS_IRQ2_LINE = 9;
constexpr int CASCADE_SOURCE = 0;  // the second controller's source number on the master's line
}  // namespace

void pic_set_irq(int irq, bool level, int source) {
  if (irq == CASCADE_LINE) irq = BUS_IRQ2_LINE;
  if (irq < 8) master_pic().set_irq(irq, level, source);
  else second_pic().set_irq(irq - 8, level, source);
}

void pic8259::cascade(pic8259* second, int line) {
  second_ = second;
  cascade_line_ = line;
  if (second) {
    second->master_ = this;
    second->cascade_line_ = line;
  }
}

void pic8259::reset(uint8_t base) {
  imr_ = 0;
  irr_ = isr_ = levels_ = 0;
  for (auto& s : sources_) s = 0;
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

bool pic8259::output() const { return pending_irq() >= 0; }

void pic8259::changed() {
  // The second controller's INT is a level on the master's input; only the master reaches
  // the CPU.
  if (master_) master_->set_irq(cascade_line_, output(), CASCADE_SOURCE);
  else if (output()) cpu_kick();
}

void pic8259::set_irq(int irq, bool level_in, int source) {
  irq &= 7;
  int board_line = master_ ? irq + 8 : irq;  // as the trace names it
  uint8_t bit = uint8_t(1u << irq);
  uint16_t source_bit = uint16_t(1u << (source & 15));
  if (level_in) sources_[irq] |= source_bit;
  else sources_[irq] &= uint16_t(~source_bit);
  bool level = sources_[irq] != 0;
  if (level) {
    if ((levels_ & bit) == 0) {
      irr_ |= bit;
      levels_ |= bit;
      trace_irq_line(board_line, true);
      changed();
    }
  } else if (levels_ & bit) {
    // The real part would answer a request withdrawn this late with a spurious IRQ 7; the
    // emulator we meet on the other end drops it, and so do we.
    levels_ &= uint8_t(~bit);
    irr_ &= uint8_t(~bit);
    trace_irq_line(board_line, false);
    if (master_) changed();  // the cascade withdraws the request with it
  }
}

int pic8259::acknowledge() {
  int irq = pending_irq();
  if (irq < 0) return -1;
  uint8_t bit = uint8_t(1u << irq);
  irr_ &= uint8_t(~bit);
  if (auto_eoi_) {
    if (rotate_on_auto_eoi_) priority_add_ = uint8_t((irq + 1) & 7);
  } else {
    isr_ |= bit;
  }
  if (second_ && irq == cascade_line_) {
    // The second controller puts the vector on the bus. A request it withdrew between its INT
    // and the acknowledge gets its lowest line's vector, with nothing in service there: the
    // real part's spurious IRQ 15.
    int vector = second_->acknowledge();
    // Its INT drops with the acknowledge and rises again for a request still waiting: an
    // edge, so that the master takes it once the cascade is out of service.
    set_irq(cascade_line_, false, CASCADE_SOURCE);
    set_irq(cascade_line_, second_->output(), CASCADE_SOURCE);
    return vector >= 0 ? vector : second_->base_ + 7;
  }
  return base_ + irq;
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
  imr_ |= uint8_t(1u << irq);
  isr_ &= uint8_t(~(1u << irq));
  changed();
}

uint8_t pic8259::read(uint16_t port) {
  if (port & 1) return imr_;
  if (poll_) {
    // Poll command: the next read is an acknowledge in disguise.
    poll_ = false;
    int irq = pending_irq();
    if (irq < 0) return 0;
    acknowledge();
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
    imr_ = irr_ = isr_ = 0;
    levels_ = 0;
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
