// Buffers as text for tests: built from lines, printed row by row with the style runs under
// each row, compared with a readable failure, and kept as golden snapshots in
// testdata/*.snap. UPDATE_SNAPSHOTS=1 rewrites snapshot files (never set it in CI); a missing
// snapshot fails the test instead of being written.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tui_kit/buffer.hpp"

namespace ow::tui::testing {

// Width of the widest line, one row per line, each written with the buffer's writers at
// column 0 in the default style.
Buffer with_lines(std::initializer_list<std::string_view> lines);

// The printed form, also the snapshot format:
//   area 0,0 12x3
//   "┌Title─────┐"
//     0..12 fg=DarkGray
//   ...
// Each row is quoted (\" \\ and control bytes escaped); a wide symbol is printed once, and the
// blanks under it are left out. Under a row, every run of cells whose colours, modifiers or
// skip flag differ from a default cell, as "first..end" columns and the fields that differ.
std::string to_snapshot(const Buffer& buffer);

::testing::AssertionResult assert_buffer_eq(const Buffer& actual, const Buffer& expected);

// Compares with the snapshot file, or rewrites it when UPDATE_SNAPSHOTS=1.
::testing::AssertionResult matches_snapshot(const Buffer& actual, const std::filesystem::path& snapshot_file);

}  // namespace ow::tui::testing
