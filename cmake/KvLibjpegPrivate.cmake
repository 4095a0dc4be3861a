# kv_check_libjpeg_private()
# The JPEG readers reach into libjpeg's private structures (jpegint.h)
# through src/media/jpeg_private.cpp alone, written for the layout of
# libjpeg-turbo 2.x. Before anything is built, that file is compiled by
# itself against the installed library: its assertions name the version and
# each member it relies on, and a library that differs stops the configure
# with their message instead of building readers that would misread it.
function(kv_check_libjpeg_private)
  set(source ${PROJECT_SOURCE_DIR}/src/media/jpeg_private.cpp)
  file(SHA256 ${source} source_hash)
  set(key "${JPEG_INCLUDE_DIRS};${JPEG_LIBRARIES};${source_hash}")
  if(DEFINED CACHE{KV_LIBJPEG_PRIVATE_CHECKED} AND KV_LIBJPEG_PRIVATE_CHECKED STREQUAL key)
    return()
  endif()
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  try_compile(layout_fits ${CMAKE_BINARY_DIR}/kv_libjpeg_private
    SOURCES ${source}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/src;${JPEG_INCLUDE_DIRS}"
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE output)
  if(NOT layout_fits)
    string(REGEX MATCHALL "(#error|static assertion failed|error)[^\n]*" reasons "${output}")
    list(JOIN reasons "\n  " reasons)
    message(FATAL_ERROR
      "libjpeg's private structures differ from the ones korvane's JPEG readers were written for "
      "(libjpeg-turbo 2.x, JPEG_LIB_VERSION 62; headers in ${JPEG_INCLUDE_DIRS}):\n  ${reasons}\n"
      "Install libjpeg-turbo 2.x (Debian 12: libjpeg62-turbo-dev), or bring "
      "src/media/jpeg_private.cpp to the installed library's jpegint.h.")
  endif()
  message(STATUS "libjpeg's private structures: the layout the JPEG readers use")
  set(KV_LIBJPEG_PRIVATE_CHECKED "${key}" CACHE INTERNAL "libjpeg private layout checked for")
endfunction()
