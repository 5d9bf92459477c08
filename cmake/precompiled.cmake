# Precompiled headers for the daemon's files. Nearly every one of them parses the same few hundred
# headers of records (messages, events, the configuration, history transactions, the turn runner)
# before its own code, most of its compile time: an agent-loop file spent 18 of its 26 s there.
# With these headers precompiled once, such a file compiles in two thirds of the time at the same
# peak memory, and a daemon file that needs none of them still compiles faster, at about 0.8 GiB
# instead of 0.4 (docs/HACKING.md, "Build health"). The whole build is bound by CPU, not memory.
# One header for the libraries (-O2) and one for test code (-Og, with gtest and gmock): gcc
# takes a precompiled header only with the flags it was built with, and -Winvalid-pch (with
# -Werror) turns a refused one into an error instead of a silent slow compile.
# Release and sanitizer trees compile without them, as shipped, so that a file that forgets an
# include of its own still fails to compile there.
set(ow_pch_default OFF)
if(OW_SANITIZE STREQUAL "" AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$" AND OW_ONLY_MODULES STREQUAL "")
  set(ow_pch_default ON)
endif()
option(OW_PRECOMPILE "Precompile the headers most daemon files include" ${ow_pch_default})

set(ow_pch_headers
  <algorithm> <chrono> <expected> <functional> <map> <memory> <optional> <string> <variant> <vector>
  "${PROJECT_SOURCE_DIR}/src/core/message/message.hpp"
  "${PROJECT_SOURCE_DIR}/src/config/effective_config.hpp"
  "${PROJECT_SOURCE_DIR}/src/core/event/daemon_event.hpp"
  "${PROJECT_SOURCE_DIR}/src/daemon/history/history_tx.hpp"
  "${PROJECT_SOURCE_DIR}/src/daemon/turn_runner/turn_runner.hpp"
  "${PROJECT_SOURCE_DIR}/src/rt/task.hpp")

# ow_pch_donor(<target> <headers>...): a target of one empty file that builds the header, with
# the usage requirements of the modules the headers belong to. It names them only through their
# properties: linking them would make every module that reuses the header depend on itself.
# gcc refuses the header in a file that lacks a macro defined when it was built, so the header
# is built without the definitions of libraries none of its headers reads and some daemon
# modules do not link (toml++, Boost.URL); a file may define more than the header saw.
function(ow_pch_donor target)
  set(empty ${CMAKE_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// Builds the precompiled header of ${target}.\n")
  add_library(${target} OBJECT ${empty})
  foreach(from IN ITEMS ow_daemon_turn_runner ow_daemon_history)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${from},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
      "$<FILTER:$<TARGET_PROPERTY:${from},INTERFACE_COMPILE_DEFINITIONS>,EXCLUDE,^(TOML|BOOST_URL)_>")
    # pkg-config's targets pass theirs as options.
    target_compile_options(${target} PRIVATE
      "$<FILTER:$<TARGET_PROPERTY:${from},INTERFACE_COMPILE_OPTIONS>,EXCLUDE,^-D(TOML|BOOST_URL)_>")
  endforeach()
  target_compile_options(${target} PRIVATE ${OW_WARNINGS})
  target_precompile_headers(${target} PRIVATE ${ARGN})
  ow_pool_target(${target} ON)
endfunction()

if(OW_PRECOMPILE)
  ow_pch_donor(ow_daemon_pch ${ow_pch_headers})
  if(OW_BUILD_TESTS)
    ow_pch_donor(ow_daemon_test_pch ${ow_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
    foreach(from IN ITEMS GTest::gmock GTest::gtest)
      target_include_directories(ow_daemon_test_pch PRIVATE $<TARGET_PROPERTY:${from},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(ow_daemon_test_pch PRIVATE $<TARGET_PROPERTY:${from},INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(ow_daemon_test_pch PRIVATE $<TARGET_PROPERTY:${from},INTERFACE_COMPILE_OPTIONS>)
    endforeach()
    ow_test_code(ow_daemon_test_pch)
  endif()
endif()

# ow_precompiled(<target> <test code>): the daemon's precompiled header for this target's files.
function(ow_precompiled target test_code)
  if(NOT OW_PRECOMPILE OR NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/src/daemon(/|$)")
    return()
  endif()
  if(test_code)
    target_precompile_headers(${target} REUSE_FROM ow_daemon_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM ow_daemon_pch)
  endif()
endfunction()
