# kv_library(name folder [DEPS ...] [EXCLUDE file ...])
# One static library per source folder: every .cpp/.c file directly in the
# folder belongs to it, so adding a file needs no edit here. A folder with no
# sources yet gives an interface library, so dependants link either way.
function(kv_library name folder)
  cmake_parse_arguments(KV "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.c)
  foreach(ex IN LISTS KV_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${ex})
  endforeach()
  if(sources)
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
function(kv_test_dir folder)
  cmake_parse_arguments(KV "" "" "DEPS" ${ARGN})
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
    target_compile_options(${exe} PRIVATE ${KV_TEST_PCH_WARNINGS} ${KV_TEST_COMPILE_OPTIONS})
    if(kind STREQUAL "unit")
      add_dependencies(kv_unit_tests ${exe})
    endif()
    set(env "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(kind STREQUAL "gui")
      list(APPEND env "SDL_VIDEODRIVER=offscreen")
    endif()
    set(timeout 300)
    if(kind STREQUAL "slow")
      set(timeout 1200)
    endif()
    kv_test_suites(${exe} LABEL ${kind} TIMEOUT ${timeout} ENVIRONMENT ${env})
  endforeach()
endfunction()

# kv_test_suites(target LABEL label TIMEOUT seconds ENVIRONMENT env...)
# Registers each GoogleTest suite of a test program as one ctest entry
# named after the suite, found when the program is linked (see
# KvGtestSuites.cmake). TIMEOUT is for one case; each further case of a
# suite adds 30 seconds. Suites that kv_x11_test registers under an Xvfb of
# their own (listed in the target's KV_X11_FILTERS) are left out here.
set(KV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KvGtestSuites.cmake)
function(kv_test_suites target)
  cmake_parse_arguments(KV "" "LABEL;TIMEOUT" "ENVIRONMENT" ${ARGN})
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
      -D SKIP=$<JOIN:$<TARGET_PROPERTY:${target},KV_X11_FILTERS>,|>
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
