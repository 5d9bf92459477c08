// File outlines: the definitions of a source file (functions, types, modules...) that its
// language's fixed tree-sitter query finds, with their line ranges and nesting depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::file_outline {

struct OutlineEntry {
  std::string name;            // source text of the name node; "?" when not valid UTF-8
  std::string_view kind;       // static label of the language's kind, or "?"
  std::size_t start_line = 0;  // 1-based line of the first character
  std::size_t end_line = 0;    // 1-based line of the last character
  std::size_t depth = 0;       // other entries whose node strictly encloses this one
  friend bool operator==(const OutlineEntry&, const OutlineEntry&) = default;
};

// None when the path's language is unknown or has no grammar; an empty list when the source
// does not parse or the query does not compile. Entries come by start line, then end line.
// The source is untrusted: it goes into generated parsers and hand-written scanners.
std::optional<std::vector<OutlineEntry>> outline(std::string_view path, std::string_view source);

// Each language's query is compiled once and shared (cached); `fresh` compiles it on every call.
// Both give the same entries; the choice exists to measure the cache.
enum class QueryCompilation { cached, fresh };
std::optional<std::vector<OutlineEntry>> outline(std::string_view path, std::string_view source,
                                                 QueryCompilation compilation);

struct ByteRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// For each range, how many of the others strictly enclose it (start before its start and end
// after its end). The ranges must be nested or disjoint, as syntax-tree nodes are.
std::vector<std::size_t> enclosing_counts(std::span<const ByteRange> ranges);

}  // namespace ow::file_outline
