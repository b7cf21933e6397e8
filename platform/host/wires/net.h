// Loopback-first TCP helpers shared by the wires behind the COM ports.
//
// Addresses are IPv4 literals or "localhost"; nothing is ever looked up as a host name, so a
// test can never reach out past the machine by accident.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vpc::net {

// "HOST:PORT" (host required) or "[ADDR:]PORT" (host optional, default 127.0.0.1).
// PORT 0 is allowed only when allow_port_zero (a listener that takes any free port).
bool parse_endpoint(const std::string& text, bool host_optional, bool allow_port_zero,
                    sockaddr_in& out, std::string& error);
std::string endpoint_text(const sockaddr_in& address);

// A listening socket (SO_REUSEADDR, close-on-exec); -1 with error filled.
int tcp_listen(const sockaddr_in& address, std::string& error);
// A connected socket with TCP_NODELAY, or -1 (errno kept). Blocks for at most timeout_ms.
int tcp_connect(const sockaddr_in& address, int timeout_ms);
// Accepts one peer (TCP_NODELAY, close-on-exec), waiting at most timeout_ms; -1 when none.
int tcp_accept(int listener, int timeout_ms);
uint16_t local_port(int fd);
// Game packets are small: each goes out at once.
void set_nodelay(int fd);

// Writes everything, never raising SIGPIPE; false once the peer has gone.
bool send_all(int fd, const uint8_t* data, size_t length);

}  // namespace vpc::net
