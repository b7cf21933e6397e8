// A pseudo-terminal: the far end is whatever program opens the slave (socat, a terminal
// program, another virtual PC's serial wire).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/host/board/hw.h"
#include "platform/host/wires/wire_fd.h"
#include "platform/host/wires/wire_loop.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"

namespace vpc {

namespace {

// A far end on the slave that errs (none there just now) is looked at again after this.
constexpr uint64_t RETRY_NS = 50000000;

class pty_wire final : public wire, loop_client {
 public:
  pty_wire(int master, int slave, std::string path, int com)
      : master_(master), slave_(slave), com_(com), path_(std::move(path)), reporter_(com) {}
  ~pty_wire() override;
  void attach(line_sink* sink) override {
    sink_ = sink;
    // A program on the slave has no modem lines to show: the cable is simply there.
    sink->line_status(true, true, false, true);
    queue_.lend(master_, false);  // the master is non-blocking
    wires_loop::join(this);
  }
  // A far end that stops reading loses what is beyond the send queue's bound. While nothing
  // is queued the run goes straight to the master.
  void send_run(const uint8_t* bytes, size_t count) override { queue_.put(bytes, count); }
  void line_room() override { reader_.room(); }
  const std::string& path() const { return path_; }
  void set_state(const std::string& state) { reporter_.report(state); }

 private:
  int watch(pollfd* fds, uint64_t& deadline) override {
    uint64_t now = now_ns();
    reporter_.watch(queue_, now, deadline);
    if (now < resting_until_) {
      deadline = std::min(deadline, resting_until_);
      return 0;
    }
    fds[0] = {master_, short(reader_.events() | writer_.events(queue_)), 0};
    return 1;
  }
  void serve(const pollfd* fds, int count, uint64_t now) override {
    reporter_.serve(queue_, now);
    if (count == 0) {
      if (now >= resting_until_) queue_.discard();  // written to nobody while it erred
      return;
    }
    if (!lent_) {
      queue_.lend(master_, false);  // back from a rest
      lent_ = true;
    }
    auto ignore = [](const line_change&) {};  // nothing to set on a pseudo-terminal
    bool ok = reader_.serve(master_, fds[0].revents, sink_);
    if (ok) ok = writer_.serve(master_, fds[0].revents, queue_, false, ignore);
    if (!ok || (fds[0].revents & (POLLHUP | POLLERR))) {
      queue_.take_back();  // what is sent while it rests goes to nobody, as before
      lent_ = false;
      resting_until_ = now + RETRY_NS;
    }
  }

  int master_, slave_, com_;
  std::string path_;
  line_sink* sink_ = nullptr;
  send_queue queue_;
  // The loop thread's own.
  state_reporter reporter_;
  fd_reader reader_;
  fd_writer writer_;
  uint64_t resting_until_ = 0;  // the master erred: nobody on the slave just now
  bool lent_ = true;            // the queue may write to the master (attach lends it)
};

// The pty links this process made, for pty_links_remove, which may run in a signal handler:
// fixed buffers, each slot written once by its port's make_pty_wire before its flag is set.
struct pty_link {
  char link[4096];
  char target[128];
  std::atomic<bool> made{false};
};
pty_link links[4];

void remove_link(pty_link& l) {
  if (!l.made.exchange(false)) return;
  // Only our own link: another program may have put its own at the name since.
  char now[sizeof l.target];
  ssize_t n = readlink(l.link, now, sizeof now - 1);
  if (n < 0) return;
  now[n] = 0;
  if (std::strcmp(now, l.target) == 0) unlink(l.link);
}

// A stable name for the pty: a symbolic link at path. A stale link (left by a program that
// was killed) is replaced; anything else at that name is the user's and is left alone.
bool make_link(int com, const std::string& path, const char* target, std::string& error) {
  pty_link& l = links[com - 1];
  if (path.empty() || path.size() >= sizeof l.link) {
    error = "pty:link= needs a path (at most 4095 characters)";
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = "pty:link=" + path + ": something that is not a link is already there";
    return false;
  }
  // Made beside it and renamed over it, so the name never points nowhere.
  std::string temporary = path + ".kivo-" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (symlink(target, temporary.c_str()) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    error = "pty:link=" + path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  std::snprintf(l.link, sizeof l.link, "%s", path.c_str());
  std::snprintf(l.target, sizeof l.target, "%s", target);
  l.made.store(true);
  return true;
}

}  // namespace

std::unique_ptr<wire> make_pty_wire(const std::string& options, int com, std::string& error) {
  std::string link;
  if (!options.empty()) {
    if (options.compare(0, 5, "link=") != 0) {
      error = "pty:" + options + ": the only option is link=PATH";
      return nullptr;
    }
    link = options.substr(5);
  }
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
  if (!link.empty() && !make_link(com, link, name, error)) {
    close(slave);
    close(master);
    return nullptr;
  }
  auto w = std::make_unique<pty_wire>(master, slave, name, com);
  w->set_state(std::string("pty ") + (link.empty() ? name : link + " (" + name + ")"));
  return w;
}

pty_wire::~pty_wire() {
  if (sink_) wires_loop::leave(this);
  queue_.take_back();
  remove_link(links[com_ - 1]);
  close(master_);
  close(slave_);
}

void pty_links_remove() {
  for (pty_link& l : links) remove_link(l);
}

std::string pty_path(wire* w) {
  auto* p = dynamic_cast<pty_wire*>(w);
  return p ? p->path() : std::string();
}

}  // namespace vpc
