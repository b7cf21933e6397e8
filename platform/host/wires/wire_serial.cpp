// A real serial device (or a pseudo-terminal standing in for one) through termios: the line
// rate and frame follow the divisor and LCR, DTR and RTS follow MCR, and the device's modem
// lines come back as the far end's where the driver supports them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/host/board/hw.h"
#include "platform/host/wires/wire_fd.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"

namespace vpc {

namespace {

speed_t speed_for(uint32_t baud) {
  struct entry {
    uint32_t baud;
    speed_t speed;
  };
  static const entry table[] = {{50, B50},       {75, B75},       {110, B110},      {150, B150},
                                {300, B300},     {600, B600},     {1200, B1200},    {1800, B1800},
                                {2400, B2400},   {4800, B4800},   {9600, B9600},    {19200, B19200},
                                {38400, B38400}, {57600, B57600}, {115200, B115200}};
  // The nearest standard rate: divisors such as 6 (19200) map exactly, odd ones round.
  speed_t best = B9600;
  uint32_t best_gap = UINT32_MAX;
  for (const entry& e : table) {
    uint32_t gap = e.baud > baud ? e.baud - baud : baud - e.baud;
    if (gap < best_gap) {
      best_gap = gap;
      best = e.speed;
    }
  }
  return best;
}

class serial_wire final : public wire {
 public:
  serial_wire(int fd, std::string path, int com) : fd_(fd), com_(com), path_(std::move(path)) {
    int bits = 0;
    has_modem_lines_ = ioctl(fd_, TIOCMGET, &bits) == 0;
  }
  ~serial_wire() override {
    stop_.signal();
    if (reader_.joinable()) reader_.join();
    if (watcher_.joinable()) watcher_.join();
    close(fd_);
  }

  void attach(line_sink* sink) override {
    sink_ = sink;
    if (!has_modem_lines_) sink->line_status(true, true, false, true);
    reader_ = start_device_thread([this] {
      bool failing = false;
      while (!stop_.stopped()) {
        if (failing && device_readable()) {
          failing = false;
          wire_state_set(com_, "serial " + path_);
        }
        errno = 0;
        if (pump_reads(fd_, stop_, sink_) == pump_end::stopped) return;
        // An adapter pulled out, or a pseudo-terminal whose other side is closed (which reads
        // as the end of the file, errno untouched).
        if (!failing)
          wire_state_set(com_,
                         "device error on " + path_ + ": " + (errno ? strerror(errno) : "hung up"));
        failing = true;
        stop_.sleep(50);
      }
    });
    if (has_modem_lines_) {
      // Modem lines change without any byte to tell: look at them a few times a second.
      watcher_ = start_device_thread([this] {
        int last = -1;
        do {
          int bits = 0;
          if (ioctl(fd_, TIOCMGET, &bits) == 0 && bits != last) {
            last = bits;
            sink_->line_status(bits & TIOCM_CTS, bits & TIOCM_DSR, bits & TIOCM_RNG,
                               bits & TIOCM_CAR);
          }
        } while (!stop_.sleep(50));
      });
    }
  }

  void send(uint8_t byte) override {
    std::lock_guard<std::mutex> lock(mutex_);
    write_byte(fd_, byte, stalled_, 1000);
  }

  bool sends_from_interrupts() const override { return true; }
  void send_run(const uint8_t* bytes, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    write_run(fd_, bytes, count, stalled_, 1000);
  }

  void set_control(bool dtr, bool rts) override {
    if (!has_modem_lines_) return;
    int set = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int clear = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (set) ioctl(fd_, TIOCMBIS, &set);
    if (clear) ioctl(fd_, TIOCMBIC, &clear);
  }

  void set_frame(const line_frame& f) override {
    termios t;
    if (tcgetattr(fd_, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR | CRTSCTS);
    static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[std::min(std::max(f.data_bits, 5), 8) - 5];
    switch (f.parity) {
      case 'O': t.c_cflag |= PARENB | PARODD; break;
      case 'E': t.c_cflag |= PARENB; break;
      case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
      case 'S': t.c_cflag |= PARENB | CMSPAR; break;
      default: break;
    }
    if (f.stop_bits == 2) t.c_cflag |= CSTOPB;
    speed_t speed = speed_for(f.baud);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &t);
  }

  void set_break(bool on) override { ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); }

 private:
  // Whether the device reads again without an error or a hang-up pending.
  bool device_readable() const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
  }

  int fd_;
  int com_;
  std::string path_;
  bool has_modem_lines_ = false;
  line_sink* sink_ = nullptr;
  stop_event stop_;
  std::thread reader_, watcher_;
  std::mutex mutex_;
  bool stalled_ = false;
};

}  // namespace

std::unique_ptr<wire> make_serial_wire(const std::string& path, int com, std::string& error) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return nullptr;
  }
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    error = path + " is not a terminal device";
    close(fd);
    return nullptr;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(fd, TCSANOW, &t);
  wire_state_set(com, "serial " + path);
  return std::make_unique<serial_wire>(fd, path, com);
}

}  // namespace vpc
