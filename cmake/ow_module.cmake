# Test code (the *_test binaries and the *_testing support libraries) compiles at
# OW_TEST_OPTIMIZE in a RelWithDebInfo tree, while the libraries they test keep -O2, so the
# tests still run the product's own code as shipped. -Og takes a fifth off the CPU time and
# about 150 MiB off the peak of the heaviest test files (docs/HACKING.md, "Build health").
# The sanitizer and Release trees keep their flags.
set(OW_TEST_OPTIMIZE -Og CACHE STRING "Optimisation of test code in RelWithDebInfo trees (empty: as the libraries)")
set(ow_test_flags "")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND OW_SANITIZE STREQUAL "" AND NOT OW_TEST_OPTIMIZE STREQUAL "")
  # gcc 12 at -Og, as in the sanitizer trees, reports maybe-uninitialized inside
  # std::expected moves of initialised values (rt::JoinResult); the rest of -Werror holds.
  set(ow_test_flags ${OW_TEST_OPTIMIZE} -Wno-maybe-uninitialized)
endif()
# Test binaries link without their debug sections: two thirds of every test executable, about
# 8 GiB of a build tree, the margin by which a fresh machine's disk ran out. Assertions name
# their file and line without them, and symbols stay for backtraces; OW_TEST_DEBUG_INFO=ON keeps
# them for a debugger.
option(OW_TEST_DEBUG_INFO "Keep debug sections in test executables" OFF)
set(ow_test_link_flags "")
# The sanitizer trees keep them: their reports name files and lines only with them.
if(NOT OW_TEST_DEBUG_INFO AND OW_SANITIZE STREQUAL "")
  set(ow_test_link_flags -Wl,--strip-debug)
endif()
# ow_test_code(<target>...): compile these targets as test code.
function(ow_test_code)
  foreach(t IN LISTS ARGN)
    target_compile_options(${t} PRIVATE ${ow_test_flags})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${t} PRIVATE ${ow_test_link_flags})
    endif()
    # Read by toolchain.cmake: test code compiles without a section per function.
    set_property(TARGET ${t} PROPERTY OW_TEST_CODE ON)
  endforeach()
endfunction()

# Test files compile in batches: one unit #includes test files of a target, in path order. A
# test file costs little beside the headers every test of its module includes (a terminal test
# spends 10 of its 12 s on them), so eight test files build in about a third of the CPU time of
# eight units; but each file adds to the batch's peak memory and time. A batch therefore takes
# files while its estimate, its heaviest file's own peak and CPU seconds compiled alone
# (cmake/test_file_peaks.txt, each file with its batch's command, written by
# bench/test_file_peaks.sh) plus OW_UNITY_FILE_MIB and OW_UNITY_FILE_SECONDS for every further
# file, stays within OW_UNITY_MIB and OW_UNITY_SECONDS, and at most OW_UNITY_BATCH files. A file
# missing from the table counts as OW_UNITY_UNKNOWN_MIB and OW_UNITY_UNKNOWN_SECONDS. Names at
# file scope in a test file (anonymous namespaces included) must therefore be unique within its
# target, and a test file leaves no macro defined. The units include the files relative to src/
# (others relative to the checkout, which their target then adds to its include path), so they
# hash the same in every checkout (ccache). 1 compiles every file alone.
# Library files batch the same way in the trees that precompile headers (OW_UNITY_LIBS): a daemon
# file pays about 1.2 CPU-s to map the daemon's header before its own code, and 524 library files
# took 53.0 CPU-minutes one by one but 33.2 in 161 batches (docs/HACKING.md, "Build health"). So
# names at file scope in a library file must be unique within its target too, and a library file
# that undefines macros (the records files), has options of its own (a source property, set
# before its module) or is marked OW_UNITY_ALONE compiles alone. The sanitizer and Release trees
# compile every library file alone, as shipped, and so do the modules the sanitizer trees compile
# most of (below).
set(OW_UNITY_BATCH 8 CACHE STRING "Test files compiled as one unit at most (1: each alone)")
set(OW_UNITY_MIB 1200 CACHE STRING "Estimated peak memory a batch of test files stays within, MiB")
set(OW_UNITY_FILE_MIB 100 CACHE STRING "What each test file adds to a batch's peak beside its heaviest, MiB")
set(OW_UNITY_UNKNOWN_MIB 900 CACHE STRING "Peak counted for a test file not in cmake/test_file_peaks.txt, MiB")
set(OW_UNITY_SECONDS 22 CACHE STRING "Estimated CPU seconds a batch of test files stays within")
set(OW_UNITY_FILE_SECONDS 3 CACHE STRING "What each test file adds to a batch's CPU seconds beside its slowest")
set(OW_UNITY_UNKNOWN_SECONDS 10 CACHE STRING "CPU seconds counted for a test file not in cmake/test_file_peaks.txt")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test_file_peaks.txt ow_test_file_peak_lines REGEX "^[^#]")
foreach(line IN LISTS ow_test_file_peak_lines)
  if(line MATCHES "^([^ ]+) ([0-9]+) ([0-9]+)$")
    set("ow_test_file_mib_${CMAKE_MATCH_1}" ${CMAKE_MATCH_2})
    set("ow_test_file_s_${CMAKE_MATCH_1}" ${CMAKE_MATCH_3})
  endif()
endforeach()
# ow_unity_sources(<out> <target> [LIBRARY] <file>...): the sources to compile for these files.
# LIBRARY keeps alone a file with compile options or definitions of its own, one that undefines
# macros and one marked OW_UNITY_ALONE, and relaxes no warning but gcc's subobject-linkage one.
function(ow_unity_sources out target)
  set(library OFF)
  set(files ${ARGN})
  if(files AND ARGV2 STREQUAL "LIBRARY")
    set(library ON)
    list(REMOVE_AT files 0)
  endif()
  set(alone "")
  if(library)
    foreach(f IN LISTS files)
      get_source_file_property(options ${f} COMPILE_OPTIONS)
      get_source_file_property(definitions ${f} COMPILE_DEFINITIONS)
      get_source_file_property(own_unit ${f} OW_UNITY_ALONE)
      # A file that undefines a header's macros at its end leaves them undefined for the next.
      file(STRINGS ${f} undefines REGEX "^#undef " LIMIT_COUNT 1)
      if(options OR definitions OR undefines OR own_unit)
        list(APPEND alone ${f})
      endif()
    endforeach()
    if(alone)
      list(REMOVE_ITEM files ${alone})
    endif()
  endif()
  list(LENGTH files total)
  if(OW_UNITY_BATCH LESS 2 OR total LESS 2)
    set(${out} ${files} ${alone} PARENT_SCOPE)
    return()
  endif()
  set(batches "")
  set(batch "")
  set(count 0)
  set(heaviest 0)
  set(slowest 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH from_top ${PROJECT_SOURCE_DIR} ${f})
    set(mib ${OW_UNITY_UNKNOWN_MIB})
    set(seconds ${OW_UNITY_UNKNOWN_SECONDS})
    if(DEFINED "ow_test_file_mib_${from_top}")
      set(mib ${ow_test_file_mib_${from_top}})
      set(seconds ${ow_test_file_s_${from_top}})
    endif()
    set(top ${heaviest})
    if(mib GREATER top)
      set(top ${mib})
    endif()
    set(slow ${slowest})
    if(seconds GREATER slow)
      set(slow ${seconds})
    endif()
    math(EXPR estimate "${top} + ${count} * ${OW_UNITY_FILE_MIB}")
    math(EXPR estimate_s "${slow} + ${count} * ${OW_UNITY_FILE_SECONDS}")
    if(count GREATER 0 AND (count GREATER_EQUAL OW_UNITY_BATCH OR estimate GREATER OW_UNITY_MIB
                            OR estimate_s GREATER OW_UNITY_SECONDS))
      list(APPEND batches "${batch}")
      set(batch "")
      set(count 0)
      set(top ${mib})
      set(slow ${seconds})
    endif()
    if(f MATCHES "^${PROJECT_SOURCE_DIR}/src/")
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${f})
    else()
      set(rel ${from_top})
    endif()
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    set(heaviest ${top})
    set(slowest ${slow})
  endforeach()
  list(APPEND batches "${batch}")
  set(units "")
  set(index 0)
  foreach(body IN LISTS batches)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${body}" @ONLY)
    list(APPEND units ${unit})
    math(EXPR index "${index} + 1")
  endforeach()
  # A test's own types now sit in an included file, where gcc warns of every use of them from a
  # template in a header (coroutine frames): meant for headers, not for these. And with more
  # inlined into one unit gcc 12 reports maybe-uninitialized inside std::optional copies of
  # initialised values, as test code at -Og already does; the libraries keep both.
  if(library)
    set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS "-Wno-subobject-linkage")
  else()
    set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS "-Wno-subobject-linkage;-Wno-maybe-uninitialized")
  endif()
  # Listed for editors; compiled only through their units.
  set_source_files_properties(${files} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${units} ${files} ${alone} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/linked_sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/precompiled.cmake)
option(OW_UNITY_LIBS "Compile library files in batches too" ${OW_PRECOMPILE})

# ow_module(<name> [ASIO_FRAMES] [DEPS <module>...] [LIBS <target>...] [TEST_LIBS <target>...])
#
# Builds the current folder as the static library ow_<name> from every .cpp below it except
# *_test.cpp, and one test binary ow_<name>_test from the *_test.cpp files, run by ctest.
# A sub-folder with a CMakeLists.txt of its own is a separate module and is added here.
# DEPS names other modules (ow_ prefix added); LIBS are third-party targets. ASIO_FRAMES: the
# module's coroutines (or its tests') take large arguments by value, so its library and test
# binary turn off gcc's false report on them (OW_ASIO_FRAME_WARNING, cmake/toolchain.cmake).
function(ow_module name)
  cmake_parse_arguments(M "ASIO_FRAMES" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE sub_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(sub IN LISTS sub_lists)
    get_filename_component(sub_dir ${sub} DIRECTORY)
    list(FILTER all_srcs EXCLUDE REGEX "^${sub_dir}/")
  endforeach()
  set(lib_srcs ${all_srcs})
  list(FILTER lib_srcs EXCLUDE REGEX "_test\\.cpp$")
  if(lib_srcs)
    ow_linked_only(lib_srcs)
    if(NOT lib_srcs)
      # Options set on the library after this call need it to stay a compiled target.
      set(lib_srcs ${CMAKE_CURRENT_BINARY_DIR}/ow_${name}_unlinked.cpp)
      file(CONFIGURE OUTPUT ${lib_srcs} CONTENT "// No object of ow_${name} is linked into this tree's tests.\n")
    endif()
  endif()
  set(test_srcs ${all_srcs})
  list(FILTER test_srcs INCLUDE REGEX "_test\\.cpp$")

  set(deps "")
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps ow_${d})
  endforeach()

  # scripts/test's sanitizer trees compile only the library files build/ links, listed by object:
  # a batch would list all of its files. So the modules they compile most of keep theirs alone.
  if(lib_srcs AND OW_UNITY_LIBS AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES
     "/src/(base|core|config|rt|session_history|file_outline|hashline|proc|v4a|httpd)(/|$)")
    ow_unity_sources(lib_srcs ow_${name} LIBRARY ${lib_srcs})
  endif()
  if(lib_srcs)
    add_library(ow_${name} STATIC ${lib_srcs})
    target_include_directories(ow_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ow_${name} PUBLIC ${deps} ${M_LIBS})
  else()
    add_library(ow_${name} INTERFACE)
    target_include_directories(ow_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ow_${name} INTERFACE ${deps} ${M_LIBS})
  endif()
  if(lib_srcs)
    target_compile_options(ow_${name} PRIVATE ${OW_WARNINGS})
    set(test_code OFF)
    if(name MATCHES "_testing$")
      ow_test_code(ow_${name})
      set(test_code ON)
    endif()
    ow_precompiled(ow_${name} ${test_code})
  endif()

  set(heavy OFF)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/src/(daemon|cli)(/|$)")
    set(heavy ON)
  endif()
  if(lib_srcs)
    ow_pool_target(ow_${name} ${heavy})
  endif()

  if(OW_BUILD_TESTS AND test_srcs)
    ow_unity_sources(test_units ow_${name}_test ${test_srcs})
    add_executable(ow_${name}_test ${test_units})
    ow_pool_target(ow_${name}_test ${heavy})
    target_compile_options(ow_${name}_test PRIVATE ${OW_WARNINGS})
    ow_test_code(ow_${name}_test)
    ow_precompiled(ow_${name}_test ON)
    # Tests find outside suites in ../shared beside the checkout (base/test_peers.hpp).
    target_compile_definitions(ow_${name}_test PRIVATE OW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_link_libraries(ow_${name}_test PRIVATE ow_${name} ${M_TEST_LIBS} GTest::gmock_main)
    # NO_PRETTY_VALUES: a parameterised test is named by its index or its name generator, not
    # by its printed value, which can hold addresses and so change from run to run.
    gtest_discover_tests(ow_${name}_test NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()

  # Last, after every other option of the targets, so that their command lines stay as they were.
  if(M_ASIO_FRAMES)
    if(lib_srcs)
      target_compile_options(ow_${name} PRIVATE ${OW_ASIO_FRAME_WARNING})
    endif()
    if(TARGET ow_${name}_test)
      target_compile_options(ow_${name}_test PRIVATE ${OW_ASIO_FRAME_WARNING})
    endif()
  endif()

  foreach(sub IN LISTS sub_lists)
    get_filename_component(sub_dir ${sub} DIRECTORY)
    get_filename_component(parent ${sub_dir} DIRECTORY)
    if(parent STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      add_subdirectory(${sub_dir})
    endif()
  endforeach()
endfunction()

# ow_test_labels(<out> <label>...): a LABELS value for gtest_discover_tests that keeps all its
# labels. With DISCOVERY_MODE PRE_TEST the PROPERTIES pass through several list expansions
# (CMake 3.25), so a plain "a;b" arrives as two arguments and every label after the first is
# lost; the separator goes in escaped once for each expansion.
function(ow_test_labels out)
  list(JOIN ARGN "\\\\\\\\\\\\\\;" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()
