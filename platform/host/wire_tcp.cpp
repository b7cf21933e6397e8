/*
 * Both makers ignore the setting and the COM number, put a message in error and return null.
 */
#include "platform/host/wire_types.h"
namespace vpc {
std::unique_ptr<wire> make_tcp_wire(const std::string&, int, std::string& error) {
  error = "tcp wire not built yet";
  return nullptr;
}
std::unique_ptr<wire> make_tcp_listen_wire(const std::string&, int, std::string& error) {
  error = "tcp-listen wire not built yet";
  return nullptr;
}
}  // namespace vpc
