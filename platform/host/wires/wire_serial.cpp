// A real serial device (or a pseudo-terminal standing in for one) through termios: the line
// rate and frame follow the divisor and LCR, DTR and RTS follow MCR, and the device's modem
// lines come back as the far end's where the driver supports them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cstring>

#include "platform/host/board/hw.h"
#include "platform/host/wires/wire_fd.h"
#include "platform/host/wires/wire_loop.h"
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

// A device that errs is looked at again after this; modem lines, which change without any
// byte to tell, are looked at this often.
constexpr uint64_t RETRY_NS = 50000000;
constexpr uint64_t LINES_LOOK_NS = 50000000;

class serial_wire final : public wire, loop_client {
 public:
  serial_wire(int fd, std::string path, int com)
      : fd_(fd), com_(com), path_(std::move(path)), reporter_(com) {
    int bits = 0;
    has_modem_lines_ = ioctl(fd_, TIOCMGET, &bits) == 0;
  }
  ~serial_wire() override {
    if (sink_) wires_loop::leave(this);
    close(fd_);
  }

  void attach(line_sink* sink) override {
    sink_ = sink;
    reporter_.report("serial " + path_);
    if (!has_modem_lines_) sink->line_status(true, true, false, true);
    wires_loop::join(this);
  }

  void send_run(const uint8_t* bytes, size_t count) override { queue_.put(bytes, count); }
  // The frame, control lines and break go to the device in their place among the bytes.
  void set_control(bool dtr, bool rts) override {
    queue_.put_change({0, line_change::control, dtr, rts, {}});
  }
  void set_frame(const line_frame& f) override {
    queue_.put_change({0, line_change::frame, false, false, f});
  }
  void set_break(bool on) override { queue_.put_change({0, line_change::brk, on, false, {}}); }
  void line_room() override { reader_.room(); }

 private:
  int watch(pollfd* fds, uint64_t& deadline) override {
    uint64_t now = now_ns();
    reporter_.watch(queue_, now, deadline);
    if (has_modem_lines_) deadline = std::min(deadline, lines_look_at_);
    if (now < resting_until_) {
      deadline = std::min(deadline, resting_until_);
      return 0;
    }
    fds[0] = {fd_, short(reader_.events() | writer_.events(queue_)), 0};
    return 1;
  }

  void serve(const pollfd* fds, int count, uint64_t now) override {
    reporter_.serve(queue_, now);
    if (has_modem_lines_ && now >= lines_look_at_) {
      look_at_lines();
      lines_look_at_ = now + LINES_LOOK_NS;
    }
    auto apply = [this](const line_change& c) { set(c); };
    if (count == 0) {
      // Erring: what is sent meanwhile is lost, the line changes are still made.
      iovec pieces[2];
      while (size_t n = queue_.peek(pieces)) queue_.consume(n);
      line_change c;
      while (queue_.take_change(c)) set(c);
      if (now >= resting_until_ && failing_ && device_readable()) {
        failing_ = false;
        reporter_.report("serial " + path_);
      }
      return;
    }
    short events = fds[0].revents;
    errno = 0;
    bool ok = reader_.serve(fd_, events, sink_);
    if (ok) ok = writer_.serve(fd_, events, queue_, false, apply);
    if (ok && !(events & (POLLHUP | POLLERR))) return;
    // An adapter pulled out, or a pseudo-terminal whose other side is closed (which reads as
    // the end of the file, errno untouched).
    if (!failing_)
      reporter_.report("device error on " + path_ + ": " + (errno ? strerror(errno) : "hung up"));
    failing_ = true;
    resting_until_ = now + RETRY_NS;
  }

  void look_at_lines() {
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) == 0 && bits != last_lines_) {
      last_lines_ = bits;
      sink_->line_status(bits & TIOCM_CTS, bits & TIOCM_DSR, bits & TIOCM_RNG, bits & TIOCM_CAR);
    }
  }

  void set(const line_change& c) {
    switch (c.kind) {
      case line_change::control: set_lines(c.a, c.b); break;
      case line_change::frame: set_termios(c.f); break;
      case line_change::brk: ioctl(fd_, c.a ? TIOCSBRK : TIOCCBRK); break;
    }
  }

  void set_lines(bool dtr, bool rts) {
    if (!has_modem_lines_) return;
    int set = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int clear = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (set) ioctl(fd_, TIOCMBIS, &set);
    if (clear) ioctl(fd_, TIOCMBIC, &clear);
  }

  void set_termios(const line_frame& f) {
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
  send_queue queue_;
  // The loop thread's own.
  state_reporter reporter_;
  fd_reader reader_;
  fd_writer writer_;
  int last_lines_ = -1;
  uint64_t lines_look_at_ = 0, resting_until_ = 0;
  bool failing_ = false;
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
