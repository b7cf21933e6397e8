// The far machine of the two-machine test: a virtual PC with a listening cable on COM1 and the
// bench driver echoing every byte, until the process that started it goes.
//   far_echo_machine PORT
// PORT 0 takes a free one. Once it listens, its one line on stdout names where
// ("listening on 127.0.0.1:PORT"): a port picked by its starter and let go could be taken by
// anything in between.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench.h"
#include "bench_driver.h"
#include "platform/host/board/machine.h"
#include "platform/host/boot.h"
#include "platform/host/wires/wire_state.h"
#include "platform/pc.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: far_echo_machine PORT\n");
    return 2;
  }
  vpc::machine_settings s = bench::settings();
  s.com[0].wire = std::string("tcp-listen:127.0.0.1:") + argv[1];
  s.com[0].fault.clear();
  std::string error;
  if (!vpc::vpc_boot_with(s, error)) {
    std::fprintf(stderr, "far_echo_machine: %s\n", error.c_str());
    return 1;
  }
  bench::hook_driver(3, 0x41, vpc::uart::IER_RDA | vpc::uart::IER_THRI);  // 38400 baud
  bench::echo_mode = true;
  std::printf("%s\n", vpc::wire_state_text(1).c_str());
  std::fflush(stdout);
  pid_t parent = getppid();
  while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pc_enable();
  vpc::vpc_shutdown();
  return 0;
}
