// A KIVO started while another is resident (from inside the other's game) says so and ends,
// touching no port, vector or memory.
#include <cstring>

#include "control/kivo.h"
#include "modem/modem.h"
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

TEST_F(DriverTest, AnotherCopyResidentEndsBeforeTouchingAnything) {
  fake::other_copy_resident = true;
  usemodem = 0;  // as at every program start (an earlier test may have left it set)
  fake::files["modem.cfg"] = "BAUD=115200\nCOM=1\n";
  for (int n = 0; n < 256; ++n) fake::vectors[n] = far_ptr{uint16_t(n), 0xF000};
  far_ptr before[256];
  std::memcpy(before, fake::vectors, sizeof before);
  char name[] = "KIVO.EXE", extra[] = "x";
  char* argv[] = {name, extra, nullptr};  // an argument too: not even the usage screen
  int status = -1;
  try {
    kivo_main(2, argv);
  } catch (const fake::exit_called& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(fake::console,
            "KIVO is already running: this copy was started from inside its game, and ends "
            "here.\n\n");
  EXPECT_TRUE(fake::port_log.empty());
  EXPECT_EQ(std::memcmp(before, fake::vectors, sizeof before), 0);
  EXPECT_EQ(fake::open_files, 0);
  EXPECT_EQ(fake::disable_calls, 0);
  EXPECT_EQ(fake::clear_screens, 0);
}

}  // namespace
}  // namespace drv
