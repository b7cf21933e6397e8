// Low memory: the vector table, the BIOS's stubs and configuration table, handler entry
// addresses, and the page of shared globals a child process reaches in place.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "bench.h"
#include "platform/host/board/cpu.h"
#include "platform/host/board/lowmem.h"

// A global the game would reach, as the driver marks its record.
PC_SHARED_WITH_CHILD volatile uint8_t bench_record[64] = {1, 2, 3};

namespace bench {
namespace {

using vpc::bus_kind;
using vpc::vector_start;

class lowmem_test : public machine_test {};

// Two separate functions, so that the address test can tell one handler's entry from another's.
void noop_handler() {}
void other_handler() {}

TEST_F(lowmem_test, BiosConfigurationQueryFollowsTheBus) {
  struct row {
    bus_kind bus;
    bool carry;
    bool micro_channel;
  };
  const row rows[] = {
      {bus_kind::isa, false, false}, {bus_kind::mca, false, true}, {bus_kind::none, true, false}};
  for (const row& r : rows) {
    vpc::machine_settings s = settings();
    s.bus = r.bus;
    boot(s);
    pc_regs regs = {}, result = {};
    pc_sregs segs = {};
    // INT 15h with AH = C0h asks the BIOS for its configuration table: carry clear means ES:BX
    // points at it, carry set means there is none, so the rows with carry set read no table.
    regs.h.ah = 0xC0;
    pc_int86x(0x15, &regs, &result, &segs);
    EXPECT_EQ(result.x.cflag != 0, r.carry);
    if (!r.carry) {
      far_ptr table{result.x.bx, segs.es};
      // Byte 5 of the table is the first feature byte, and its bit 1 (0x02) marks a Micro Channel
      // bus.
      EXPECT_EQ(pc_peekb(far_ptr{uint16_t(table.offset + 5), table.segment}) & 0x02,
                r.micro_channel ? 0x02 : 0x00);
      // Only the low byte of the word is read, which is enough for a length of 8.
      EXPECT_EQ(pc_peekb(table), 8) << "the table's length word";
    }
    // Each row needs a machine of its own, so this one goes down before the next boot.
    vpc::vpc_shutdown();
  }
}

// Every hardware vector of both controllers starts on the BIOS's catch-all (the one a stray
// interrupt masks and ends), and the configuration table says a second 8259 is there.
TEST_F(lowmem_test, BothControllersVectorsStartOnTheCatchAll) {
  boot();
  far_ptr catchall = pc_getvect(0x08);
  // 0xCF is the opcode of IRET.
  EXPECT_NE(pc_peekb(catchall), 0xCF) << "not an IRET";
  // The first controller has vectors 0x08 to 0x0F, the second 0x70 to 0x77; both ends of each
  // range are among the samples.
  for (int n : {0x08, 0x0C, 0x0F, 0x70, 0x72, 0x77}) EXPECT_EQ(pc_getvect(n), catchall) << n;
  // 0x6F and 0x78 lie just outside the second controller's range and must not get the catch-all.
  EXPECT_NE(pc_getvect(0x6F), catchall);
  EXPECT_NE(pc_getvect(0x78), catchall);
  pc_regs regs = {}, result = {};
  pc_sregs segs = {};
  regs.h.ah = 0xC0;
  pc_int86x(0x15, &regs, &result, &segs);
  EXPECT_EQ(pc_peekb(far_ptr{uint16_t(result.x.bx + 5), segs.es}) & 0x40, 0x40);
}

TEST_F(lowmem_test, GameVectorsStartAsTheMachineSays) {
  vpc::machine_settings s = settings();
  const vector_start start[7] = {vector_start::null, vector_start::iret, vector_start::handler,
                                 vector_start::iret, vector_start::null, vector_start::handler,
                                 vector_start::iret};
  for (int i = 0; i < 7; i++) s.vectors[i] = start[i];
  boot(s);
  for (int i = 0; i < 7; i++) {
    far_ptr v = pc_getvect(0x60 + i);
    // What a driver reads at 4 * n in the table itself.
    uint16_t offset, segment;
    // An entry holds the offset first, then the segment: vector 0x60 has its offset at 0x180 and
    // its segment at 0x182.
    std::memcpy(&offset, vpc::lowmem() + 4 * (0x60 + i), 2);
    std::memcpy(&segment, vpc::lowmem() + 4 * (0x60 + i) + 2, 2);
    EXPECT_EQ(v.offset, offset);
    EXPECT_EQ(v.segment, segment);
    switch (start[i]) {
      case vector_start::null: EXPECT_TRUE(far_ptr_is_null(v)) << i; break;
      case vector_start::iret:
        EXPECT_FALSE(far_ptr_is_null(v));
        EXPECT_EQ(pc_peekb(v), 0xCF) << i;
        break;
      case vector_start::handler:
        EXPECT_FALSE(far_ptr_is_null(v));
        EXPECT_NE(pc_peekb(v), 0xCF) << i;
        // The vector is neither null nor an IRET, yet no handler of this program is behind it, so
        // the call reports false; a vector set to one of ours gives true.
        EXPECT_FALSE(vpc::cpu_software_interrupt(uint8_t(0x60 + i))) << "someone else's";
        break;
    }
  }
}

TEST_F(lowmem_test, HandlerAddressesMapBackAndAreNotIret) {
  boot();
  far_ptr a = pc_handler_address(noop_handler);
  far_ptr b = pc_handler_address(other_handler);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == pc_handler_address(noop_handler)) << "stable for the same handler";
  EXPECT_NE(pc_peekb(a), 0xCF);
  EXPECT_EQ(vpc::handler_at(a), noop_handler);
  EXPECT_EQ(vpc::handler_at(b), other_handler);
  // This is F000:FF53, offset first in the braces, an address not obtained from
  // pc_handler_address, so it maps to no function.
  EXPECT_EQ(vpc::handler_at(far_ptr{0xFF53, 0xF000}), nullptr);
  pc_setvect(0x65, b);
  EXPECT_TRUE(pc_getvect(0x65) == b);
  EXPECT_TRUE(vpc::cpu_software_interrupt(0x65));
}

TEST_F(lowmem_test, SharedGlobalsSitAtTheirLinearAddress) {
  boot();
  // Real-mode arithmetic: segment 0x1234 with offset 0x0010 would give 0x12350. The result indexes
  // lowmem() directly.
  uint32_t address =
      uint32_t(pc_data_segment()) * 16 + pc_offset_of(const_cast<uint8_t*>(bench_record));
  EXPECT_EQ(vpc::lowmem()[address], 1);
  EXPECT_EQ(vpc::lowmem()[address + 2], 3) << "initial values carried over";
  // Writing from each side in turn shows that the global and low memory are the same bytes, not a
  // copy made at boot.
  bench_record[10] = 0x77;
  EXPECT_EQ(vpc::lowmem()[address + 10], 0x77);
  vpc::lowmem()[address + 11] = 0x99;
  EXPECT_EQ(bench_record[11], 0x99);
}

TEST_F(lowmem_test, ChildReachesSharedGlobalsThroughTheMemoryObject) {
  boot();
  uint32_t address =
      uint32_t(pc_data_segment()) * 16 + pc_offset_of(const_cast<uint8_t*>(bench_record));
  bench_record[20] = 0x41;
  int fd = vpc::lowmem_fd();
  pid_t child = fork();
  // The child leaves through _exit, so it runs none of the test program's exit handlers. Its
  // status names the step that failed: 2 for the mapping, 3 for the parent's byte not being seen.
  if (child == 0) {
    // A fresh mapping of the memory object, as a started program makes it.
    void* p = mmap(nullptr, vpc::LOWMEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) _exit(2);
    auto* memory = static_cast<uint8_t*>(p);
    if (memory[address + 20] != 0x41) _exit(3);
    memory[address + 21] = 0x70;
    _exit(0);
  }
  int status = 0;
  // Waiting first ensures that the child's write is done before bench_record[21] is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bench_record[21], 0x70);
}

TEST(lowmem_death, OffsetOfAnUnsharedGlobalAborts) {
  static int not_shared = 0;
  // EXPECT_DEATH runs the call in a child process and looks for the text in what that prints to
  // stderr, so the abort doesn't end the test run.
  EXPECT_DEATH(pc_offset_of(&not_shared), "PC_SHARED_WITH_CHILD");
}

TEST_F(lowmem_test, BiosDataAreaListsTheComPorts) {
  boot();
  const uint16_t expected[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  for (int i = 0; i < 4; i++) {
    uint16_t base;
    // The BIOS data area starts at 0x400 with one 16-bit port base for each COM port, so COM1 is
    // at 0x400 and COM4 at 0x406.
    std::memcpy(&base, vpc::lowmem() + 0x400 + 2 * i, 2);
    EXPECT_EQ(base, expected[i]);
  }
}

}  // namespace
}  // namespace bench
