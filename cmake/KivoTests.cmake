# One ctest entry per gtest case, under the suite's label (ctest -L unit, -L host, ...).
# Value-parameterised cases are named by their suite's name generator, or by their index:
# never by a dump of the parameter's bytes, which holds addresses and changes with each link.
function(kivo_gtest target label)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${label})
endfunction()
