/*
 * Answers any request for a serial wire with null and a message.
 */
#include "platform/host/wire_types.h"
namespace vpc {
std::unique_ptr<wire> make_serial_wire(const std::string&, int, std::string& error) {
  error = "serial wire not built yet";
  return nullptr;
}
}  // namespace vpc
