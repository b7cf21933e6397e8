// The Linux build's DOS lifecycle on the driver's own data: after a game, an unmarked
// zero-initialised global of the driver is 0 again, as KIVO.EXE's is once its transient part
// has been read back and its zero-initialised data cleared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host/services/lifecycle.h"
#include "platform/pc.h"
#include "port/uart.h"

namespace {

TEST(TransientData, AnUnmarkedZeroGlobalIsClearedByAGame) {
  ASSERT_GT(vpc::transient_data_size(), 0u) << "the driver's unmarked data was not renamed";
  char dir[] = "/tmp/kivo-transient-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  {
    std::ofstream game("zorl");
    game << "#!/bin/sh\nexit 0\n";
  }
  ASSERT_EQ(chmod("zorl", 0755), 0);
  // regs (port/uart.cpp): the BIOS call's register block, zero-initialised and unmarked.
  regs.x.ax = 0x1234;
  regs.x.si = 0x5678;
  char name[] = "zorl";
  char* args[] = {name, nullptr};
  EXPECT_EQ(pc_spawn("zorl", args), 0);
  EXPECT_EQ(regs.x.ax, 0);
  EXPECT_EQ(regs.x.si, 0);
  unlink("zorl");
  rmdir(dir);
}

}  // namespace
