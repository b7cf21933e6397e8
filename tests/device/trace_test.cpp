// The port and interrupt trace: one line per event, in order, only when switched on.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bench.h"
#include "bench_driver.h"
#include "platform/host/board/trace.h"

namespace bench {
namespace {

// Boots the virtual PC with a trace path, drives the UART through its ports and one interrupt,
// then shuts down and searches the file for the expected lines. Other cases check that tracing is
// off by default and that an unwritable path fails the boot.
class trace_test : public machine_test {};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(trace_test, RecordsPortAccessesAndInterruptsInOrder) {
  // A writable array, because mkstemp replaces the X's in place; the boot then gets the finished
  // name.
  char path[] = "/tmp/kivo-trace-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  vpc::machine_settings s = settings();
  s.trace = path;
  boot(s);
  EXPECT_TRUE(vpc::tracing());
  pc_outp(COM1 + SCR, 0x5A);
  EXPECT_EQ(pc_inp(COM1 + SCR), 0x5A);
  hook_driver(1, 0x41, IER_THRI);
  ASSERT_TRUE(wait_until([] { return interrupts.load() == 1; }));
  vpc::vpc_shutdown();
  EXPECT_FALSE(vpc::tracing());
  std::string text = slurp(path);
  unlink(path);
  const char* in_order[] = {"out 03FF <- 5A", "in  03FF -> 5A", "out 03FB <- 80",
                            "out 03F9 <- 02", "irq 4 raised",   "int 0C",
                            "in  03FA -> C2", "out 0020 <- 20", "iret 0C"};
  size_t at = 0;
  for (const char* line : in_order) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    // The next search starts at this match, so order is enforced while unrelated lines between are
    // allowed; a miss leaves the position alone.
    if (found != std::string::npos) at = found;
  }
}

TEST_F(trace_test, OffByDefault) {
  boot();
  EXPECT_FALSE(vpc::tracing());
}

TEST_F(trace_test, UnwritableTraceFileIsNamed) {
  vpc::machine_settings s = settings();
  s.trace = "/nonexistent-dir/trace.txt";
  std::string error;
  EXPECT_FALSE(vpc::vpc_boot_with(s, error));
  // The path came through the settings, yet the message must contain VPC_TRACE.
  EXPECT_NE(error.find("VPC_TRACE"), std::string::npos) << error;
}

}  // namespace
}  // namespace bench
