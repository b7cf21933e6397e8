// The console and keyboard on a real pseudo-terminal: raw mode, CR LF, decoded keys, and the
// terminal put back on every way out.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/host/console/terminal.h"
#include "platform/pc.h"

namespace {

// A child process on a fresh pseudo-terminal that runs body and then ends with status 0.
class pty_child {
 public:
  explicit pty_child(void (*body)()) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      vpc::terminal_init();
      body();
      _exit(0);
    }
  }
  ~pty_child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  // Reads until text has appeared (or the child is gone / 10 s passed); returns all so far.
  std::string read_until(const std::string& text) {
    for (int i = 0; i < 1000 && output_.find(text) == std::string::npos; ++i) {
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[256];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    return output_;
  }
  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  termios mode() {
    termios t = {};
    tcgetattr(master_, &t);
    return t;
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

bool is_raw(const termios& t) {
  return !(t.c_lflag & (ECHO | ICANON | ISIG)) && !(t.c_oflag & OPOST);
}
bool is_cooked(const termios& t) {
  return (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_lflag & ISIG);
}

TEST(Terminal, LineFeedPrintsAsCrLfAndClearScreenIsAnsi) {
  pty_child child([] {
    pc_printf("one\ntwo %d\n", 2);
    pc_puts("three");
    pc_putchar('\n');
    pc_clrscr();
    pc_printf("END");
  });
  ASSERT_TRUE(child.started());
  std::string out = child.read_until("END");
  EXPECT_EQ(out, "one\r\ntwo 2\r\nthree\r\n\r\n\x1b[H\x1b[2JEND");
  EXPECT_EQ(WEXITSTATUS(child.wait()), 0);
}

TEST(Terminal, KeysAreDecodedInRawMode) {
  pty_child child([] {
    pc_printf("ready\n");
    for (int i = 0; i < 6; ++i) pc_printf("[%04x]", pc_getkey());
    pc_printf("END");
  });
  ASSERT_TRUE(child.started());
  child.read_until("ready");
  EXPECT_TRUE(is_raw(child.mode()));
  // Ctrl-C is a key here, not a signal; Enter arrives as CR.
  child.type("a\x03\x1b[A\x1b[6~\r");
  // The lone ESC goes only once the keys before it are taken, so that it stands alone.
  ASSERT_NE(child.read_until("[1c0d]").find("[1c0d]"), std::string::npos) << "Enter not taken";
  child.type("\x1b");
  std::string out = child.read_until("END");
  EXPECT_NE(out.find("[1e61][2e03][4800][5100][1c0d][011b]END"), std::string::npos) << out;
  EXPECT_EQ(out.find('a', out.find("ready") + 5), std::string::npos) << "echoed: " << out;
  EXPECT_EQ(WEXITSTATUS(child.wait()), 0);
}

class TerminalRestoredOn : public ::testing::TestWithParam<int> {};

TEST_P(TerminalRestoredOn, Signal) {
  int sig = GetParam();
  pty_child child([] {
    pc_printf("ready\n");
    for (;;) pause();
  });
  ASSERT_TRUE(child.started());
  child.read_until("ready");
  ASSERT_TRUE(is_raw(child.mode()));
  kill(child.pid(), sig);
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), sig);  // still ends the way the signal says
  EXPECT_TRUE(is_cooked(child.mode()));
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalRestoredOn,
                         ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS,
                                           SIGABRT, SIGFPE, SIGILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(Terminal, RestoredOnARealCrash) {
  pty_child child([] {
    pc_printf("ready\n");
    // Not null: a null store is undefined behaviour the compiler or a sanitizer may take
    // over; an unmapped address is a plain fault.
    volatile uintptr_t nowhere = 16;
    *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(nowhere)) = 1;
  });
  ASSERT_TRUE(child.started());
  child.read_until("ready");
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(is_cooked(child.mode()));
}

TEST(Terminal, RestoredByProgramEnd) {
  pty_child child([] {
    pc_printf("bye");
    pc_exit(3);
  });
  ASSERT_TRUE(child.started());
  EXPECT_NE(child.read_until("bye").find("bye"), std::string::npos);
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(is_cooked(child.mode()));
}

}  // namespace
