# Read by CTest after the discovered fault tests: those that start many
# processes or flooders hold the "heavy" lock and two processors, so a
# parallel run keeps them apart from each other.
foreach(test IN LISTS fault_tests_TESTS fault_long_tests_TESTS)
  if(test MATCHES "^(long\\.)?(UserFlood|UidShare|QueueFlood)\\.")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK heavy PROCESSORS 2)
  endif()
endforeach()
