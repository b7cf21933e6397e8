// Two virtual PCs joined by a loopback TCP cable, each with its own UART and driver: this
// process, and a second copy of the test program running the far machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "bench.h"
#include "bench_driver.h"
#include "platform/host/net.h"

extern char** environ;

namespace bench {
namespace {

constexpr const char* FAR_PORT = "KIVO_BENCH_FAR_PORT";

// The far machine: a listening cable on COM1 and a driver that echoes every byte. Runs only
// when started by the test below (disabled otherwise), until its parent goes.
TEST_F(machine_test, DISABLED_FarEchoMachine) {
  const char* port = std::getenv(FAR_PORT);
  if (!port) GTEST_SKIP() << "started by TwoMachines only";
  vpc::machine_settings s = settings();
  s.com[0].wire = std::string("tcp-listen:127.0.0.1:") + port;
  s.com[0].fault.clear();
  boot(s);
  hook_driver(3, 0x41, IER_RDA | IER_THRI);  // 38400 baud
  echo_mode = true;
  pid_t parent = getppid();
  while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(machine_test, TwoMachinesEchoAcrossACableAtLineRate) {
  sockaddr_in address;
  std::string error;
  ASSERT_TRUE(vpc::net::parse_endpoint("127.0.0.1:0", true, true, address, error));
  int probe = vpc::net::tcp_listen(address, error);
  ASSERT_GE(probe, 0);
  std::string port = std::to_string(vpc::net::local_port(probe));
  close(probe);

  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=machine_test.DISABLED_FarEchoMachine"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.push_back(*e);
  env_strings.push_back(std::string(FAR_PORT) + "=" + port);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  bench::child_spawnattr(attr);
  pid_t far = -1;
  ASSERT_EQ(posix_spawn(&far, "/proc/self/exe", &actions, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  vpc::machine_settings s = settings();
  s.com[0].wire = "tcp:127.0.0.1:" + port;  // dials until the far machine listens
  s.com[0].fault.clear();
  boot(s);
  hook_driver(3, 0x41, IER_RDA | IER_THRI);
  bool connected = wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) != 0; }, 20000);
  if (connected) {
    // The far driver is up once its echo answers.
    connected = wait_until([] {
      driver_send({0x55});
      return wait_until([] { return rx_count.load() > 0; }, 200);
    }, 20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (connected) {
    reset_driver();
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 2000; i++) bytes.push_back(uint8_t(i % 251 == 0 ? 0x70 : i * 31));
    auto start = std::chrono::steady_clock::now();
    driver_send(bytes);
    bool all = wait_until([&] { return rx_count.load() >= int(bytes.size()); }, 20000);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(all) << rx_count.load() << " of " << bytes.size();
    EXPECT_EQ(rx(), bytes);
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
