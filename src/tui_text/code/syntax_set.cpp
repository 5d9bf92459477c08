#include "tui_text/code/syntax_set.hpp"

#include <re2/re2.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <memory>
#include <span>
#include <utility>

#include "base/ascii.hpp"
#include "file_outline/language.hpp"
#include "tui_text/code/query_files.hpp"

namespace ow::tui_text {

namespace {

using file_outline::OutlineLanguage;
using tui_theme::ThemeToken;

constexpr std::array<std::string_view, kScopeCount> kScopeNames{
    "",       "keyword", "keyword.operator", "entity.name.function", "entity.name.type", "constant.numeric",
    "constant.language", "constant.character", "string", "comment", "punctuation",
};

// The atom of a dotted name at `index`, or "".
std::string_view atom(std::string_view name, std::size_t index) noexcept {
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return {};
    name.remove_prefix(dot + 1);
  }
  return name.substr(0, name.find('.'));
}

// ---- the syntaxes and their queries ----

struct ManifestEntry {
  std::string_view name;
  OutlineLanguage language;
  // In order: a later pattern wins over an earlier one, so a base query comes first.
  std::array<std::string_view, 3> queries;
};

constexpr std::array<ManifestEntry, 17> kManifest{{
    {"rust", OutlineLanguage::rust, {"rust"}},
    {"python", OutlineLanguage::python, {"python"}},
    {"javascript", OutlineLanguage::javascript, {"javascript", "javascript-jsx"}},
    {"typescript", OutlineLanguage::typescript, {"javascript", "typescript"}},
    {"tsx", OutlineLanguage::tsx, {"javascript", "javascript-jsx", "typescript"}},
    {"go", OutlineLanguage::go, {"go"}},
    {"c", OutlineLanguage::c, {"c"}},
    {"cpp", OutlineLanguage::cpp, {"c", "cpp"}},
    {"java", OutlineLanguage::java, {"java"}},
    {"ruby", OutlineLanguage::ruby, {"ruby"}},
    {"bash", OutlineLanguage::bash, {"bash"}},
    {"elixir", OutlineLanguage::elixir, {"elixir"}},
    {"c-sharp", OutlineLanguage::c_sharp, {"c-sharp"}},
    {"scala", OutlineLanguage::scala, {"scala"}},
    {"swift", OutlineLanguage::swift, {"swift"}},
    {"php", OutlineLanguage::php, {"php"}},
    {"lua", OutlineLanguage::lua, {"lua"}},
}};

// Names and aliases beside the file extensions, matched ASCII case-insensitively.
constexpr std::array<std::pair<std::string_view, OutlineLanguage>, 39> kNames{{
    {"rust", OutlineLanguage::rust},         {"rs", OutlineLanguage::rust},
    {"python", OutlineLanguage::python},     {"python3", OutlineLanguage::python},
    {"py", OutlineLanguage::python},         {"javascript", OutlineLanguage::javascript},
    {"js", OutlineLanguage::javascript},     {"node", OutlineLanguage::javascript},
    {"jsx", OutlineLanguage::jsx},           {"typescript", OutlineLanguage::typescript},
    {"ts", OutlineLanguage::typescript},     {"tsx", OutlineLanguage::tsx},
    {"go", OutlineLanguage::go},             {"golang", OutlineLanguage::go},
    {"c", OutlineLanguage::c},               {"h", OutlineLanguage::c},
    {"cpp", OutlineLanguage::cpp},           {"c++", OutlineLanguage::cpp},
    {"cxx", OutlineLanguage::cpp},           {"hpp", OutlineLanguage::cpp},
    {"java", OutlineLanguage::java},         {"ruby", OutlineLanguage::ruby},
    {"rb", OutlineLanguage::ruby},           {"bash", OutlineLanguage::bash},
    {"sh", OutlineLanguage::bash},           {"shell", OutlineLanguage::bash},
    {"zsh", OutlineLanguage::bash},          {"elixir", OutlineLanguage::elixir},
    {"erlang", OutlineLanguage::erlang},     {"csharp", OutlineLanguage::c_sharp},
    {"c#", OutlineLanguage::c_sharp},        {"cs", OutlineLanguage::c_sharp},
    {"scala", OutlineLanguage::scala},       {"swift", OutlineLanguage::swift},
    {"php", OutlineLanguage::php},           {"lua", OutlineLanguage::lua},
    {"ex", OutlineLanguage::elixir},         {"exs", OutlineLanguage::elixir},
    {"shellscript", OutlineLanguage::bash},
}};

enum class PredicateKind : std::uint8_t { eq, not_eq_, match, not_match, any_of, not_any_of };

struct Predicate {
  PredicateKind kind = PredicateKind::eq;
  std::uint32_t capture = 0;
  std::optional<std::uint32_t> other_capture;  // #eq? between two captures
  std::vector<std::string> values;             // the string of #eq?, the set of #any-of?
  std::shared_ptr<const RE2> regex;
};

struct QueryDeleter {
  void operator()(TSQuery* query) const noexcept { ts_query_delete(query); }
};

}  // namespace

struct HighlightSyntax {
  std::string name;
  OutlineLanguage language = OutlineLanguage::rust;
  const TSLanguage* grammar = nullptr;
  std::unique_ptr<TSQuery, QueryDeleter> query;
  std::vector<std::optional<ScopeId>> capture_scopes;  // per capture id
  std::vector<std::vector<Predicate>> predicates;      // per pattern
  std::string error;
  std::vector<std::string> skipped_predicates;
};

namespace {

std::string_view query_text(std::string_view name) {
  for (const EmbeddedFile& file : highlight_query_files()) {
    if (file.path == name) return file.text;
  }
  return {};
}

void note_skipped(HighlightSyntax& syntax, std::string name) {
  if (std::find(syntax.skipped_predicates.begin(), syntax.skipped_predicates.end(), name) ==
      syntax.skipped_predicates.end()) {
    syntax.skipped_predicates.push_back(std::move(name));
  }
}

// One predicate's steps (name first, no Done) into a Predicate, or nothing when it is not one
// we evaluate: such a predicate leaves its pattern unfiltered.
std::optional<Predicate> read_predicate(HighlightSyntax& syntax, const TSQuery* query,
                                        std::span<const TSQueryPredicateStep> steps) {
  const auto string_of = [&](const TSQueryPredicateStep& step) {
    std::uint32_t length = 0;
    const char* s = ts_query_string_value_for_id(query, step.value_id, &length);
    return std::string(s, length);
  };
  if (steps.empty() || steps[0].type != TSQueryPredicateStepTypeString) return std::nullopt;
  const std::string name = string_of(steps[0]);
  const std::span<const TSQueryPredicateStep> args = steps.subspan(1);
  const bool capture_first = !args.empty() && args[0].type == TSQueryPredicateStepTypeCapture;

  Predicate p;
  if (capture_first) p.capture = args[0].value_id;
  if ((name == "eq?" || name == "not-eq?") && capture_first && args.size() == 2) {
    p.kind = name == "eq?" ? PredicateKind::eq : PredicateKind::not_eq_;
    if (args[1].type == TSQueryPredicateStepTypeCapture) {
      p.other_capture = args[1].value_id;
    } else {
      p.values.push_back(string_of(args[1]));
    }
    return p;
  }
  if ((name == "match?" || name == "not-match?") && capture_first && args.size() == 2 &&
      args[1].type == TSQueryPredicateStepTypeString) {
    p.kind = name == "match?" ? PredicateKind::match : PredicateKind::not_match;
    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_shared<const RE2>(string_of(args[1]), options);
    if (!regex->ok()) {
      note_skipped(syntax, name + " (pattern RE2 cannot compile)");
      return std::nullopt;
    }
    p.regex = std::move(regex);
    return p;
  }
  if ((name == "any-of?" || name == "not-any-of?") && capture_first) {
    p.kind = name == "any-of?" ? PredicateKind::any_of : PredicateKind::not_any_of;
    for (const TSQueryPredicateStep& step : args.subspan(1)) {
      if (step.type != TSQueryPredicateStepTypeString) return std::nullopt;
      p.values.push_back(string_of(step));
    }
    return p;
  }
  // Highlighting keeps no locals, so no node is a local and `#is-not? local` holds for every
  // capture: no filter at all, and nothing skipped.
  if (name == "is-not?" && args.size() == 1 && args[0].type == TSQueryPredicateStepTypeString &&
      string_of(args[0]) == "local") {
    return std::nullopt;
  }
  note_skipped(syntax, name);
  return std::nullopt;
}

void compile(HighlightSyntax& syntax, const ManifestEntry& entry) {
  syntax.name = std::string(entry.name);
  syntax.language = entry.language;
  syntax.grammar = file_outline::language_query(entry.language).grammar;
  if (!syntax.grammar) {
    syntax.error = "no grammar is built in";
    return;
  }
  std::string source;
  for (const std::string_view name : entry.queries) {
    if (name.empty()) continue;
    const std::string_view text = query_text(name);
    if (text.empty()) {
      syntax.error = "no embedded query " + std::string(name);
      return;
    }
    source.append(text);
    source.push_back('\n');
  }
  std::uint32_t error_offset = 0;
  TSQueryError error_type = TSQueryErrorNone;
  TSQuery* query = ts_query_new(syntax.grammar, source.data(), static_cast<std::uint32_t>(source.size()),
                                &error_offset, &error_type);
  if (!query) {
    const std::size_t line = static_cast<std::size_t>(std::count(source.begin(), source.begin() + error_offset, '\n')) + 1;
    syntax.error = "query error " + std::to_string(static_cast<int>(error_type)) + " at line " + std::to_string(line);
    return;
  }
  syntax.query.reset(query);

  const std::uint32_t captures = ts_query_capture_count(query);
  for (std::uint32_t id = 0; id < captures; ++id) {
    std::uint32_t length = 0;
    const char* name = ts_query_capture_name_for_id(query, id, &length);
    syntax.capture_scopes.push_back(capture_scope(std::string_view(name, length)));
  }
  const std::uint32_t patterns = ts_query_pattern_count(query);
  syntax.predicates.resize(patterns);
  for (std::uint32_t pattern = 0; pattern < patterns; ++pattern) {
    std::uint32_t count = 0;
    const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(query, pattern, &count);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (steps[i].type != TSQueryPredicateStepTypeDone) continue;
      if (auto p = read_predicate(syntax, query, std::span(steps + begin, i - begin))) {
        syntax.predicates[pattern].push_back(std::move(*p));
      }
      begin = i + 1;
    }
  }
}

std::size_t query_size(const ManifestEntry& entry) {
  std::size_t size = 0;
  for (const std::string_view name : entry.queries) size += name.empty() ? 0 : query_text(name).size();
  return size;
}

// Each syntax is compiled once, on first need, under a one-time guard of its own, and is
// read-only afterwards; so a first render pays only for its own language.
class SyntaxSet {
 public:
  const HighlightSyntax& at(std::size_t index) {
    std::call_once(once_[index], [&] { compile(syntaxes_[index], kManifest[index]); });
    return syntaxes_[index];
  }

  const HighlightSyntax* for_language(OutlineLanguage language) {
    if (language == OutlineLanguage::jsx) language = OutlineLanguage::javascript;
    for (std::size_t i = 0; i < kManifest.size(); ++i) {
      if (kManifest[i].language != language) continue;
      const HighlightSyntax& syntax = at(i);
      return syntax.query ? &syntax : nullptr;
    }
    return nullptr;
  }

  // Compiles all of them on up to 8 threads, the largest queries first: the slowest grammar
  // alone takes most of the time, so fewer threads leave the others queued behind it.
  void compile_all() {
    std::array<std::size_t, kManifest.size()> order;
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return query_size(kManifest[a]) > query_size(kManifest[b]); });
    std::atomic<std::size_t> next{0};
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < order.size(); i = next++) (void)at(order[i]);
      });
    }
    for (std::size_t i = next++; i < order.size(); i = next++) (void)at(order[i]);
  }

 private:
  std::array<HighlightSyntax, kManifest.size()> syntaxes_;
  std::array<std::once_flag, kManifest.size()> once_;
};

SyntaxSet& syntax_set() {
  static SyntaxSet set;
  return set;
}

// A parser and a query cursor per thread, so that any thread may render.
struct ThreadTools {
  TSParser* parser = ts_parser_new();
  TSQueryCursor* cursor = ts_query_cursor_new();
  ThreadTools() = default;
  ThreadTools(const ThreadTools&) = delete;
  ThreadTools& operator=(const ThreadTools&) = delete;
  ~ThreadTools() {
    ts_query_cursor_delete(cursor);
    ts_parser_delete(parser);
  }
};

ThreadTools& thread_tools() {
  thread_local ThreadTools tools;
  return tools;
}

std::string_view node_text(TSNode node, std::string_view text) noexcept {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (start >= text.size() || end <= start) return {};
  return text.substr(start, std::min<std::size_t>(end, text.size()) - start);
}

bool holds(const Predicate& p, const TSQueryMatch& match, std::string_view text) {
  const auto first_of = [&](std::uint32_t capture) -> std::optional<std::string_view> {
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      if (match.captures[i].index == capture) return node_text(match.captures[i].node, text);
    }
    return std::nullopt;
  };
  if (p.other_capture) {
    const std::optional<std::string_view> a = first_of(p.capture);
    const std::optional<std::string_view> b = first_of(*p.other_capture);
    if (!a || !b) return true;
    return (*a == *b) == (p.kind == PredicateKind::eq);
  }
  // Every node of the capture must pass (a quantified capture may hold several).
  for (std::uint16_t i = 0; i < match.capture_count; ++i) {
    if (match.captures[i].index != p.capture) continue;
    const std::string_view s = node_text(match.captures[i].node, text);
    bool ok = true;
    switch (p.kind) {
      case PredicateKind::eq: ok = s == p.values[0]; break;
      case PredicateKind::not_eq_: ok = s != p.values[0]; break;
      case PredicateKind::match: ok = RE2::PartialMatch(s, *p.regex); break;
      case PredicateKind::not_match: ok = !RE2::PartialMatch(s, *p.regex); break;
      case PredicateKind::any_of:
        ok = std::find(p.values.begin(), p.values.end(), s) != p.values.end();
        break;
      case PredicateKind::not_any_of:
        ok = std::find(p.values.begin(), p.values.end(), s) == p.values.end();
        break;
    }
    if (!ok) return false;
  }
  return true;
}

void fill(std::vector<ScopeId>& scopes, std::size_t from, std::size_t start, std::size_t end, ScopeId scope) {
  std::fill(scopes.begin() + static_cast<std::ptrdiff_t>(start - from),
            scopes.begin() + static_cast<std::ptrdiff_t>(end - from), scope);
}

}  // namespace

std::string_view scope_name(ScopeId scope) noexcept { return kScopeNames[static_cast<std::size_t>(scope)]; }

std::optional<ScopeId> capture_scope(std::string_view capture) noexcept {
  if (capture.starts_with('_') || capture == "spell" || capture == "nospell") return std::nullopt;
  const std::string_view first = atom(capture, 0);
  const std::string_view second = atom(capture, 1);
  if (first == "keyword") return second == "operator" ? ScopeId::keyword_operator : ScopeId::keyword;
  if (first == "operator") return ScopeId::keyword_operator;
  if (first == "function" || first == "method") return ScopeId::function;
  if (first == "type" || first == "constructor") return ScopeId::type;
  if (first == "number") return ScopeId::numeric;
  if ((first == "constant" && second == "builtin") || first == "boolean") return ScopeId::language_constant;
  if (first == "escape" || first == "character") return ScopeId::character;
  if (first == "string") return ScopeId::string;
  if (first == "comment") return ScopeId::comment;
  if (first == "punctuation") return ScopeId::punctuation;
  return ScopeId::none;
}

ThemeToken classify_scope(std::string_view scope) noexcept {
  const std::string_view a = atom(scope, 0);
  const std::string_view b = atom(scope, 1);
  const std::string_view c = atom(scope, 2);
  if ((a == "keyword" && b == "operator") || (a == "meta" && b == "delimiter")) return ThemeToken::code_operator;
  if (a == "keyword") return ThemeToken::code_keyword;
  if ((a == "entity" && b == "name" && c == "type") || (a == "support" && b == "type") ||
      (a == "storage" && b == "type")) {
    return ThemeToken::code_type;
  }
  if ((a == "entity" && b == "name" && c == "function") || (a == "meta" && b == "function-call")) {
    return ThemeToken::code_function;
  }
  if (a == "constant" && b == "numeric") return ThemeToken::code_number;
  if (a == "constant" && (b == "language" || b == "character")) return ThemeToken::code_literal;
  if (a == "string") return ThemeToken::code_string;
  if (a == "comment") return ThemeToken::code_comment;
  if (a == "punctuation") return ThemeToken::code_punctuation;
  return ThemeToken::body;
}

void prewarm_syntax_set() {
  static std::once_flag once;
  std::call_once(once, [] { syntax_set().compile_all(); });
}

const HighlightSyntax* find_syntax(std::optional<std::string_view> language) {
  if (!language) return nullptr;
  SyntaxSet& set = syntax_set();
  if (const std::optional<OutlineLanguage> by_extension = file_outline::detect_language(*language)) {
    return set.for_language(*by_extension);
  }
  for (const auto& [name, value] : kNames) {
    if (name.size() != language->size()) continue;
    if (std::equal(name.begin(), name.end(), language->begin(),
                   [](char a, char b) { return a == base::ascii_lowercase(b); })) {
      return set.for_language(value);
    }
  }
  return nullptr;
}

std::string_view syntax_name(const HighlightSyntax& syntax) noexcept { return syntax.name; }

TSTree* parse_code(const HighlightSyntax& syntax, std::string_view text, const TSTree* old,
                   HighlightDeadline deadline) {
  TSParser* parser = thread_tools().parser;
  if (!ts_parser_set_language(parser, syntax.grammar)) return nullptr;
  struct Payload {
    std::string_view text;
    HighlightDeadline deadline;
  } payload{text, deadline};
  TSInput input{};
  input.payload = &payload;
  input.read = [](void* p, std::uint32_t byte, TSPoint, std::uint32_t* read) -> const char* {
    const std::string_view t = static_cast<Payload*>(p)->text;
    if (byte >= t.size()) {
      *read = 0;
      return "";
    }
    *read = static_cast<std::uint32_t>(t.size() - byte);
    return t.data() + byte;
  };
  input.encoding = TSInputEncodingUTF8;
  TSParseOptions options{};
  options.payload = &payload;
  options.progress_callback = [](TSParseState* state) {
    return std::chrono::steady_clock::now() > static_cast<Payload*>(state->payload)->deadline;
  };
  TSTree* tree = ts_parser_parse_with_options(parser, old, input, options);
  // A cancelled parse would otherwise be resumed by the next one.
  if (!tree) ts_parser_reset(parser);
  return tree;
}

std::optional<std::vector<ScopeId>> paint_scopes(const HighlightSyntax& syntax, const TSTree* tree,
                                                 std::string_view text, std::size_t from, std::size_t to,
                                                 HighlightDeadline deadline) {
  to = std::min(to, text.size());
  std::vector<ScopeId> scopes(to > from ? to - from : 0, ScopeId::none);
  if (!tree || !syntax.query || from >= to) return scopes;

  struct Capture {
    std::uint32_t start, end, pattern, order;
    ScopeId scope;
  };
  std::vector<Capture> captures;
  TSQueryCursor* cursor = thread_tools().cursor;
  ts_query_cursor_set_byte_range(cursor, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to));
  const TSNode root = ts_tree_root_node(tree);
  struct Budget {
    HighlightDeadline deadline;
    bool exceeded = false;
  } budget{deadline};
  TSQueryCursorOptions options{};
  options.payload = &budget;
  options.progress_callback = [](TSQueryCursorState* state) {
    auto* b = static_cast<Budget*>(state->payload);
    b->exceeded = b->exceeded || std::chrono::steady_clock::now() > b->deadline;
    return b->exceeded;
  };
  ts_query_cursor_exec_with_options(cursor, syntax.query.get(), root, &options);
  TSQueryMatch match;
  std::uint32_t order = 0;
  while (ts_query_cursor_next_match(cursor, &match)) {
    const std::vector<Predicate>& predicates = syntax.predicates[match.pattern_index];
    if (!std::all_of(predicates.begin(), predicates.end(),
                     [&](const Predicate& p) { return holds(p, match, text); })) {
      continue;
    }
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const std::optional<ScopeId> scope = syntax.capture_scopes[match.captures[i].index];
      if (!scope) continue;
      const std::uint32_t start = ts_node_start_byte(match.captures[i].node);
      const std::uint32_t end = ts_node_end_byte(match.captures[i].node);
      if (std::max<std::size_t>(start, from) >= std::min<std::size_t>(end, to)) continue;
      captures.push_back({start, end, match.pattern_index, order++, *scope});
    }
  }
  if (budget.exceeded) return std::nullopt;
  // Outer nodes first, so inner ones paint over them; on one node the later pattern wins.
  std::sort(captures.begin(), captures.end(), [](const Capture& a, const Capture& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    if (a.pattern != b.pattern) return a.pattern < b.pattern;
    return a.order < b.order;
  });
  // On one node a capture without a colour does not take away another pattern's colour:
  // queries that name every identifier a variable after the patterns for function names
  // would otherwise lose those. Over an inner node it still resets to `body` (interpolation
  // inside a string).
  for (std::size_t i = 0; i < captures.size();) {
    std::size_t j = i;
    ScopeId scope = ScopeId::none;
    for (; j < captures.size() && captures[j].start == captures[i].start && captures[j].end == captures[i].end; ++j) {
      if (captures[j].scope != ScopeId::none) scope = captures[j].scope;
    }
    fill(scopes, from, std::max<std::size_t>(captures[i].start, from), std::min<std::size_t>(captures[i].end, to), scope);
    i = j;
  }
  return scopes;
}

std::vector<SyntaxReport> syntax_reports() {
  std::vector<SyntaxReport> reports;
  prewarm_syntax_set();
  for (std::size_t i = 0; i < kManifest.size(); ++i) {
    const HighlightSyntax& syntax = syntax_set().at(i);
    reports.push_back({syntax.name, syntax.query != nullptr, syntax.error, syntax.skipped_predicates});
  }
  return reports;
}

}  // namespace ow::tui_text
