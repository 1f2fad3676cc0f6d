# Read by CTest after the discovered fault tests.  Every fault test holds two
# CPUs (pwd_policy_heavy_tests in tests/CMakeLists.txt); the floods of many
# processes also hold the "flood" lock, so that even a large machine never
# runs two of them side by side (their memory and CPU figures are the
# server's alone).
foreach(test IN LISTS fault_tests_TESTS fault_long_tests_TESTS)
  if(test MATCHES "^(long\\.)?(UserFlood|UidShare|QueueFlood)\\.")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK flood)
  endif()
endforeach()
