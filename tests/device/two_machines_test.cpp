// Two virtual PCs joined by a loopback TCP cable, each with its own UART and driver: this
// process, and far_echo_machine running the far one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "bench_driver.h"
#include "platform/host/wires/net.h"

extern char** environ;

namespace bench {
namespace {

constexpr uint8_t probe_byte = 0x55;

TEST_F(machine_test, TwoMachinesEchoAcrossACableAtLineRate) {
  sockaddr_in address;
  std::string error;
  ASSERT_TRUE(vpc::net::parse_endpoint("127.0.0.1:0", true, true, address, error));
  int probe = vpc::net::tcp_listen(address, error);
  ASSERT_GE(probe, 0);
  std::string port = std::to_string(vpc::net::local_port(probe));
  close(probe);

  std::string program = FAR_ECHO_MACHINE;
  std::vector<char*> argv = {program.data(), port.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  bench::child_spawnattr(attr);
  pid_t far = -1;
  ASSERT_EQ(posix_spawn(&far, program.c_str(), &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  vpc::machine_settings s = settings();
  s.com[0].wire = "tcp:127.0.0.1:" + port;  // dials until the far machine listens
  s.com[0].fault.clear();
  boot(s);
  hook_driver(3, 0x41, IER_RDA | IER_THRI);
  bool connected = wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) != 0; }, 20000);
  if (connected) {
    // The far driver is up once its echo answers. Echoes of the later probes may still be on
    // their way: they arrive before the data, and are told from it by their value.
    connected = wait_until(
        [] {
          driver_send({probe_byte});
          return wait_until([] { return rx_count.load() > 0; }, 200);
        },
        20000);
  }
  if (connected) {
    reset_driver();
    std::vector<uint8_t> bytes;
    // Begins with 0x70, so the first data byte is never taken for a probe.
    for (int i = 0; i < 2000; i++) bytes.push_back(uint8_t(i % 251 == 0 ? 0x70 : i * 31));
    auto start = std::chrono::steady_clock::now();
    driver_send(bytes);
    auto data = [] { return rx_after_probes(probe_byte); };
    bool all = wait_until([&] { return data().size() >= bytes.size(); }, 20000);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(all) << data().size() << " of " << bytes.size();
    EXPECT_EQ(data(), bytes);
    // Out through two UARTs and back through two, each paced at 3840 characters a second.
    EXPECT_GE(seconds, 0.95 * 2000 / 3840.0);
    EXPECT_EQ(vpc::vpc_uart(1)->counters().overruns, 0u);
  }
  kill(far, SIGTERM);
  waitpid(far, nullptr, 0);
  ASSERT_TRUE(connected) << "the far machine never answered";
}

}  // namespace
}  // namespace bench
