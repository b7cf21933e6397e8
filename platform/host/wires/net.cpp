#include "platform/host/wires/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vpc::net {

namespace {

// The limit of five characters keeps value at 99999 or less, so it cannot overflow before the
// range check. port is written only on success.
bool parse_port(const std::string& text, bool allow_zero, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535 || (value == 0 && !allow_zero)) return false;
  port = uint16_t(value);
  return true;
}

}  // namespace

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool parse_endpoint(const std::string& text, bool host_optional, bool allow_port_zero,
                    sockaddr_in& out, std::string& error) {
  out = {};
  out.sin_family = AF_INET;
  std::string host = "127.0.0.1";
  std::string port_text = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  } else if (!host_optional) {
    error = "expected HOST:PORT, got \"" + text + "\"";
    return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) {
    error = "\"" + host + "\" is not an IPv4 address or localhost";
    return false;
  }
  uint16_t port = 0;
  if (!parse_port(port_text, allow_port_zero, port)) {
    error = "\"" + port_text + "\" is not a port number";
    return false;
  }
  out.sin_port = htons(port);
  return true;
}

std::string endpoint_text(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

int tcp_listen(const sockaddr_in& address, std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket failed";
    return -1;
  }
  // Lets bind succeed while old connections on this port still linger in TIME_WAIT, as after a
  // quick restart.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    error = "cannot listen on " + endpoint_text(address) + ": " + std::string(strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int tcp_connect(const sockaddr_in& address, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int ready;
    do ready = poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    // This value stands if poll runs out of time. Otherwise SO_ERROR replaces it: a refused
    // connection makes the socket ready too, so readiness alone does not mean success.
    int soerr = ETIMEDOUT;
    socklen_t len = sizeof soerr;
    if (ready == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    rc = soerr == 0 ? 0 : -1;
    if (rc != 0) errno = soerr;
  }
  if (rc != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  // Back to blocking, so that a later send_all waits for buffer space instead of failing with
  // EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  set_nodelay(fd);
  return fd;
}

int tcp_accept(int listener, int timeout_ms) {
  // A thread that takes the machine's interrupts (a test's driver thread) sees its wait cut
  // short by them: wait on for what is left of the time.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pollfd p = {listener, POLLIN, 0};
  int ready;
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms, and a
    // 500 ms wait goes on for 300.
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    ready = poll(&p, 1, spent >= timeout_ms ? 0 : int(timeout_ms - spent));
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready != 1) return -1;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) set_nodelay(fd);
  return fd;
}

// After a bind to port 0 this tells which port the system chose.
uint16_t local_port(int fd) {
  sockaddr_in address = {};
  socklen_t len = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
  return ntohs(address.sin_port);
}

// send may take only part of the data, hence the loop. After false, some bytes may already have
// gone out.
bool send_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= size_t(n);
  }
  return true;
}

}  // namespace vpc::net
