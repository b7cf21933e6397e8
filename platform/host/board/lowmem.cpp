#include "platform/host/board/lowmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/board/machine.h"

// The linker marks out the section of the globals the game reaches in place.
extern "C" char __start_kivo_shared[];
extern "C" char __stop_kivo_shared[];

namespace vpc {

// Keeps the section present (and starting on a page of its own) in every program that links
// the platform, however few globals the driver marks.
PC_SHARED_WITH_CHILD __attribute__((aligned(4096), used)) volatile uint8_t shared_page_anchor[16];

namespace {

uint8_t* memory = nullptr;
int memory_fd = -1;
bool shared_mapped = false;
uintptr_t shared_page = 0;  // the section's first page in our address space

// Where things live in the first megabyte.
constexpr uint16_t FOREIGN_SEGMENT = 0x0C00;  // a resident program that owns some vectors
constexpr uint16_t HANDLER_SEGMENT = 0x0D00;  // the driver's interrupt entry stubs
constexpr uint32_t SHARED_LINEAR = 0x10000;   // the driver's shared globals
constexpr uint32_t SHARED_MAX = 0x10000;      // one real-mode segment's reach
constexpr uint16_t BIOS_SEGMENT = 0xF000;
constexpr uint16_t BIOS_IRET = 0xFF53;  // where a PC BIOS keeps its lone IRET
constexpr uint16_t BIOS_IRQ_CATCHALL = 0xFF23;
constexpr uint16_t BIOS_SERVICE = 0xF859;  // INT 15h entry
constexpr uint16_t BIOS_CONFIG_TABLE = 0xE6F5;
constexpr uint8_t IRET = 0xCF;

constexpr int MAX_HANDLERS = 64;
constexpr uint16_t HANDLER_STRIDE = 16;
std::atomic<pc_handler> handlers[MAX_HANDLERS];
std::atomic<int> handler_count{0};

void put_vector(int n, uint16_t segment, uint16_t offset) {
  pc_setvect(n, far_ptr{offset, segment});
}

uint8_t* at(uint16_t segment, uint16_t offset) { return memory + linear(far_ptr{offset, segment}); }

void map_memory() {
  memory_fd = memfd_create("kivo-lowmem", MFD_CLOEXEC);
  if (memory_fd < 0 || ftruncate(memory_fd, LOWMEM_SIZE) != 0) {
    std::perror("virtual PC: low memory");
    std::exit(1);
  }
  void* p = mmap(nullptr, LOWMEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memory_fd, 0);
  if (p == MAP_FAILED) {
    std::perror("virtual PC: low memory");
    std::exit(1);
  }
  memory = static_cast<uint8_t*>(p);
}

// Whole pages, padding and all: an address sanitizer's red zones between globals are part of
// them, so the copy must not be checked.
__attribute__((no_sanitize("address"))) void copy_pages(volatile uint8_t* to, const uint8_t* from,
                                                        size_t size) {
  for (size_t i = 0; i < size; i++) to[i] = from[i];
}

// Moves the pages holding the shared section onto low memory, in place: same addresses in
// this process, and the same bytes at SHARED_LINEAR for a child that maps the memory object.
void map_shared_section() {
  long page = sysconf(_SC_PAGESIZE);
  uintptr_t first = reinterpret_cast<uintptr_t>(__start_kivo_shared) & ~uintptr_t(page - 1);
  uintptr_t last =
      (reinterpret_cast<uintptr_t>(__stop_kivo_shared) + page - 1) & ~uintptr_t(page - 1);
  size_t size = last - first;
  if (size > SHARED_MAX) {
    std::fprintf(stderr, "virtual PC: the shared globals (%zu bytes) exceed one segment\n", size);
    std::exit(1);
  }
  copy_pages(memory + SHARED_LINEAR, reinterpret_cast<const uint8_t*>(first), size);
  void* p = mmap(reinterpret_cast<void*>(first), size, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, memory_fd, SHARED_LINEAR);
  if (p == MAP_FAILED) {
    std::perror("virtual PC: mapping the shared globals");
    std::exit(1);
  }
  shared_page = first;
}

void fill_bios(const machine_settings& settings) {
  // The ROM: a lone IRET, a catch-all hardware handler, the INT 15h entry (neither an IRET).
  *at(BIOS_SEGMENT, BIOS_IRET) = IRET;
  std::memcpy(at(BIOS_SEGMENT, BIOS_IRQ_CATCHALL), "\x50\xB0\x0B\xE6\x20", 5);  // push ax; ...
  std::memcpy(at(BIOS_SEGMENT, BIOS_SERVICE), "\xFB\x80\xFC", 3);               // sti; cmp ah,
  // System configuration table for INT 15h AH=C0h: length word, model, submodel, revision,
  // feature bytes. Feature byte 1: 0x02 Micro Channel, 0x20 real-time clock, 0x40 second
  // 8259 (AT-class machines), 0x10 keyboard intercept.
  static const uint8_t table[10] = {8, 0, 0xFC, 0x01, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00};
  // A BIOS without the query (bus "none") has no table either.
  if (settings.bus != bus_kind::none)
    std::memcpy(at(BIOS_SEGMENT, BIOS_CONFIG_TABLE), table, sizeof table);
  if (settings.bus == bus_kind::mca) {
    *at(BIOS_SEGMENT, BIOS_CONFIG_TABLE + 2) = 0xF8;  // a Micro Channel model byte
    *at(BIOS_SEGMENT, BIOS_CONFIG_TABLE + 5) |= 0x02;
  }

  // The foreign resident program: code that is not an IRET (push ds).
  for (int i = 0; i < 7; i++) *at(FOREIGN_SEGMENT, uint16_t(0x100 + 16 * i)) = 0x1E;

  // BIOS data area: the COM port table and the equipment word's serial-port count.
  int ports = 0;
  for (int i = 0; i < 4; i++) {
    uint16_t base = settings.com[i].base;
    std::memcpy(memory + 0x400 + 2 * i, &base, 2);
    if (base) ports++;
  }
  uint16_t equipment = uint16_t(0x0021 | (ports << 9));
  std::memcpy(memory + 0x410, &equipment, 2);
}

void fill_vectors(const machine_settings& settings) {
  for (int n = 0; n < 256; n++) put_vector(n, BIOS_SEGMENT, BIOS_IRET);
  for (int n = 0x08; n <= 0x0F; n++) put_vector(n, BIOS_SEGMENT, BIOS_IRQ_CATCHALL);
  for (int n = 0x70; n <= 0x77; n++) put_vector(n, BIOS_SEGMENT, BIOS_IRQ_CATCHALL);
  put_vector(0x15, BIOS_SEGMENT, BIOS_SERVICE);
  for (int i = 0; i < 7; i++) {
    int n = 0x60 + i;
    switch (settings.vectors[i]) {
      case vector_start::null: put_vector(n, 0, 0); break;
      case vector_start::iret: put_vector(n, BIOS_SEGMENT, BIOS_IRET); break;
      case vector_start::handler: put_vector(n, FOREIGN_SEGMENT, uint16_t(0x100 + 16 * i)); break;
    }
  }
}

}  // namespace

void lowmem_init() { lowmem_init_with(machine()); }

void lowmem_init_with(const machine_settings& settings) {
  if (!memory) map_memory();
  if (!shared_mapped) {
    map_shared_section();
    shared_mapped = true;
  }
  // Everything but the shared globals starts afresh at every boot.
  std::memset(memory, 0, SHARED_LINEAR);
  std::memset(memory + SHARED_LINEAR + SHARED_MAX, 0, LOWMEM_SIZE - SHARED_LINEAR - SHARED_MAX);
  fill_bios(settings);
  fill_vectors(settings);
  // Handlers registered in an earlier boot keep their entry addresses; rewrite their stubs.
  for (int i = 0; i < handler_count.load(); i++) {
    uint8_t* stub = at(HANDLER_SEGMENT, uint16_t(i * HANDLER_STRIDE));
    stub[0] = 0xEA;  // jmp far: anything but an IRET
  }
}

uint8_t* lowmem() { return memory; }
int lowmem_fd() { return memory_fd; }

uint32_t linear(far_ptr p) { return ((uint32_t(p.segment) << 4) + p.offset) & (LOWMEM_SIZE - 1); }

far_ptr handler_address(pc_handler handler) {
  int count = handler_count.load();
  for (int i = 0; i < count; i++) {
    if (handlers[i].load() == handler)
      return far_ptr{uint16_t(i * HANDLER_STRIDE), HANDLER_SEGMENT};
  }
  if (count == MAX_HANDLERS) {
    std::fprintf(stderr, "virtual PC: more than %d interrupt handlers\n", MAX_HANDLERS);
    std::abort();
  }
  handlers[count].store(handler);
  handler_count.store(count + 1);
  if (memory) *at(HANDLER_SEGMENT, uint16_t(count * HANDLER_STRIDE)) = 0xEA;
  return far_ptr{uint16_t(count * HANDLER_STRIDE), HANDLER_SEGMENT};
}

pc_handler handler_at(far_ptr p) {
  if (p.segment != HANDLER_SEGMENT || p.offset % HANDLER_STRIDE != 0) return nullptr;
  int i = p.offset / HANDLER_STRIDE;
  if (i >= handler_count.load()) return nullptr;
  return handlers[i].load();
}

uint16_t shared_segment() { return uint16_t(SHARED_LINEAR >> 4); }

uint16_t shared_offset(const void* global) {
  auto p = reinterpret_cast<uintptr_t>(global);
  if (!shared_mapped || p < reinterpret_cast<uintptr_t>(__start_kivo_shared) ||
      p >= reinterpret_cast<uintptr_t>(__stop_kivo_shared)) {
    std::fprintf(stderr, "virtual PC: pc_offset_of(%p): not a global marked PC_SHARED_WITH_CHILD\n",
                 global);
    std::abort();
  }
  return uint16_t(p - shared_page);
}

}  // namespace vpc
