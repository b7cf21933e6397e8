// The game record and its interrupt service: send, get, and the hooking of the game vector.
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

constexpr int GAME_VECTOR = 0x61;

class NetIsrTest : public DriverTest {
 protected:
  scripted_uart com;
  void SetUp() override {
    DriverTest::SetUp();
    com.lsr_extra = 0x00;  // transmitter busy: what a send frames stays in outque
    com.install();
    zorlcom.signature = 0x12345678;
    zorlcom.interrupt_number = GAME_VECTOR;
  }
  // The game's interrupt instruction: interrupts off, the handler on the vector, flag back.
  void game_interrupt() {
    pc_handler h = fake::handler_at(fake::vectors[zorlcom.interrupt_number]);
    ASSERT_NE(h, nullptr);
    bool was = fake::interrupts_enabled;
    fake::interrupts_enabled = false;
    h();
    EXPECT_FALSE(fake::interrupts_enabled) << "the service enabled interrupts";
    fake::interrupts_enabled = was;
  }
  void send(const std::vector<uint8_t>& data) {
    zorlcom.request = 1;
    zorlcom.byte_count = int16_t(data.size());
    if (!data.empty()) std::memcpy(zorlcom.payload, data.data(), data.size());
    game_interrupt();
  }
  void get() {
    zorlcom.request = 2;
    game_interrupt();
  }
  void arrive(const std::vector<uint8_t>& data) { receive(framed(data)); }
};

TEST(ZorlcomRecord, LayoutIsLittleEndianAsTheGameReadsIt) {
  zorlcom_record r{};
  r.signature = 0x12345678;
  r.byte_count = 0x0102;
  r.get_result = -1;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&r);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), bytes_of({0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(raw[10], 0x02);
  EXPECT_EQ(raw[11], 0x01);
  EXPECT_EQ(raw[8], 0xFF);
  EXPECT_EQ(raw[9], 0xFF);
  EXPECT_EQ(sizeof zorlcom, 548u);
}

TEST_F(NetIsrTest, SendFramesThePayloadAndLeavesTheRecordAlone) {
  hook_zorl_vector();
  zorlcom.get_result = -1;
  send(bytes_of({0x41, 0x70, 0x42}));
  EXPECT_EQ(queued(outque), bytes_of({0x41, 0x70, 0x70, 0x42, 0x70, 0x00}));
  EXPECT_EQ(zorlcom.get_result, -1);
  EXPECT_EQ(zorlcom.byte_count, 3);
  EXPECT_EQ(zorlcom.request, 1);
  EXPECT_EQ(packetsWrite, 1u);
}

TEST_F(NetIsrTest, SendOfZeroBytesFramesAnEmptyPacket) {
  hook_zorl_vector();
  send({});
  EXPECT_EQ(queued(outque), bytes_of({0x70, 0x00}));
  EXPECT_EQ(smallestWritePacket, 0u);
}

TEST_F(NetIsrTest, SendOver512SendsNothing) {
  hook_zorl_vector();
  zorlcom.request = 1;
  zorlcom.byte_count = 513;
  game_interrupt();
  zorlcom.byte_count = -3;
  game_interrupt();
  EXPECT_EQ(outque.count.load(), 0);
  EXPECT_EQ(oversizeWritePackets, 2u);
}

TEST_F(NetIsrTest, GetWithNothingWaitingLeavesCountAndPayload) {
  hook_zorl_vector();
  zorlcom.byte_count = 77;
  std::memset(zorlcom.payload, 0xAB, sizeof zorlcom.payload);
  zorlcom.get_result = 1;
  receive(bytes_of({1, 2, 3}));  // a packet still incomplete
  get();
  EXPECT_EQ(zorlcom.get_result, -1);
  EXPECT_EQ(zorlcom.byte_count, 77);
  for (uint8_t b : zorlcom.payload) ASSERT_EQ(b, 0xAB);
}

TEST_F(NetIsrTest, GetDeliversOnePacketPerCall) {
  hook_zorl_vector();
  arrive(bytes_of({1, 2, 3}));
  arrive(bytes_of({0x70, 9}));
  get();
  EXPECT_EQ(zorlcom.get_result, 1);
  EXPECT_EQ(zorlcom.byte_count, 3);
  EXPECT_EQ(std::vector<uint8_t>(zorlcom.payload, zorlcom.payload + 3), bytes_of({1, 2, 3}));
  get();
  EXPECT_EQ(zorlcom.get_result, 1);
  EXPECT_EQ(zorlcom.byte_count, 2);
  EXPECT_EQ(std::vector<uint8_t>(zorlcom.payload, zorlcom.payload + 2), bytes_of({0x70, 9}));
  get();
  EXPECT_EQ(zorlcom.get_result, -1);
  EXPECT_EQ(zorlcom.byte_count, 2);
}

TEST_F(NetIsrTest, GetDeliversA512BytePacketWhole) {
  hook_zorl_vector();
  std::vector<uint8_t> big(512);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
  arrive(big);
  get();
  EXPECT_EQ(zorlcom.get_result, 1);
  EXPECT_EQ(zorlcom.byte_count, 512);
  EXPECT_EQ(std::vector<uint8_t>(zorlcom.payload, zorlcom.payload + 512), big);
}

// A get from a queue the handler had to refuse bytes to: the packet before the hole comes,
// the one the hole cut does not, and the overflow is counted once.
TEST_F(NetIsrTest, GetFromAQueueWithAHoleSkipsOnlyTheCutPacket) {
  hook_zorl_vector();
  std::vector<uint8_t> cut(100, 0x42);
  std::vector<uint8_t> wire;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> f = framed(std::vector<uint8_t>(500, uint8_t(0x43 + i)));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> f = framed(cut);
  wire.insert(wire.end(), f.begin(), f.end());  // 2008 + 102: cut at its 40th byte
  receive(wire);                                // the last 62 bytes are refused
  arrive(bytes_of({9}));                        // still refused: the queue is full
  for (int i = 0; i < 4; ++i) {
    get();
    ASSERT_EQ(zorlcom.get_result, 1) << i;
    EXPECT_EQ(zorlcom.byte_count, 500) << i;
  }
  receive(bytes_of({0x42, 0x42, 0x70, 0x00}));  // the rest of the cut packet, after the hole
  arrive(bytes_of({9}));
  get();
  ASSERT_EQ(zorlcom.get_result, 1);
  EXPECT_EQ(zorlcom.byte_count, 1);
  EXPECT_EQ(readBufferOverruns, 1u);
  get();
  EXPECT_EQ(zorlcom.get_result, -1);
}

TEST_F(NetIsrTest, OtherRequestsChangeNothingAndSendNothing) {
  hook_zorl_vector();
  arrive(bytes_of({5, 6}));
  for (int16_t request : {0, 3, -1, 0x7FFF}) {
    zorlcom.request = request;
    zorlcom.byte_count = 2;
    zorlcom.get_result = 1;
    zorlcom_record before;
    std::memcpy(&before, &zorlcom, sizeof before);
    game_interrupt();
    EXPECT_EQ(std::memcmp(&before, &zorlcom, sizeof before), 0) << request;
    EXPECT_EQ(outque.count.load(), 0) << request;
    EXPECT_EQ(inque.count.load(), 4) << request;
  }
  EXPECT_TRUE(com.sent.empty());
}

TEST_F(NetIsrTest, HookSavesTheOriginalOnceAndUnhookPutsItBack) {
  const far_ptr original{0x0456, 0xF000};
  fake::vectors[GAME_VECTOR] = original;
  hook_zorl_vector();
  EXPECT_EQ(vectorishooked, 1);
  EXPECT_EQ(oldzorlvect, original);
  EXPECT_EQ(fake::handler_at(fake::vectors[GAME_VECTOR]), &NetISR);

  // The game returned; a second launch hooks again.
  hook_zorl_vector();
  EXPECT_EQ(oldzorlvect, original);
  EXPECT_EQ(fake::handler_at(fake::vectors[GAME_VECTOR]), &NetISR);

  unhook_zorl_vector();
  EXPECT_EQ(fake::vectors[GAME_VECTOR], original);
}

TEST_F(NetIsrTest, UnhookWithoutHookTouchesNoVector) {
  fake::vectors[GAME_VECTOR] = far_ptr{1, 2};
  unhook_zorl_vector();
  EXPECT_EQ(fake::vectors[GAME_VECTOR], (far_ptr{1, 2}));
  EXPECT_EQ(vectorishooked, 0);
}

TEST_F(NetIsrTest, HookUsesTheRecordsInterruptNumber) {
  zorlcom.interrupt_number = 0x66;
  fake::vectors[0x66] = far_ptr{7, 7};
  hook_zorl_vector();
  EXPECT_EQ(fake::handler_at(fake::vectors[0x66]), &NetISR);
  EXPECT_EQ(fake::vectors[GAME_VECTOR], (far_ptr{0, 0}));
  unhook_zorl_vector();
  EXPECT_EQ(fake::vectors[0x66], (far_ptr{7, 7}));
}

// Inside the game's call the UART handler cannot run, so the transmitter check and the first
// byte happen with interrupts off and stay off.
TEST_F(NetIsrTest, SendStartsAnIdleTransmitterWithoutEnablingInterrupts) {
  hook_zorl_vector();
  com.lsr_extra = 0x60;
  send(bytes_of({0x11, 0x22}));
  EXPECT_EQ(com.sent, bytes_of({0x11}));
  EXPECT_EQ(queued(outque), bytes_of({0x22, 0x70, 0x00}));
}

}  // namespace
}  // namespace drv
