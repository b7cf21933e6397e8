// The one exit in its order: the modem hung up while the port still runs, then the port given
// back, then the game vector restored, then the message, then the exit status.
#include <string>
#include <vector>

#include "control/kivo.h"
#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

constexpr int GAME_VECTOR = 0x63;
const far_ptr before_game{0x0123, 0x0456};
const far_ptr before_irq{0x0789, 0x0ABC};

class ErrorOrderTest : public ControlTest {
 protected:
  std::vector<std::string> events;
  void SetUp() override {
    ControlTest::SetUp();
    fake::vectors[irq + 8] = before_irq;
    InitPort();
    zorlcom.interrupt_number = GAME_VECTOR;
    fake::vectors[GAME_VECTOR] = before_game;
    hook_zorl_vector();
    fake::console.clear();
    fake::port_log.clear();
    // What the exit does, as the hardware and the vector table see it.
    fake::on_write(COM1 + UART_MCR,
                   [this](uint8_t v) { events.push_back(v & MCR_DTR ? "dtr on" : "dtr off"); });
    fake::on_write(COM1 + UART_IER, [this](uint8_t v) {
      if (v == 0)
        events.push_back(fake::vectors[GAME_VECTOR] == before_game ? "uart off, game vector back"
                                                                   : "uart off, game vector ours");
    });
  }
  int exit_status(const char* message) {
    try {
      if (message) Error("%s %d", message, 3);
      else Error(nullptr);
    } catch (const fake::exit_called& e) {
      return e.status;
    }
    ADD_FAILURE() << "Error returned";
    return -1;
  }
};

TEST_F(ErrorOrderTest, AfterModemUseHangUpThenPortThenVectorThenMessage) {
  usemodem = 1;
  EXPECT_EQ(exit_status("Lost line"), 1);
  // The hang-up drops and raises DTR, ShutdownPort then clears MCR; the game vector is still
  // ours while the port goes. Then the registers as found: MCR (DTR off), IER and the
  // latch's high byte (both 00 here).
  EXPECT_EQ(events, (std::vector<std::string>{"dtr off", "dtr on", "uart off, game vector ours",
                                              "dtr off", "dtr off", "uart off, game vector ours",
                                              "uart off, game vector ours"}));
  EXPECT_EQ(fake::vectors[GAME_VECTOR], before_game);
  EXPECT_EQ(fake::vectors[irq + 8], before_irq);
  const std::string tail = "Modem command : ATH0\nLost line 3\n\n";
  ASSERT_GE(fake::console.size(), tail.size());
  EXPECT_EQ(fake::console.substr(fake::console.size() - tail.size()), tail);
  EXPECT_EQ(fake::console.find("\nDropping DTR\n"), 1u) << fake::console;
}

TEST_F(ErrorOrderTest, QuitWithoutModemNoHangUpNoMessageStatusZero) {
  EXPECT_EQ(exit_status(nullptr), 0);
  EXPECT_EQ(events,
            (std::vector<std::string>{"uart off, game vector ours", "dtr off", "dtr off",
                                      "uart off, game vector ours", "uart off, game vector ours"}));
  EXPECT_EQ(fake::console, "");
  EXPECT_EQ(fake::vectors[GAME_VECTOR], before_game);
  EXPECT_EQ(sent(), "") << "nothing was sent to a modem";
}

TEST_F(ErrorOrderTest, VectorNeverHookedIsLeftAlone) {
  vectorishooked = 0;
  far_ptr someone_else{0x1111, 0x2222};
  fake::vectors[GAME_VECTOR] = someone_else;
  EXPECT_EQ(exit_status(nullptr), 0);
  EXPECT_EQ(fake::vectors[GAME_VECTOR], someone_else);
}

}  // namespace
}  // namespace drv
