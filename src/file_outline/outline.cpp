#include "file_outline/outline.hpp"

#include "base/utf8.hpp"
#include "file_outline/language.hpp"

#include <re2/re2.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace ow::file_outline {
namespace {

std::string_view node_text(TSNode node, std::string_view source) {
  const auto start = ts_node_start_byte(node);
  const auto end = ts_node_end_byte(node);
  if (end > source.size() || start > end) return {};
  return source.substr(start, end - start);
}

// The C API leaves text predicates to the caller: "#match?" and "#eq?" are evaluated here.
struct Predicate {
  std::uint32_t capture = 0;
  std::unique_ptr<RE2> regex;  // "#match?"; otherwise "#eq?" with `text`
  std::string text;
};

class CompiledQuery {
 public:
  // Null when the query or one of its predicates does not compile.
  static std::unique_ptr<CompiledQuery> compile(const LanguageQuery& language) {
    std::uint32_t error_offset = 0;
    TSQueryError error = TSQueryErrorNone;
    TSQuery* query = ts_query_new(language.grammar, language.query.data(),
                                  static_cast<std::uint32_t>(language.query.size()), &error_offset, &error);
    if (query == nullptr) return nullptr;
    std::unique_ptr<CompiledQuery> compiled(new CompiledQuery(query));
    compiled->read_captures(language);
    if (!compiled->read_predicates()) return nullptr;
    return compiled;
  }

  ~CompiledQuery() { ts_query_delete(query_); }
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;

  const TSQuery* query() const { return query_; }

  enum class Role { other, name, def };
  struct Capture {
    Role role = Role::other;
    std::string_view kind;  // for name captures: the label of the name's prefix
  };
  const Capture& capture(std::uint32_t index) const { return captures_[index]; }

  bool accepts(const TSQueryMatch& match, std::string_view source) const {
    for (const auto& predicate : predicates_[match.pattern_index]) {
      for (std::uint16_t i = 0; i < match.capture_count; ++i) {
        const auto& c = match.captures[i];
        if (c.index != predicate.capture) continue;
        if (!holds(predicate, node_text(c.node, source))) return false;
      }
    }
    return true;
  }

 private:
  explicit CompiledQuery(TSQuery* query) : query_(query) {}

  void read_captures(const LanguageQuery& language) {
    const auto count = ts_query_capture_count(query_);
    captures_.resize(count);
    for (std::uint32_t id = 0; id < count; ++id) {
      std::uint32_t length = 0;
      const char* text = ts_query_capture_name_for_id(query_, id, &length);
      const std::string_view name(text, length);
      if (name.ends_with(".name")) {
        captures_[id] = {Role::name, kind_label(language, name.substr(0, name.size() - 5))};
      } else if (name.ends_with(".def")) {
        captures_[id] = {Role::def, {}};
      }
    }
  }

  std::string_view string_value(std::uint32_t id) const {
    std::uint32_t length = 0;
    const char* text = ts_query_string_value_for_id(query_, id, &length);
    return {text, length};
  }

  bool read_predicates() {
    const auto patterns = ts_query_pattern_count(query_);
    predicates_.resize(patterns);
    for (std::uint32_t p = 0; p < patterns; ++p) {
      std::uint32_t count = 0;
      const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(query_, p, &count);
      for (std::uint32_t begin = 0; begin < count;) {
        std::uint32_t end = begin;
        while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
        auto predicate = read_predicate(std::span(steps + begin, end - begin));
        if (!predicate) return false;
        predicates_[p].push_back(std::move(*predicate));
        begin = end + 1;
      }
    }
    return true;
  }

  // "(#match? @capture "regex")" and "(#eq? @capture "text")"; any other predicate fails the
  // query rather than being ignored, which would list every candidate node.
  std::optional<Predicate> read_predicate(std::span<const TSQueryPredicateStep> steps) const {
    if (steps.size() != 3 || steps[0].type != TSQueryPredicateStepTypeString ||
        steps[1].type != TSQueryPredicateStepTypeCapture || steps[2].type != TSQueryPredicateStepTypeString) {
      return std::nullopt;
    }
    const auto name = string_value(steps[0].value_id);
    const auto argument = string_value(steps[2].value_id);
    Predicate predicate;
    predicate.capture = steps[1].value_id;
    if (name == "match?") {
      predicate.regex = std::make_unique<RE2>(re2::StringPiece(argument.data(), argument.size()), RE2::Quiet);
      if (!predicate.regex->ok()) return std::nullopt;
      return predicate;
    }
    if (name == "eq?") {
      predicate.text = argument;
      return predicate;
    }
    return std::nullopt;
  }

  static bool holds(const Predicate& predicate, std::string_view text) {
    if (predicate.regex) return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *predicate.regex);
    return text == predicate.text;
  }

  TSQuery* query_;
  std::vector<Capture> captures_;
  std::vector<std::vector<Predicate>> predicates_;  // by pattern index
};

// Compiled on first use and kept for the life of the process; a query that fails stays failed.
// TSQuery is read-only once built, so calls on any thread share it, each with its own cursor.
const CompiledQuery* cached_query(OutlineLanguage language, const LanguageQuery& spec) {
  constexpr std::size_t kLanguages = std::to_underlying(OutlineLanguage::lua) + 1;
  static std::array<std::once_flag, kLanguages> once;
  static std::array<const CompiledQuery*, kLanguages> queries{};
  const auto index = std::to_underlying(language);
  std::call_once(once[index], [&] { queries[index] = CompiledQuery::compile(spec).release(); });
  return queries[index];
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct CursorDeleter {
  void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};

// The entries of every accepted match, in the order the query engine delivers them.
void collect(const CompiledQuery& query, TSNode root, std::string_view source,
             std::vector<OutlineEntry>& entries, std::vector<ByteRange>& ranges) {
  std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
  ts_query_cursor_exec(cursor.get(), query.query(), root);
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    if (!query.accepts(match, source)) continue;
    OutlineEntry entry;
    ByteRange range;
    bool named = false;
    bool located = false;
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const auto& c = match.captures[i];
      const auto& capture = query.capture(c.index);
      if (capture.role == CompiledQuery::Role::name) {
        const auto text = node_text(c.node, source);
        entry.name = base::is_valid_utf8(text) ? std::string(text) : std::string("?");
        if (!named) entry.kind = capture.kind;
        named = true;
      } else if (capture.role == CompiledQuery::Role::def) {
        entry.start_line = ts_node_start_point(c.node).row + std::size_t{1};
        entry.end_line = ts_node_end_point(c.node).row + std::size_t{1};
        range = {ts_node_start_byte(c.node), ts_node_end_byte(c.node)};
        located = true;
      }
    }
    if (!named || !located) continue;
    entries.push_back(std::move(entry));
    ranges.push_back(range);
  }
}

// Python lists a decorated definition both whole and as its inner definition: an entry is
// dropped when a kept entry of the same name covers its lines, and a kept entry that the new
// one covers is dropped first. Input sorted by start line, then end line.
std::vector<OutlineEntry> drop_covered_python_duplicates(std::vector<OutlineEntry> sorted) {
  struct Kept {
    std::size_t index;
    std::size_t start_line;
    std::size_t max_end_line;  // over this and the earlier kept entries of the name
  };
  std::vector<bool> keep(sorted.size(), false);
  std::unordered_map<std::string_view, std::vector<Kept>> kept_by_name;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& entry = sorted[i];
    auto& kept = kept_by_name[entry.name];
    // Every kept entry starts at or before this one, so covering only needs the end.
    if (!kept.empty() && kept.back().max_end_line >= entry.end_line) continue;
    // A kept entry inside this one's lines must start on its start line: those are last.
    while (!kept.empty() && kept.back().start_line >= entry.start_line) {
      keep[kept.back().index] = false;
      kept.pop_back();
    }
    kept.push_back({i, entry.start_line, kept.empty() ? entry.end_line : std::max(kept.back().max_end_line, entry.end_line)});
    keep[i] = true;
  }
  std::vector<OutlineEntry> result;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (keep[i]) result.push_back(std::move(sorted[i]));
  }
  return result;
}

}  // namespace

std::vector<std::size_t> enclosing_counts(std::span<const ByteRange> ranges) {
  std::vector<std::size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (ranges[a].start != ranges[b].start) return ranges[a].start < ranges[b].start;
    return ranges[a].end > ranges[b].end;
  });
  std::vector<std::size_t> counts(ranges.size());
  // The open ranges that contain the current one, outermost first: up the stack starts rise
  // and ends fall, so the strict enclosers on each side are a bottom part of it.
  std::vector<ByteRange> stack;
  for (const auto index : order) {
    const auto range = ranges[index];
    while (!stack.empty() && stack.back().end <= range.start) stack.pop_back();
    const auto starts_before = std::partition_point(stack.begin(), stack.end(),
                                                    [&](const ByteRange& r) { return r.start < range.start; });
    const auto ends_after = std::partition_point(stack.begin(), stack.end(),
                                                 [&](const ByteRange& r) { return r.end > range.end; });
    counts[index] = static_cast<std::size_t>(std::min(starts_before, ends_after) - stack.begin());
    stack.push_back(range);
  }
  return counts;
}

std::optional<std::vector<OutlineEntry>> outline(std::string_view path, std::string_view source) {
  return outline(path, source, QueryCompilation::cached);
}

std::optional<std::vector<OutlineEntry>> outline(std::string_view path, std::string_view source,
                                                 QueryCompilation compilation) {
  const auto language = detect_language(path);
  if (!language) return std::nullopt;
  const auto& spec = language_query(*language);
  if (spec.grammar == nullptr) return std::nullopt;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), spec.grammar)) return std::nullopt;

  std::vector<OutlineEntry> entries;
  // Tree-sitter offsets are 32-bit; callers bound the input far below that.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return entries;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
  if (!tree) return entries;

  std::unique_ptr<CompiledQuery> fresh;
  const CompiledQuery* query = nullptr;
  if (compilation == QueryCompilation::cached) {
    query = cached_query(*language, spec);
  } else {
    fresh = CompiledQuery::compile(spec);
    query = fresh.get();
  }
  if (query == nullptr) return entries;

  std::vector<ByteRange> ranges;
  collect(*query, ts_tree_root_node(tree.get()), source, entries, ranges);
  const auto depths = enclosing_counts(ranges);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].depth = depths[i];
  std::stable_sort(entries.begin(), entries.end(), [](const OutlineEntry& a, const OutlineEntry& b) {
    return std::pair(a.start_line, a.end_line) < std::pair(b.start_line, b.end_line);
  });
  if (*language == OutlineLanguage::python) return drop_covered_python_duplicates(std::move(entries));
  return entries;
}

}  // namespace ow::file_outline
