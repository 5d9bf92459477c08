# Precompiled headers for the daemon's files (and exec's, which runs the daemon's turn in-process)
# and the terminal interface's. Nearly every daemon file parses the same few hundred headers of
# records (messages, events, the configuration, history transactions, the turn runner) before
# its own code, most of its compile time: an
# agent-loop file spent 18 of its 26 s there. With these headers precompiled once, such a file
# compiles in two thirds of the time at the same peak memory, and a daemon file that needs none of
# them still compiles faster, at about 0.8 GiB instead of 0.4 (docs/HACKING.md, "Build health").
# The whole build is bound by CPU, not memory: the gate runs 16 compiles at once.
# One header for the libraries (-O2) and one for test code (-Og, with gtest; gmock, which a
# dozen test files include, cost the terminal's header 5 of its 26 s): gcc
# takes a precompiled header only with the flags it was built with, and -Winvalid-pch (with
# -Werror) turns a refused one into an error instead of a silent slow compile.
# Release and sanitizer trees compile without them, as shipped, so that a file that forgets an
# include of its own still fails to compile there.
set(ow_pch_default OFF)
if(OW_SANITIZE STREQUAL "" AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$" AND OW_ONLY_MODULES STREQUAL "")
  set(ow_pch_default ON)
endif()
option(OW_PRECOMPILE "Precompile the headers most daemon and terminal files include" ${ow_pch_default})

# The daemon's set, and the terminal interface's (its state, the toolkit's widgets and buffers):
# a terminal file such as render_loop.cpp compiles in a quarter of the time with its own.
set(ow_pch_std <algorithm> <chrono> <expected> <functional> <map> <memory> <optional> <string> <variant>
  <vector>)
set(ow_pch_daemon_headers ${ow_pch_std}
  "${PROJECT_SOURCE_DIR}/src/core/message/message.hpp"
  "${PROJECT_SOURCE_DIR}/src/config/effective_config.hpp"
  "${PROJECT_SOURCE_DIR}/src/core/event/daemon_event.hpp"
  "${PROJECT_SOURCE_DIR}/src/daemon/history/history_tx.hpp"
  "${PROJECT_SOURCE_DIR}/src/daemon/turn_runner/turn_runner.hpp"
  "${PROJECT_SOURCE_DIR}/src/rt/task.hpp")
set(ow_pch_daemon_from ow_daemon_turn_runner ow_daemon_history)
set(ow_pch_tui_headers ${ow_pch_std}
  "${PROJECT_SOURCE_DIR}/src/cli/tui/state/app_state.hpp"
  "${PROJECT_SOURCE_DIR}/src/tui_kit/widgets/text_area.hpp"
  "${PROJECT_SOURCE_DIR}/src/tui_kit/buffer.hpp"
  "${PROJECT_SOURCE_DIR}/src/rt/task.hpp")
set(ow_pch_tui_from ow_cli_tui_state)

# ow_pch_donor(<target> <from> <headers>): a target of one empty file that builds the header,
# with the usage requirements of the modules <from> the headers belong to. It names them only
# through their properties: linking them would make every module that reuses the header depend
# on itself. gcc refuses the header in a file that lacks a macro defined when it was built, so
# the header is built without the definitions of libraries none of its headers reads and some
# modules do not link (toml++, Boost.URL); a file may define more than the header saw.
function(ow_pch_donor target from headers)
  set(empty ${CMAKE_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// Builds the precompiled header of ${target}.\n")
  add_library(${target} OBJECT ${empty})
  foreach(t IN LISTS from)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
      "$<FILTER:$<TARGET_PROPERTY:${t},INTERFACE_COMPILE_DEFINITIONS>,EXCLUDE,^(TOML|BOOST_URL)_>")
    # pkg-config's and imported targets pass theirs as options.
    target_compile_options(${target} PRIVATE
      "$<FILTER:$<TARGET_PROPERTY:${t},INTERFACE_COMPILE_OPTIONS>,EXCLUDE,^-D(TOML|BOOST_URL)_>")
  endforeach()
  target_compile_options(${target} PRIVATE ${OW_WARNINGS})
  target_precompile_headers(${target} PRIVATE ${headers})
  set(ow_launcher ${ow_pch_launcher})
  ow_pool_target(${target} ON)
  if(NOT OW_MEM_GATE AND ow_pch_launcher)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${ow_pch_launcher})
  endif()
endfunction()

if(OW_PRECOMPILE)
  foreach(set IN ITEMS daemon tui)
    ow_pch_donor(ow_${set}_pch "${ow_pch_${set}_from}" "${ow_pch_${set}_headers}")
    if(TARGET GTest::gmock)
      ow_pch_donor(ow_${set}_test_pch "${ow_pch_${set}_from};GTest::gmock;GTest::gtest"
                   "${ow_pch_${set}_headers};<gtest/gtest.h>")
      ow_test_code(ow_${set}_test_pch)
    endif()
  endforeach()
endif()

# ow_precompiled(<target> <test code> [<set>]): the precompiled header of this target's folder
# (or the set named), if any.
function(ow_precompiled target test_code)
  if(NOT OW_PRECOMPILE)
    return()
  elseif(ARGC GREATER 2)
    set(set ${ARGV2})
  elseif(CMAKE_CURRENT_SOURCE_DIR MATCHES "/src/(daemon|cli/exec)(/|$)")
    set(set daemon)
  elseif(CMAKE_CURRENT_SOURCE_DIR MATCHES "/src/cli/tui(/|$)")
    set(set tui)
  else()
    return()
  endif()
  if(test_code)
    set(donor ow_${set}_test_pch)
  else()
    set(donor ow_${set}_pch)
  endif()
  if(TARGET ${donor})
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
