# Run by ctest (cmake -P) for a capped-level rerun of an image test program
# (KV_SIMD set in its environment): runs only the tests the program's own
# suite entries recorded as running the vector code of one level
# (tests/support/simd_suites.h), those entries being this one's fixture
# set-up. The other tests would run under a cap what they ran already.
#
# EXE  the test program
# DIR  the folder the suites were recorded in

cmake_minimum_required(VERSION 3.25)

file(GLOB recorded "${DIR}/*")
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
