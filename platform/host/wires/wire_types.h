// The wires the factory can build, one file each (wire_*.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/wires/wire.h"

namespace vpc {

std::unique_ptr<wire> make_none_wire();
// options: "" or "link=PATH", a symbolic link to the pty made at PATH and removed at exit.
std::unique_ptr<wire> make_pty_wire(const std::string& options, int com, std::string& error);
// Removes the links of every pty wire. Async-signal-safe: the way out by a signal takes it.
void pty_links_remove();
// HOST:PORT; connects in the background and again whenever the peer has gone.
std::unique_ptr<wire> make_tcp_wire(const std::string& endpoint, int com, std::string& error);
// [ADDR:]PORT; accepts one peer at a time, the next once the current one has gone.
std::unique_ptr<wire> make_tcp_listen_wire(const std::string& endpoint, int com,
                                           std::string& error);
// A character device (a serial port, or a pseudo-terminal standing in for one).
std::unique_ptr<wire> make_serial_wire(const std::string& path, int com, std::string& error);

// For tests: the slave's path of a pty wire, the port a tcp-listen wire listens on ("" / 0
// for any other wire).
std::string pty_path(wire* w);
uint16_t tcp_listen_port(wire* w);

}  // namespace vpc
