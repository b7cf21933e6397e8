#include "platform/host/wire_types.h"
namespace vpc {
std::unique_ptr<wire> make_pty_wire(int, std::string& error) {
  error = "pty wire not built yet";
  return nullptr;
}
}  // namespace vpc
