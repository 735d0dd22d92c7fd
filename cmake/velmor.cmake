# Shared build settings and the helpers that turn a folder of modules into a library and a test executable.
#
# A module is a header/source pair; its test sits beside it as <module>_test.cpp and a fuzz target as
# <module>_fuzz.cpp. Sources are collected by glob (re-checked on every build), so adding a module needs no
# edit here.

add_library(velmor_options INTERFACE)
target_compile_options(velmor_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Lets ccache cache the translation units that use a precompiled header.
  target_compile_options(velmor_options INTERFACE -fpch-preprocess)
endif()
if(VELMOR_WERROR)
  target_compile_options(velmor_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 pairs a coroutine frame's own operator delete with the operator new of the promise's allocator and
  # warns of a mismatch on every coroutine that frees its frame, falsely. Off for that compiler alone; the
  # sanitizer builds still catch a real new/delete mismatch at run time.
  target_compile_options(velmor_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(VELMOR_SANITIZE)
  target_compile_options(velmor_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmor_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELMOR_FUZZ)
  # Coverage instrumentation for the libraries; the fuzz executables add the libFuzzer main themselves.
  target_compile_options(velmor_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(VELMOR_TSAN)
  target_compile_options(velmor_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(velmor_options INTERFACE -fsanitize=thread)
endif()
target_compile_definitions(velmor_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_include_directories(velmor_options INTERFACE "${PROJECT_SOURCE_DIR}")

# The process allocator of the executables. mimalloc keeps free lists per thread and size in pages of its own:
# a parsed document's many small strings and containers cost a few instructions each to make and to free, where
# the C library's allocator spends a quarter of a parse in its bins (sorting freed chunks back, consolidating).
# Linked as a shared library ahead of the C library, it takes over malloc and free for the whole process. The
# sanitizers replace malloc themselves, so their builds keep the C library's.
set(VELMOR_ALLOCATOR "")
if(VELMOR_MIMALLOC AND NOT (VELMOR_SANITIZE OR VELMOR_TSAN OR VELMOR_FUZZ))
  find_package(mimalloc 2 REQUIRED)
  set(VELMOR_ALLOCATOR mimalloc)
endif()

# velmor_executable(<target>): an executable's own settings (its allocator).
function(velmor_executable target)
  if(VELMOR_ALLOCATOR)
    target_link_libraries(${target} PRIVATE ${VELMOR_ALLOCATOR})
  endif()
endfunction()

# velmor_library(<target> <folder> [PCH <header>...] [DEPS <target>...] [EXCLUDE <regex>...] [ONLY <regex>])
# Builds every non-test, non-fuzz .cpp below <folder> into a static library; EXCLUDE leaves out the sources that
# match, ONLY keeps just those that match (for a part of a folder that needs libraries of its own).
function(velmor_library target folder)
  cmake_parse_arguments(ARG "" "ONLY" "PCH;DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/testdata/")
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(ARG_ONLY)
    list(FILTER sources INCLUDE REGEX "${ARG_ONLY}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC velmor_options ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# velmor_tests(<target> <folder> DEPS <target>... [EXCLUDE <regex>...])
# One test executable of every *_test.cpp below <folder>, each test registered with CTest; EXCLUDE leaves out
# the test sources that match (a sub-folder with a test executable of its own).
function(velmor_tests target folder)
  if(NOT VELMOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "PCH;DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  foreach(dep ${ARG_DEPS})
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_executable(${target} ${sources})
  velmor_executable(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} $<TARGET_NAME_IF_EXISTS:test-support>
    GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
  target_compile_definitions(${target} PRIVATE
    VELMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
    PROPERTIES ENVIRONMENT "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velmor_fuzzers(<folder> DEPS <target>...): one libFuzzer executable per *_fuzz.cpp (clang, VELMOR_FUZZ=ON).
function(velmor_fuzzers folder)
  if(NOT VELMOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*_fuzz.cpp")
  foreach(src ${sources})
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# velmor_headers_only(<target> <imported target>): the include folders and compile flags of a library that the
# code opens at run time (base/sys/library.hpp) instead of linking, so that start-up does not load it.
function(velmor_headers_only target from)
  add_library(${target} INTERFACE)
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    get_target_property(value ${from} ${property})
    if(value)
      set_property(TARGET ${target} PROPERTY ${property} "${value}")
    endif()
  endforeach()
endfunction()
