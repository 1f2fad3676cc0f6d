# Read by CTest after the discovered full-scale tests: their labels, a list,
# which gtest_discover_tests' PROPERTIES cannot carry.
if(fault_long_tests_TESTS)
  set_tests_properties(${fault_long_tests_TESTS} PROPERTIES LABELS "faults;long")
endif()
