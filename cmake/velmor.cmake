# Shared build settings and the helpers that turn a folder of modules into a library and a test executable.
#
# A module is a header/source pair; its test sits beside it as <module>_test.cpp and a fuzz target as
# <module>_fuzz.cpp. Sources are collected by glob (re-checked on every build), so adding a module needs no
# edit here.

add_library(velmor_options INTERFACE)
target_compile_options(velmor_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# -pthread for every translation unit, not only those whose libraries' flags bring it (glib's do): the targets
# of a build share one precompiled header (velmor_precompile), which the compiler refuses under other thread
# flags.
target_compile_options(velmor_options INTERFACE -pthread)
target_link_options(velmor_options INTERFACE -pthread)
if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Lets ccache cache the translation units that use a precompiled header.
  target_compile_options(velmor_options INTERFACE -fpch-preprocess)
elseif(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The same for clang, whose precompiled header otherwise records the time it was made, so that no later
  # build (a fresh clone's) finds its users in the cache.
  target_compile_options(velmor_options INTERFACE -Xclang -fno-pch-timestamp)
  # The precompiled file keeps CMake's own -Xclang options, whose absolute paths put the checkout's place into
  # every key, so a clone at another path compiles it and its users again. Handing the paths to the driver
  # instead lets ccache rewrite them and find the file from another clone, but the file it gives back names
  # the header of the checkout that made it, and clang refuses it once that checkout is gone.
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
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Four of GCC's UBSan checks make up nearly all that UBSan adds to a compile (a third of the ci build's CPU
    # time) and check what the build finds otherwise: a null or out-of-object access faults or is reported by
    # AddressSanitizer, and x86-64 loads and stores at any alignment. The fuzz builds (clang) keep the whole set
    # on the parsers and decoders, where misaligned and wrapping pointer arithmetic would be.
    target_compile_options(velmor_options INTERFACE -fno-sanitize=null,alignment,object-size,pointer-overflow)
  endif()
  target_link_options(velmor_options INTERFACE -fsanitize=address,undefined)
  if(NOT VELMOR_FUZZ)
    # Executables at a fixed address. UBSan keeps a record of every check it compiles in (about 190 MB in the
    # edge-core tests, with 7 million pointers in it): position-independent, each start of a process resolves
    # all those pointers, writing every page of them, which doubled the cost of starting a test, and CTest
    # starts one process per test. The objects are the same either way.
    target_link_options(velmor_options INTERFACE -no-pie)
  endif()
endif()
# The test builds (Debug: ci, tsan) link with lld where it is installed (scripts/setup installs it): the test
# executables are some hundreds of megabytes, which the default linker takes about three times the CPU time to
# write. The optimised builds keep the default linker, as the shipped executable is made.
find_program(VELMOR_LLD ld.lld)
if(VELMOR_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_link_options(velmor_options INTERFACE -fuse-ld=lld)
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

# velmor_precompile(<target> [HEADERS <header>...] [WITH <target>...]): the target's precompiled header. The
# targets of a build that precompile the same headers share one, made by a target of its own (with the build's
# flags and the usage requirements WITH names): the headers' text and the flags are the same for all, and each
# copy costs a compile of all of Asio. A target of its own, because the targets that share a header wait for
# the one that makes it. (The defines a target adds, such as the tests' source folder, are named in no header
# of it; GCC would refuse the shared header otherwise, and -Winvalid-pch with -Werror says so.)
function(velmor_precompile target)
  cmake_parse_arguments(ARG "" "" "HEADERS;WITH" ${ARGN})
  if(NOT ARG_HEADERS)
    return()
  endif()
  # A header of the tree is named as the code includes it, <folder/header.hpp>, not by its absolute path:
  # the generated header that includes them then reads the same in every checkout, and so does the
  # precompiled header made of it, which every user's entry in the compiler cache depends on.
  set(headers "")
  foreach(header ${ARG_HEADERS})
    string(FIND "${header}" "${PROJECT_SOURCE_DIR}/" at)
    if(at EQUAL 0)
      file(RELATIVE_PATH header "${PROJECT_SOURCE_DIR}" "${header}")
      set(header "<${header}>")
    endif()
    list(APPEND headers "${header}")
  endforeach()
  set(ARG_HEADERS ${headers})
  string(SHA1 key "${ARG_HEADERS}")
  string(SUBSTRING "${key}" 0 8 key)
  set(owner velmor_pch_${key})
  if(NOT TARGET ${owner})
    set(source "${PROJECT_BINARY_DIR}/${owner}.cpp")
    if(NOT EXISTS "${source}")
      file(WRITE "${source}" "// Compiled only to make the precompiled header that its targets share.\n")
    endif()
    add_library(${owner} OBJECT "${source}")
    target_link_libraries(${owner} PRIVATE velmor_options ${ARG_WITH})
    target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# VELMOR_TEST_SOURCES: when set, the test executables build only the test files that match one of these globs
# (relative to the source folder), for a build that runs a chosen part of the suite (the shipped build, the
# ThreadSanitizer build). Empty: every test.
set(VELMOR_TEST_SOURCES "" CACHE STRING "Globs of the test files to build (empty: all)")
# A glob that matches nothing is a mistake (a test file moved or renamed), not a suite to leave out quietly.
foreach(glob ${VELMOR_TEST_SOURCES})
  file(GLOB_RECURSE matched "${PROJECT_SOURCE_DIR}/${glob}")
  if(NOT matched)
    message(FATAL_ERROR "VELMOR_TEST_SOURCES: ${glob} matches no test file")
  endif()
endforeach()

# velmor_selected_tests(<out> <source>...): the sources that VELMOR_TEST_SOURCES selects.
function(velmor_selected_tests out)
  if(NOT VELMOR_TEST_SOURCES)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(selected "")
  foreach(glob ${VELMOR_TEST_SOURCES})
    file(GLOB_RECURSE matched CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${glob}")
    list(APPEND selected ${matched})
  endforeach()
  set(kept "")
  foreach(src ${ARGN})
    if(src IN_LIST selected)
      list(APPEND kept "${src}")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# VELMOR_ONLY_NEEDED: the libraries build only the modules that the selected tests and the fuzz targets reach
# through their includes (a module's header brings in its source), so that a build made to run a few suites
# or fuzzers does not compile the whole tree. A function declared in one module's header and defined in
# another's source would show as an undefined symbol at link time. Executables other than tests and fuzz
# targets do not link in such a build, unless their sources are among VELMOR_NEEDED_ROOTS.
option(VELMOR_ONLY_NEEDED "Libraries build only what the selected tests and fuzz targets include" OFF)
set(VELMOR_NEEDED_ROOTS "" CACHE STRING
  "With VELMOR_ONLY_NEEDED, globs of further sources (relative to the source folder) whose includes are kept")
function(velmor_find_needed_sources)
  set(folders base platform edge-core edge-node desktop app)
  set(pending "")
  foreach(folder ${folders})
    if(VELMOR_TESTS)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*_test.cpp")
      velmor_selected_tests(found ${found})
      list(APPEND pending ${found})
    endif()
    if(VELMOR_FUZZ)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*_fuzz.cpp")
      list(APPEND pending ${found})
    endif()
  endforeach()
  foreach(glob ${VELMOR_NEEDED_ROOTS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${glob}")
    if(NOT found)
      message(FATAL_ERROR "VELMOR_NEEDED_ROOTS: ${glob} matches no file")
    endif()
    list(APPEND pending ${found})
  endforeach()
  set(seen "")
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${file}")
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" included "${line}")
      set(included "${PROJECT_SOURCE_DIR}/${included}")
      if(EXISTS "${included}" AND NOT included IN_LIST seen)
        list(APPEND pending "${included}")
        string(REGEX REPLACE "\\.(hpp|h)$" ".cpp" source "${included}")
        if(NOT source STREQUAL included AND EXISTS "${source}")
          list(APPEND pending "${source}")
        endif()
      endif()
    endforeach()
  endwhile()
  set_property(GLOBAL PROPERTY VELMOR_NEEDED_SOURCES ${seen})
endfunction()
if(VELMOR_ONLY_NEEDED)
  velmor_find_needed_sources()
endif()

# The test executables' own code (the *_test.cpp files, not the libraries they test) is compiled without
# optimisation in the Debug builds (ci, tsan): it is more than half of what those builds compile, -O0 compiles
# it in about 60 % of the time, and what the optimiser does to test bodies proves nothing about the product.
# The sanitizers instrument it all the same. The product's code keeps its build's own level: -O0 in ci as well
# (CMakePresets.json), where -O1 made the libraries' compile 40 % dearer (a fifth of the whole ci build), and
# AddressSanitizer and UBSan see every access of unoptimised code; -O1 under ThreadSanitizer, whose build
# keeps warnings as errors and with them most of the warnings that only an optimising compile gives (dangling
# pointers, use after free, reads of unset values); -O3 in the shipped build, whose tests cover what a stronger
# optimiser may take advantage of.
add_library(velmor_test_options INTERFACE)
target_compile_options(velmor_test_options INTERFACE $<$<CONFIG:Debug>:-O0>)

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
  if(VELMOR_ONLY_NEEDED)
    get_property(needed GLOBAL PROPERTY VELMOR_NEEDED_SOURCES)
    set(kept "")
    foreach(src ${sources})
      string(REGEX REPLACE "\\.cpp$" ".hpp" header "${src}")
      # A source without a header of its name (Asio's and Beast's compiled parts) is reached by no include.
      if(src IN_LIST needed OR NOT EXISTS "${header}")
        list(APPEND kept "${src}")
      endif()
    endforeach()
    set(sources ${kept})
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC velmor_options ${ARG_DEPS})
  velmor_precompile(${target} HEADERS ${ARG_PCH} WITH Boost::headers)
endfunction()

# VELMOR_TEST_BATCH: the test files of an executable are compiled that many to a translation unit. A test file
# costs little of its own beside what every one of them repeats: the precompiled header to load, the headers
# of the tree, and the templates of GoogleTest, the runtime and the JSON records that each instantiates and
# compiles again (under the sanitizers, each copy instrumented). The files are named relative to the source
# folder, so that a batch reads the same in every checkout and its object is found in the compiler cache from
# another clone. 1: each test file on its own, as an editor or a single failing file may want.
set(VELMOR_TEST_BATCH 8 CACHE STRING "Test files compiled together in one translation unit (1: each alone)")

# velmor_test_batches(<out> <target> <alone regex> <source>...): the batches that compile <source>... for
# <target>, generated in the build folder. No two test files of one folder share a batch: their helpers sit in
# the anonymous namespace of the folder's namespace, where two files may well give two helpers one name. The
# files are dealt out in turn, each to the next batch that has room and no file of its folder yet. The test
# files that match <alone regex> stay translation units of their own: those given compile definitions of
# their own, and those whose system headers define macros that would reach the files after them. The others
# are marked as headers, so that they stay listed in the target (an editor's view of it) without being
# compiled on their own.
function(velmor_test_batches out target alone)
  set(${out} "" PARENT_SCOPE)
  if(VELMOR_TEST_BATCH LESS 2)
    return()
  endif()
  set(sources ${ARGN})
  if(alone)
    list(FILTER sources EXCLUDE REGEX "${alone}")
  endif()
  list(SORT sources)
  list(LENGTH sources count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${count} + ${VELMOR_TEST_BATCH} - 1) / ${VELMOR_TEST_BATCH}")
  math(EXPR last "${batches} - 1")
  foreach(index RANGE ${last})
    set(batch_${index} "")
    set(folders_${index} "")
    set(size_${index} 0)
  endforeach()
  set(next 0)
  foreach(src ${sources})
    set_source_files_properties("${src}" PROPERTIES HEADER_FILE_ONLY ON)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
    get_filename_component(folder "${rel}" DIRECTORY)
    set(placed "")
    math(EXPR last "${batches} - 1")
    foreach(step RANGE ${last})
      math(EXPR index "(${next} + ${step}) % ${batches}")
      if(size_${index} LESS VELMOR_TEST_BATCH AND NOT folder IN_LIST folders_${index})
        set(placed ${index})
        break()
      endif()
    endforeach()
    if(placed STREQUAL "")
      # Every batch is full or holds a file of this folder: one more.
      set(placed ${batches})
      set(batch_${placed} "")
      set(folders_${placed} "")
      set(size_${placed} 0)
      math(EXPR batches "${batches} + 1")
    endif()
    string(APPEND batch_${placed} "#include \"${rel}\"\n")
    list(APPEND folders_${placed} "${folder}")
    math(EXPR size_${placed} "${size_${placed}} + 1")
    math(EXPR next "(${placed} + 1) % ${batches}")
  endforeach()
  set(units "")
  math(EXPR last "${batches} - 1")
  foreach(index RANGE ${last})
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${index}.cpp")
    set(text "// Generated by cmake/velmor.cmake: test files compiled as one translation unit.\n${batch_${index}}")
    # Written only when it changes, so that configuring again rebuilds nothing.
    set(old "")
    if(EXISTS "${file}")
      file(READ "${file}" old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${file}" "${text}")
    endif()
    list(APPEND units "${file}")
  endforeach()
  # GCC warns of a class whose member's type comes from an anonymous namespace of a file other than the one
  # compiled, as it would be in a header included by several; an included test file is compiled once only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# velmor_tests(<target> <folder> DEPS <target>... [EXCLUDE <regex>...] [ALONE <regex>])
# One test executable of every *_test.cpp below <folder>, each test registered with CTest; EXCLUDE leaves out
# the test sources that match (a sub-folder with a test executable of its own), ALONE compiles those that match
# outside the batches (VELMOR_TEST_BATCH).
function(velmor_tests target folder)
  if(NOT VELMOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ALONE" "PCH;DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  velmor_selected_tests(sources ${sources})
  if(NOT sources)
    return()
  endif()
  # A library that VELMOR_ONLY_NEEDED left without a module is one that none of these tests reaches: they
  # build without it. Elsewhere a missing library leaves its tests out.
  set(deps "")
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep})
      list(APPEND deps ${dep})
    elseif(NOT VELMOR_ONLY_NEEDED)
      return()
    endif()
  endforeach()
  velmor_test_batches(batches ${target} "${ARG_ALONE}" ${sources})
  add_executable(${target} ${batches} ${sources})
  velmor_executable(${target})
  target_link_libraries(${target} PRIVATE ${deps} $<TARGET_NAME_IF_EXISTS:test-support>
    GTest::gmock GTest::gtest_main velmor_test_options)
  # Every test includes GoogleTest, whose header costs about as much as a small test's own code, and may name
  # the checkout and the build folder (build_paths.hpp). The tests' objects carry no path of the checkout, so
  # that a clone at another path finds them in the compiler cache.
  velmor_precompile(${target} HEADERS ${ARG_PCH} <gtest/gtest.h> <tests/support/build_paths.hpp>
    WITH Boost::headers GTest::gtest velmor_test_options)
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
