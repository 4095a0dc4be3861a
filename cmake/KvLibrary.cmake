# kv_library(name folder [DEPS ...] [EXCLUDE file ...] [ONE_BY_ONE])
# One static library per source folder: every .cpp/.c file directly in the
# folder belongs to it, so adding a file needs no edit here. A folder with no
# sources yet gives an interface library, so dependants link either way.
# Its C++ sources are compiled in batches of up to KV_SOURCE_BATCH, as the
# tests' are (kv_unity_batches below); ONE_BY_ONE compiles each on its own.
set(KV_SOURCE_BATCH 8 CACHE STRING "Most library sources compiled as one translation unit")
function(kv_library name folder)
  cmake_parse_arguments(KV "ONE_BY_ONE" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.c)
  foreach(ex IN LISTS KV_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${ex})
  endforeach()
  if(sources)
    if(NOT KV_ONE_BY_ONE)
      set(cxx ${sources})
      list(FILTER cxx INCLUDE REGEX "\\.cpp$")
      list(FILTER sources EXCLUDE REGEX "\\.cpp$")
      kv_unity_batches(${name} ${KV_SOURCE_BATCH} cxx ${cxx})
      list(APPEND sources ${cxx})
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${KV_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${KV_DEPS})
  endif()
endfunction()

# kv_test_dir(folder DEPS libs...)
# Test sources in tests/<folder>: *_test.cpp form one unit executable,
# *_guitest.cpp one executable that needs a display (offscreen driver),
# *_slowtest.cpp one executable labelled slow. The folder's support/*.cpp
# helpers are compiled once and shared by its executables, and every test
# source reuses one precompiled header of GoogleTest and the standard
# library (kv_test_pch). Unit executables belong to kv_unit_tests, the
# target the sanitizer builds make. Each GoogleTest suite of an executable
# is one ctest entry (kv_test_suites).
set(KV_TEST_PCH_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
# The test sources are compiled for debugging (-Og) with line tables
# (-g1): backtraces and breakpoints name file and line, and they build in
# less than half the time of -O2 -g; the program and its libraries keep the
# preset's flags. For the variables of a test in a debugger, configure with
# -DKV_TEST_COMPILE_OPTIONS="-Og;-g".
set(KV_TEST_COMPILE_OPTIONS "-Og;-g1" CACHE STRING "Compile options of the test sources, after the preset's")
# The sources of a test program are compiled in batches of up to
# KV_TEST_BATCH, one translation unit each: the shared headers are read and
# their code generated once per batch instead of once per source. Which
# sources may share a batch is found by kv_unity_batches.py (no name one
# defines reaches another with a different meaning) each time cmake runs,
# and cmake runs again when any test source changes. 1 compiles each source
# on its own.
set(KV_TEST_BATCH 8 CACHE STRING "Most test sources compiled as one translation unit")
# The system's python first: the script and the python tests need nothing
# else, and a version manager's shim in front of it costs more to start
# than the script's run (configure runs it once per program).
find_program(KV_PYTHON3 python3 HINTS /usr/bin)
set(KV_UNITY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/kv_unity_batches.py)
# The answers of kv_unity_batches.py, kept for the other build trees of the
# checkout: the scan was most of each tree's configure, on one processor.
set(KV_UNITY_CACHE_DIR "${PROJECT_SOURCE_DIR}/build-unity-cache" CACHE PATH "The unity batches' answers, shared by the build trees")

# kv_test_batches(exe out_var sources...): the sources to compile for the
# test program exe, batched as above.
function(kv_test_batches exe out)
  kv_unity_batches(${exe} ${KV_TEST_BATCH} result ${ARGN})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kv_unity_batches(target size out_var sources...): the sources to compile
# for target, in batches of up to size sources (kv_unity_batches.py).
function(kv_unity_batches target size out)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(size LESS 2 OR count LESS 2 OR NOT KV_PYTHON3)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} ${KV_UNITY_SCRIPT})
  execute_process(COMMAND ${KV_PYTHON3} ${KV_UNITY_SCRIPT} --cache ${KV_UNITY_CACHE_DIR} ${size} ${sources}
    OUTPUT_VARIABLE batches RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "${target}: sources compiled one by one (kv_unity_batches.py failed: ${rc})")
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  string(STRIP "${batches}" batches)
  string(REPLACE "\n" ";" batches "${batches}")
  set(result "")
  set(n 0)
  foreach(batch IN LISTS batches)
    string(REPLACE "|" ";" files "${batch}")
    list(LENGTH files size)
    if(size EQUAL 1)
      list(APPEND result ${files})
      continue()
    endif()
    set(text "// Generated by cmake (kv_unity_batches): sources compiled as one unit.\n")
    foreach(f IN LISTS files)
      string(APPEND text "#include \"${f}\"\n")
    endforeach()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${n}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND result ${unit})
    math(EXPR n "${n} + 1")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
# RECORD_SIMD: the folder's unit program records which of its suites run
# vector code (tests/support/simd_suites.h), for its capped-level reruns
# (tests/CMakeLists.txt), which require its suite entries as a fixture.
function(kv_test_dir folder)
  cmake_parse_arguments(KV "RECORD_SIMD" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" stem ${folder})
  set(defs KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/support/*.cpp)
  set(helper_lib "")
  if(helpers)
    set(helper_lib test_${stem}_support)
    add_library(${helper_lib} OBJECT ${helpers})
    target_link_libraries(${helper_lib} PUBLIC ${KV_DEPS} kv_testsupport GTest::gtest GTest::gmock)
    target_compile_definitions(${helper_lib} PRIVATE ${defs})
    target_compile_options(${helper_lib} PRIVATE ${KV_TEST_COMPILE_OPTIONS})
  endif()
  foreach(kind unit gui slow)
    if(kind STREQUAL "unit")
      set(pattern "*_test.cpp")
    elseif(kind STREQUAL "gui")
      set(pattern "*_guitest.cpp")
    else()
      set(pattern "*_slowtest.cpp")
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${pattern})
    if(NOT sources)
      continue()
    endif()
    set(exe test_${stem}_${kind})
    kv_test_batches(${exe} sources ${sources})
    add_executable(${exe} ${sources})
    if(helper_lib)
      target_sources(${exe} PRIVATE $<TARGET_OBJECTS:${helper_lib}>)
    endif()
    target_link_libraries(${exe} PRIVATE ${KV_DEPS} kv_testsupport GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE ${defs})
    target_precompile_headers(${exe} REUSE_FROM kv_test_pch)
    # Through a precompiled header GCC 12 no longer treats the standard
    # headers as system headers, and its known false -Warray-bounds and
    # -Wstringop-* reports on inlined string concatenation then surface in
    # every test that builds a path with std::string + "...".
    # In a batch the test sources are included files, and GCC then warns of
    # a fixture in an anonymous namespace as it would in a header.
    target_compile_options(${exe} PRIVATE ${KV_TEST_PCH_WARNINGS} -Wno-subobject-linkage
                                          ${KV_TEST_COMPILE_OPTIONS})
    if(kind STREQUAL "unit")
      add_dependencies(kv_unit_tests ${exe})
    endif()
    set(env "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(kind STREQUAL "gui")
      list(APPEND env "SDL_VIDEODRIVER=offscreen")
    endif()
    # The unit and GUI suites' files in memory (tests/CMakeLists.txt).
    if(KV_TEST_MEMORY_TMP AND NOT kind STREQUAL "slow")
      list(APPEND env "KV_TEST_TMP=${KV_TEST_MEMORY_TMP}")
    endif()
    # The suites of tens of thousands of generated inputs try fewer of them
    # under the sanitizers (kvtest::ThinFactor), where each costs tens of
    # times more; the plain tree tries them all.
    if(KV_SANITIZE OR KV_TSAN)
      list(APPEND env "KV_TEST_THIN=8")
    endif()
    set(timeout 300)
    if(kind STREQUAL "slow")
      set(timeout 1200)
    endif()
    # Under ThreadSanitizer every memory access is checked: the code runs
    # five to fifteen times slower, and the busiest cases (ten thousand
    # files opened, each frame of a movie decoded) pass the plain limit
    # while still making progress.
    if(KV_TSAN)
      math(EXPR timeout "${timeout} * 4")
    endif()
    set(fixture "")
    if(KV_RECORD_SIMD AND kind STREQUAL "unit" AND NOT KV_SANITIZE AND NOT KV_TSAN)
      set(fixture kv_simd_suites_${exe})
      set(simd_dir ${CMAKE_CURRENT_BINARY_DIR}/simd-suites/${exe})
      file(MAKE_DIRECTORY ${simd_dir})
      list(APPEND env "KV_SIMD_SUITES_DIR=${simd_dir}")
      set_property(TARGET ${exe} PROPERTY KV_SIMD_SUITES_DIR ${simd_dir})
    endif()
    kv_test_suites(${exe} LABEL ${kind} TIMEOUT ${timeout} FIXTURE "${fixture}" ENVIRONMENT ${env})
  endforeach()
endfunction()

# kv_test_suites(target LABEL label TIMEOUT seconds ENVIRONMENT env...)
# Registers each GoogleTest suite of a test program as one ctest entry
# named after the suite, found when the program is linked (see
# KvGtestSuites.cmake). TIMEOUT is for one case; each further case of a
# suite adds 30 seconds. Suites that kv_x11_test registers under an Xvfb of
# their own (listed in the target's KV_X11_FILTERS) are left out here.
# Cases listed in the target's KV_LEFT_OUT_CASES ("<suite>.<case>") are
# left out of their suite's entry. In the sanitizer tree, suites of fewer
# than KV_SANITIZE_GROUP cases share an entry with their neighbours (one
# process start for several small suites, see KvGtestSuites.cmake).
set(KV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KvGtestSuites.cmake)
set(KV_SANITIZE_GROUP 8 CACHE STRING "Cases of the sanitizer tree's small suites run in one process")
function(kv_test_suites target)
  cmake_parse_arguments(KV "" "LABEL;TIMEOUT;FIXTURE" "ENVIRONMENT" ${ARGN})
  set(group 1)
  if(KV_SANITIZE)
    set(group ${KV_SANITIZE_GROUP})
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  list(JOIN KV_ENVIRONMENT "|" env)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND}
      -D EXE=$<TARGET_FILE:${target}>
      -D OUT=${ctest_file}
      -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
      -D LABEL=${KV_LABEL}
      -D TIMEOUT=${KV_TIMEOUT}
      -D PER_CASE=30
      -D ENV=${env}
      -D FIXTURE=${KV_FIXTURE}
      -D SKIP=$<JOIN:$<TARGET_PROPERTY:${target},KV_X11_FILTERS>,|>
      -D LEAVE_OUT=$<JOIN:$<TARGET_PROPERTY:${target},KV_LEFT_OUT_CASES>,|>
      -D GROUP=${group}
      -P ${KV_GTEST_SUITES_SCRIPT}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kv_library_pch(owner [user...])
# Precompiles the standard headers most library sources include for the
# library `owner`; each `user`, compiled with the same flags, reuses it.
# Parsing them took a third of a typical source's compile time and memory.
set(KV_LIB_PCH_HEADERS <algorithm> <atomic> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <cwchar>
                       <memory> <mutex> <new> <string> <vector>)
function(kv_library_pch owner)
  if(NOT TARGET ${owner})
    return()
  endif()
  get_target_property(type ${owner} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(headers "")
  foreach(h IN LISTS KV_LIB_PCH_HEADERS)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${owner} PRIVATE ${headers})
  foreach(user IN LISTS ARGN)
    get_target_property(type ${user} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_precompile_headers(${user} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()
