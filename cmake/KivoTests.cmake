# One ctest entry per gtest case, under the suite's label (ctest -L unit, -L host, ...).
# Value-parameterised cases are named by their suite's name generator, or by their index:
# never by a dump of the parameter's bytes, which holds addresses and changes with each link.
function(kivo_gtest target label)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${label})
endfunction()

# A gtest program of every .cpp in the calling folder but those in EXCLUDE, linked with LIBS
# and gtest_main, its cases registered under label.
#   kivo_gtest_suite(<target> <label> [EXCLUDE file...] LIBS lib...)
function(kivo_gtest_suite target label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE;LIBS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} GTest::gtest_main)
  kivo_gtest(${target} ${label})
endfunction()
