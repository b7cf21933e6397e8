# Whether the host g++ can build real-mode code (-m16, Debian's g++-multilib), and the flags
# that real-mode code is compiled with everywhere. Sets KIVO_HAVE_M16 and KIVO_DOS_FLAGS.
set(KIVO_DOS_FLAGS -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic
    -fno-delete-null-pointer-checks -DKIVO_DOS)

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-m16 -march=i386 -ffreestanding")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles("#include <cstdint>\n#include <atomic>\nstd::atomic<uint32_t> n; int main(){n.fetch_add(1,std::memory_order_relaxed);return 0;}" KIVO_HAVE_M16)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)

if(NOT KIVO_HAVE_M16)
  message(WARNING "g++ -m16 is not available (install g++-multilib): the DOS build is skipped")
endif()
