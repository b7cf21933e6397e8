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

// The port the far machine says it listens on, from its one line ("listening on
// 127.0.0.1:PORT"); empty if it ended first.
std::string port_from_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  size_t colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return "";
  return line.substr(colon + 1);
}

TEST_F(machine_test, TwoMachinesEchoAcrossACableAtLineRate) {
  // The far machine takes a free port itself and names it: one picked here and let go could
  // be taken by another test's listener before the far machine binds it.
  int from_far[2];
  ASSERT_EQ(pipe(from_far), 0);
  std::string program = FAR_ECHO_MACHINE;
  std::string any_port = "0";
  std::vector<char*> argv = {program.data(), any_port.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from_far[1], 1);
  posix_spawn_file_actions_addclose(&actions, from_far[0]);
  posix_spawn_file_actions_addclose(&actions, from_far[1]);
  posix_spawnattr_t attr;
  bench::child_spawnattr(attr);
  pid_t far = -1;
  ASSERT_EQ(posix_spawn(&far, program.c_str(), &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(from_far[1]);
  std::string port = port_from_line(from_far[0]);
  close(from_far[0]);
  if (port.empty()) {
    kill(far, SIGTERM);
    waitpid(far, nullptr, 0);
    FAIL() << "the far machine never said where it listens";
  }

  vpc::machine_settings s = settings();
  s.com[0].wire = "tcp:127.0.0.1:" + port;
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

// The echo handler starts an idle transmitter on holding register empty, as a driver must:
// after the transmit interrupt has found nothing more to send, the last character may still
// be shifting out (transmitter not yet empty), and no other interrupt will come for a byte
// queued then. One machine and the bench's far end: three bytes go out, and the far end's one
// byte arrives while the third is shifting out; its echo must follow.
TEST_F(machine_test, EchoStartsTheTransmitterWhileTheLastCharacterShiftsOut) {
  boot();
  hook_driver(384, 0x01, IER_RDA | IER_THRI);  // 300 bit/s: 33 ms a character; trigger 1
  echo_mode = true;
  driver_send({'X', 'Y', 'Z'});
  // The cable has each character a little before it starts. Once it has Z, Y is ending and
  // the interrupt for an empty FIFO comes as Z starts, with nothing left to send. Sent now, the
  // far end's byte arrives a character later, as Z is still shifting out.
  ASSERT_TRUE(far().wait_sent(3, 5000));
  far().far_send({'e'});
  EXPECT_TRUE(far().wait_sent(4, 5000)) << far().take_sent().size() << " of 4 sent";
  EXPECT_EQ(rx(), std::vector<uint8_t>{'e'});
}

}  // namespace
}  // namespace bench
