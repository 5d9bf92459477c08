// Fuzzes outline and its rendering: the first byte picks the language, the rest is the source.
#include "file_outline/format.hpp"
#include "file_outline/outline.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 19> kPaths = {
    "f.rs", "f.py", "f.ts", "f.tsx", "f.js", "f.jsx", "f.go", "f.c", "f.cpp", "f.java",
    "f.rb", "f.sh", "f.ex", "f.erl", "f.cs", "f.scala", "f.swift", "f.php", "f.lua",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto path = kPaths[data[0] % kPaths.size()];
  const std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto entries = ow::file_outline::outline(path, source);
  if (entries) {
    // Names may be empty: error recovery inserts zero-width missing nodes.
    for (const auto& e : *entries) {
      if (e.start_line == 0 || e.end_line < e.start_line) __builtin_trap();
    }
    (void)ow::file_outline::format_outline_with_anchors(*entries, path, 0, {{1, "ZZZZ"}});
  }
  return 0;
}
