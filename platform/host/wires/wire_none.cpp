// Nothing plugged in: characters sent vanish, nothing arrives, every control line is low.
#include "platform/host/wires/wire_types.h"

namespace vpc {

namespace {

class none_wire final : public wire {
 public:
  void attach(line_sink* sink) override { sink->line_status(false, false, false, false); }
  void send_run(const uint8_t*, size_t) override {}
};

}  // namespace

std::unique_ptr<wire> make_none_wire() { return std::make_unique<none_wire>(); }

}  // namespace vpc
