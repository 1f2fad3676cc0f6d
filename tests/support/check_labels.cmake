cmake_minimum_required(VERSION 3.25)
# Fails, naming them, when tests of the build in BUILD_DIR carry no label of
# AREAS (comma-separated): such a test would run in no `make test LABEL=AREA`.
string(REPLACE "," "|" areas "${AREAS}")
execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} -N -LE "^(${areas})$"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${rc}):\n${listing}")
endif()
if(NOT listing MATCHES "Total Tests: ([0-9]+)")
  message(FATAL_ERROR "no test count in:\n${listing}")
endif()
if(NOT CMAKE_MATCH_1 EQUAL 0)
  message(FATAL_ERROR "tests without an area label (one of ${AREAS}):\n${listing}")
endif()
message(STATUS "every test carries one of the labels ${AREAS}")
