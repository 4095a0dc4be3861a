# Run by ctest (cmake -P) for a capped-level rerun of an image test program
# (KV_SIMD set in its environment): runs only the tests the program's own
# suite entries recorded as running the vector code of one level
# (tests/support/simd_suites.h), those entries being this one's fixture
# set-up. The other tests would run under a cap what they ran already.
#
# EXE  the test program
# DIR  the folder the suites were recorded in

cmake_minimum_required(VERSION 3.25)

# The suite entries also note the processor's best level (never a test's
# filter: it has no '.'). A cap at exactly that level is no cap: the suite
# entries ran that code already.
set(level_file "${DIR}/processor-level")
if(EXISTS "${level_file}")
  file(READ "${level_file}" processor_level)
  string(STRIP "${processor_level}" processor_level)
  if(processor_level AND processor_level STREQUAL "$ENV{KV_SIMD}")
    message(STATUS "KV_SIMD=$ENV{KV_SIMD} is this processor's best level: the suite entries ran these tests "
                   "at it already; nothing to rerun")
    return()
  endif()
endif()

file(GLOB recorded "${DIR}/*")
list(REMOVE_ITEM recorded "${level_file}")
set(filter "")
foreach(f IN LISTS recorded)
  file(READ "${f}" test)
  string(STRIP "${test}" test)
  if(test)
    list(APPEND filter "${test}")
  endif()
endforeach()
if(NOT filter)
  message(FATAL_ERROR "no test of ${EXE} recorded vector code in ${DIR}: its suite entries, this entry's "
                      "fixture, record them (ctest runs them first)")
endif()
list(SORT filter)
list(JOIN filter ":" filter)
execute_process(COMMAND "${EXE}" "--gtest_filter=${filter}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} under KV_SIMD=$ENV{KV_SIMD} failed (${rc})")
endif()
