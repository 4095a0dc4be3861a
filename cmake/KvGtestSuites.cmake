# Run after a test program is linked (cmake -P): lists its GoogleTest
# suites and writes one ctest entry per suite, which runs the whole suite in
# one process (--gtest_filter=<suite>.*), so that what a suite's cases share
# (static fixtures, generated files, the thread pool, the oracle tools'
# start) is made once instead of once per case; with GROUP, small suites
# share one entry.
#
# EXE        the test program
# OUT        the ctest file to write
# WORKDIR    the tests' working directory
# LABEL      the ctest label (unit, gui, slow)
# TIMEOUT    seconds for one case; a suite gets TIMEOUT plus PER_CASE seconds
#            for each further case
# PER_CASE   see TIMEOUT
# ENV        the tests' environment, entries separated by '|'
# SKIP       filters ("<suite>.*") registered elsewhere (the X11 tests,
#            which run under an Xvfb of their own), separated by '|'
# LEAVE_OUT  cases ("<suite>.<case>") this tree does not run, separated by
#            '|': their suite's entry runs its other cases
# FIXTURE    when not empty, each entry sets up this ctest fixture (the
#            suites record what the entries that require it read)
# GROUP      when above 1, suites of fewer cases share an entry (one
#            process) with the suites next to them, up to GROUP cases in
#            all; its name joins theirs with '+'. The sanitizer tree's
#            programs take a third of a second to start and end (mapping
#            their shadow, relocating, the leak check), more than most
#            small suites run.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${out}\n${err}")
endif()

string(REPLACE "|" ";" skip "${SKIP}")
string(REPLACE "|" ";" env "${ENV}")
string(REPLACE "|" ";" leave_out "${LEAVE_OUT}")

# Only the suite lines matter (no indent, ending in '.', maybe with a
# "# TypeParam = ..." comment); characters that CMake's lists treat
# specially are blanked first: they only occur in the comments.
foreach(c "[" "]" "\\" ";")
  string(REPLACE "${c}" " " out "${out}")
endforeach()
string(REPLACE "\n" ";" lines "${out}")
set(suites "")
set(counts "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    if(suites)
      list(APPEND counts ${count})
    endif()
    list(APPEND suites "${CMAKE_MATCH_1}")
    set(count 0)
  elseif(line MATCHES "^  [^ ]" AND suites)
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(suites)
  list(APPEND counts ${count})
endif()

set(fixture "")
if(FIXTURE)
  set(fixture " FIXTURES_SETUP ${FIXTURE}")
endif()

# One argument holding the whole list: set_tests_properties takes property
# and value in pairs, so that entries given as arguments of their own would
# each be read as a property's name or value, and only the first set.
list(JOIN env ";" envlist)
set(envargs " [==[${envlist}]==]")

set(text "")
# write_entry(name filter negatives cases timeout): appends one entry.
function(write_entry name filter negatives cases timeout)
  if(negatives)
    list(JOIN negatives ":" negative)
    set(filter "${filter}-${negative}")
  endif()
  # Without timings of an earlier run ctest starts the costliest entries
  # first: the number of cases stands in for the time.
  string(APPEND text
    "add_test([==[${name}]==] \"${EXE}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${timeout}"
    " COST ${cases}${fixture} WORKING_DIRECTORY \"${WORKDIR}\" ENVIRONMENT${envargs})\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()

# The small suites gathered for one entry: names, filters, left-out cases,
# cases, and the sum of their timeouts.
set(group_names "")
set(group_filters "")
set(group_negatives "")
set(group_cases 0)
set(group_timeout 0)
macro(write_group)
  if(group_names)
    list(JOIN group_names "+" name)
    list(JOIN group_filters ":" filter)
    write_entry("${name}" "${filter}" "${group_negatives}" ${group_cases} ${group_timeout})
  endif()
  set(group_names "")
  set(group_filters "")
  set(group_negatives "")
  set(group_cases 0)
  set(group_timeout 0)
endmacro()

if(NOT GROUP)
  set(GROUP 1)
endif()
list(LENGTH suites n)
if(n GREATER 0)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    list(GET suites ${i} suite)
    list(GET counts ${i} cases)
    if("${suite}.*" IN_LIST skip OR cases EQUAL 0)
      continue()
    endif()
    set(out_cases "")
    foreach(c IN LISTS leave_out)
      if(c MATCHES "^${suite}\\.")
        list(APPEND out_cases "${c}")
        math(EXPR cases "${cases} - 1")
      endif()
    endforeach()
    if(cases LESS 1)
      continue()
    endif()
    math(EXPR timeout "${TIMEOUT} + ${PER_CASE} * (${cases} - 1)")
    if(NOT cases LESS GROUP)
      write_entry("${suite}" "${suite}.*" "${out_cases}" ${cases} ${timeout})
      continue()
    endif()
    list(APPEND group_names "${suite}")
    list(APPEND group_filters "${suite}.*")
    list(APPEND group_negatives ${out_cases})
    math(EXPR group_cases "${group_cases} + ${cases}")
    math(EXPR group_timeout "${group_timeout} + ${timeout}")
    if(NOT group_cases LESS GROUP)
      write_group()
    endif()
  endforeach()
endif()
write_group()
file(WRITE "${OUT}" "${text}")
