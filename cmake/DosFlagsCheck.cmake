# Compiles the driver folders with the flags of the real-mode build (compile only), so that
# nothing hosted creeps into them. Needs g++ with -m16 support (Debian's g++-multilib).
set(KIVO_DOS_FLAGS -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic
    -fno-delete-null-pointer-checks -DKIVO_DOS)

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-m16 -march=i386 -ffreestanding")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles("#include <cstdint>\n#include <atomic>\nstd::atomic<uint32_t> n; int main(){n.fetch_add(1,std::memory_order_relaxed);return 0;}" KIVO_HAVE_M16)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)

if(KIVO_HAVE_M16)
  add_library(kivo_driver_dos_check OBJECT ${KIVO_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(kivo_driver_dos_check PRIVATE ${CMAKE_SOURCE_DIR})
  # Sanitizer flags make no sense for real mode.
  target_compile_options(kivo_driver_dos_check PRIVATE ${KIVO_DOS_FLAGS} ${KIVO_WARNINGS}
                         -fno-sanitize=all)
else()
  message(WARNING "g++ -m16 is not available (install g++-multilib): the DOS-flags check and the DOS build are skipped")
endif()
