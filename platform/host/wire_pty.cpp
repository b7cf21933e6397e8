// A pseudo-terminal: the far end is whatever program opens the slave (socat, a terminal
// program, another virtual PC's serial wire).
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/host/hw.h"
#include "platform/host/wire_fd.h"
#include "platform/host/wire_types.h"

namespace vpc {

namespace {

class pty_wire final : public wire {
 public:
  pty_wire(int master, int slave, std::string path)
      : master_(master), slave_(slave), path_(std::move(path)) {}
  ~pty_wire() override {
    stop_.signal();
    if (reader_.joinable()) reader_.join();
    close(master_);
    close(slave_);
  }
  void attach(line_sink* sink) override {
    // A program on the slave has no modem lines to show: the cable is simply there.
    sink->line_status(true, true, false, true);
    reader_ = start_device_thread([this, sink] {
      while (!stop_.stopped()) {
        if (pump_reads(master_, stop_, sink) == pump_end::stopped) return;
        stop_.sleep(50);  // nobody on the slave just now
      }
    });
  }
  void send(uint8_t byte) override {
    std::lock_guard<std::mutex> lock(write_mutex_);
    write_byte(master_, byte, stalled_, 200);
  }
  const std::string& path() const { return path_; }

 private:
  int master_, slave_;
  std::string path_;
  stop_event stop_;
  std::thread reader_;
  std::mutex write_mutex_;
  bool stalled_ = false;
};

}  // namespace

std::unique_ptr<wire> make_pty_wire(int com, std::string& error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    if (master >= 0) close(master);
    return nullptr;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    error = "cannot name the pseudo-terminal";
    close(master);
    return nullptr;
  }
  // Our own hold on the slave keeps the terminal alive while far-end programs come and go.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  termios t;
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    error = std::string("cannot open ") + name + ": " + strerror(errno);
    if (slave >= 0) close(slave);
    close(master);
    return nullptr;
  }
  cfmakeraw(&t);  // byte-exact: no echo, no CR/LF translation, no signal characters
  tcsetattr(slave, TCSANOW, &t);
  std::fprintf(stderr, "COM%d: %s\n", com, name);
  std::fflush(stderr);
  return std::make_unique<pty_wire>(master, slave, name);
}

std::string pty_path(wire* w) {
  auto* p = dynamic_cast<pty_wire*>(w);
  return p ? p->path() : std::string();
}

}  // namespace vpc
