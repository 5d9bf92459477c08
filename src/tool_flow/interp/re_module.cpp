#include "tool_flow/interp/re_module.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include "base/utf8.hpp"
#include "tool_flow/interp/builtins.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/re_syntax.hpp"

namespace ow::tool_flow::interp {
// A named namespace: the module compiles as a unity build, where the other files' anonymous
// helpers would meet these.
namespace re_module_detail {

using Args = std::span<const Value>;
namespace syntax = re_syntax;

// ---- PCRE2's memory

// The tracker of the script whose `re` call is running; none between calls, when PCRE2 only
// frees.
thread_local ResourceTracker* current_tracker = nullptr;

class TrackerScope {
 public:
  explicit TrackerScope(ResourceTracker& tracker) : saved_(current_tracker) { current_tracker = &tracker; }
  ~TrackerScope() { current_tracker = saved_; }
  TrackerScope(const TrackerScope&) = delete;
  TrackerScope& operator=(const TrackerScope&) = delete;

 private:
  ResourceTracker* saved_;
};

// Through the global operator new, which in a worker is the counting allocator; a block the
// script's budget has no room for is refused, so PCRE2 fails with its no-memory error (raised
// as MemoryError) before the allocator's hard stop.
void* pcre2_allocate(PCRE2_SIZE size, void*) {
  if (current_tracker && !current_tracker->reserve(size)) return nullptr;
  return ::operator new(size, std::nothrow);
}
void pcre2_release(void* block, void*) { ::operator delete(block); }

pcre2_general_context* general_context() {
  static pcre2_general_context* context = pcre2_general_context_create(pcre2_allocate, pcre2_release, nullptr);
  return context;
}

pcre2_compile_context* compile_context() {
  static pcre2_compile_context* context = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(general_context());
    pcre2_set_newline(c, PCRE2_NEWLINE_LF);  // Python's "." and "$" know only "\n"
    pcre2_set_parens_nest_limit(c, syntax::kMaxParentheses);
    return c;
  }();
  return context;
}

pcre2_match_context* match_context() {
  static pcre2_match_context* context = pcre2_match_context_create(general_context());
  return context;
}

pcre2_code* compile_code(const std::string& pattern, std::uint32_t options, int& error) {
  PCRE2_SIZE offset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                       compile_context());
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? fmt::format("PCRE2 error {}", code) : std::string(reinterpret_cast<const char*>(buffer), n);
}

// ---- objects

class PatternObject final : public Object {
 public:
  PatternObject(Value source, syntax::Translation info, std::uint32_t options, pcre2_code* code, pcre2_match_data* data)
      : Object(Kind::re_pattern),
        source(std::move(source)),
        info(std::move(info)),
        options(options),
        code(code),
        data(data) {}
  ~PatternObject() override {
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    pcre2_code_free(tolerant_);
  }
  // The code for a subject: `code` for valid UTF-8, which PCRE2 then never checks again (a check
  // per match would make a scan quadratic); for text with lone surrogates, a second compilation
  // that tolerates them (they match nothing), made on first need. Null when out of memory.
  pcre2_code* code_for(bool valid_utf8) const;

  const Value source;  // the pattern's str
  const syntax::Translation info;
  const std::uint32_t options;
  pcre2_code* const code;
  pcre2_match_data* const data;  // reused: every result is copied out before the next match

 private:
  mutable pcre2_code* tolerant_ = nullptr;
};

pcre2_code* PatternObject::code_for(bool valid_utf8) const {
  if (valid_utf8) return code;
  if (!tolerant_) {
    int error = 0;
    tolerant_ = compile_code(info.pcre, options | PCRE2_MATCH_INVALID_UTF, error);
  }
  return tolerant_;
}

class MatchObject final : public Object {
 public:
  MatchObject(Value pattern, Value subject, std::int64_t pos, std::int64_t endpos, std::vector<std::int64_t> spans)
      : Object(Kind::re_match),
        pattern(std::move(pattern)),
        subject(std::move(subject)),
        pos(pos),
        endpos(endpos),
        spans(std::move(spans)) {}
  const PatternObject& re() const { return pattern.as<PatternObject>(); }
  const std::string& text() const { return subject.as<StrObject>().text(); }
  std::size_t groups() const { return spans.size() / 2; }
  bool matched(std::size_t g) const { return spans[2 * g] >= 0; }

  const Value pattern;
  const Value subject;
  const std::int64_t pos, endpos;
  // Start and end of group 0..n in code points, -1 for a group that did not take part.
  const std::vector<std::int64_t> spans;
  // And the same in bytes of the subject's UTF-8.
  std::vector<std::size_t> byte_spans;
};

// A subject's code-point positions against its UTF-8 bytes (identical for ASCII text).
class Subject {
 public:
  static Result<Subject> of(const Value& str, ResourceTracker& tracker) {
    const auto& s = str.as<StrObject>();
    Subject out(s.text(), s.ascii(), s.length());
    if (!out.ascii_) {
      OW_TRY(tracker.reserve((s.length() + 1) * sizeof(std::size_t)));
      out.offsets_.reserve(s.length() + 1);
      for (std::size_t i = 0; i < s.text().size(); ++i)
        if ((static_cast<unsigned char>(s.text()[i]) & 0xc0) != 0x80) out.offsets_.push_back(i);
      out.offsets_.push_back(s.text().size());
      out.length_ = out.offsets_.size() - 1;
      out.valid_utf8_ = base::is_valid_utf8(s.text());
    }
    return out;
  }
  const std::string& text() const { return text_; }
  bool valid_utf8() const { return valid_utf8_; }
  std::int64_t length() const { return static_cast<std::int64_t>(length_); }
  std::size_t byte_of(std::int64_t cp) const { return ascii_ ? static_cast<std::size_t>(cp) : offsets_[cp]; }
  std::int64_t cp_of(std::size_t byte) const {
    if (ascii_) return static_cast<std::int64_t>(byte);
    return std::lower_bound(offsets_.begin(), offsets_.end(), byte) - offsets_.begin();
  }

 private:
  Subject(const std::string& text, bool ascii, std::size_t length) : text_(text), ascii_(ascii), length_(length) {}
  const std::string& text_;
  bool ascii_;
  bool valid_utf8_ = true;
  std::size_t length_;
  std::vector<std::size_t> offsets_;
};

// ---- arguments

struct Param {
  const char* name;
  std::optional<Value> fallback;  // none: required
};

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() > 2 ? ", " : " ";
    if (i && i + 1 == names.size()) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Binds arguments as a function with these parameters does, with CPython's TypeError texts:
// a Python function's (the module's functions) or a built-in method's (`clinic`, the methods
// of patterns and match objects).
Result<std::vector<Value>> bind(std::string_view fn, Args args, const Kwargs& kwargs,
                                std::initializer_list<Param> params, bool clinic = false) {
  std::vector<const Param*> list;
  for (const auto& p : params) list.push_back(&p);
  std::size_t required = 0;
  for (const auto* p : list) required += p->fallback ? 0 : 1;
  if (args.size() > list.size()) {
    if (clinic)
      return raise(Exc::TypeError, fmt::format("{}() takes {} {} argument{} ({} given)", fn,
                                               required == list.size() ? "exactly" : "at most", list.size(),
                                               list.size() == 1 ? "" : "s", args.size()));
    std::string takes =
        required == list.size() ? std::to_string(list.size()) : fmt::format("from {} to {}", required, list.size());
    return raise(Exc::TypeError,
                 fmt::format("{}() takes {} positional argument{} but {} {} given", fn, takes,
                             list.size() == 1 ? "" : "s", args.size(), args.size() == 1 ? "was" : "were"));
  }
  std::vector<std::optional<Value>> bound(list.size());
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  for (const auto& [key, value] : kwargs) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Param* p) { return key == p->name; });
    if (it == list.end())
      return raise(Exc::TypeError, clinic ? fmt::format("'{}' is an invalid keyword argument for {}()", key, fn)
                                          : fmt::format("{}() got an unexpected keyword argument '{}'", fn, key));
    auto& slot = bound[it - list.begin()];
    if (slot)
      return raise(Exc::TypeError, clinic ? fmt::format("argument for {}() given by name ('{}') and position ({})", fn,
                                                        key, it - list.begin() + 1)
                                          : fmt::format("{}() got multiple values for argument '{}'", fn, key));
    slot = value;
  }
  std::vector<std::string> missing;
  std::vector<Value> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!bound[i] && !list[i]->fallback) {
      if (clinic)
        return raise(Exc::TypeError,
                     fmt::format("{}() missing required argument '{}' (pos {})", fn, list[i]->name, i + 1));
      missing.push_back(list[i]->name);
    }
    out.push_back(bound[i] ? *bound[i] : list[i]->fallback ? *list[i]->fallback : Value());
  }
  if (!missing.empty())
    return raise(Exc::TypeError, fmt::format("{}() missing {} required positional argument{}: {}", fn, missing.size(),
                                             missing.size() == 1 ? "" : "s", name_list(missing)));
  return out;
}

// An integer argument (pos, count, maxsplit), with CPython's text for anything else.
Result<std::int64_t> integer(const Value& v) {
  if (v.is(Kind::boolean) || v.is(Kind::integer)) return v.as_int();
  if (v.is(Kind::big_integer)) return raise(Exc::OverflowError, "Python int too large to convert to C ssize_t");
  return raise(Exc::TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(v)));
}

Status need_subject(const Value& v) {
  if (v.is(Kind::str)) return {};
  if (v.is(Kind::bytes)) return raise(Exc::TypeError, "cannot use a string pattern on a bytes-like object");
  return raise(Exc::TypeError, fmt::format("expected string or bytes-like object, got '{}'", type_name(v)));
}

Result<std::int64_t> flags_of(const Value& v) {
  if (!v.is_int_like())
    return raise(Exc::TypeError, fmt::format("unsupported operand type(s) for &: '{}' and 'RegexFlag'", type_name(v)));
  if (v.is(Kind::big_integer) || v.as_int() > INT32_MAX || v.as_int() < INT32_MIN)
    return raise(Exc::OverflowError, "Python int too large to convert to C int");
  return v.as_int();
}

// ---- compiling

constexpr std::size_t kCacheSize = 64;

struct CacheEntry {
  std::string text;
  std::int64_t flags;
  Value pattern;
};
thread_local std::vector<CacheEntry>* cache = new std::vector<CacheEntry>();

Result<Value> compile_str(Interpreter& in, const Value& source, std::int64_t flags) {
  const std::string& text = source.as<StrObject>().text();
  for (const auto& e : *cache)
    if (e.flags == flags && e.text == text) return e.pattern;
  const std::u32string points = syntax::decode_utf8(text);
  auto translated = syntax::translate(points, flags);
  if (!translated) {
    const auto& error = translated.error();
    switch (error.kind) {
      case syntax::SyntaxError::Kind::value:
        return raise(Exc::ValueError, error.message);
      case syntax::SyntaxError::Kind::overflow:
        return raise(Exc::OverflowError, error.message);
      case syntax::SyntaxError::Kind::index:
        return raise(Exc::IndexError, error.message);
      case syntax::SyntaxError::Kind::pattern:
        break;
    }
    return raise(Exc::PatternError, syntax::error_text(error, points));
  }
  const std::int64_t f = translated->flags;
  std::uint32_t options = PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX;
  if (!(f & syntax::kAscii)) options |= PCRE2_UCP;
  if (f & syntax::kIgnoreCase) options |= PCRE2_CASELESS;
  if (f & syntax::kMultiline) options |= PCRE2_MULTILINE;
  if (f & syntax::kDotAll) options |= PCRE2_DOTALL;
  TrackerScope scope(in.tracker());
  int error = 0;
  pcre2_code* code = compile_code(translated->pcre, options, error);
  if (!code) {
    if (error == PCRE2_ERROR_HEAP_FAILED) return raise_bare(Exc::MemoryError);
    return raise(Exc::PatternError, pcre2_message(error));
  }
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, general_context());
  if (!data) {
    pcre2_code_free(code);
    return raise_bare(Exc::MemoryError);
  }
  Value pattern(new PatternObject(source, std::move(*translated), options, code, data));
  if (cache->size() >= kCacheSize) cache->erase(cache->begin());
  cache->push_back({text, flags, pattern});
  return pattern;
}

// A pattern from `re.compile`'s and the module functions' first argument.
Result<Value> pattern_of(Interpreter& in, const Value& v, const Value& flags_value) {
  std::int64_t flags = OW_TRY(flags_of(flags_value));
  if (v.is(Kind::re_pattern)) {
    if (flags) return raise(Exc::ValueError, "cannot process flags argument with a compiled pattern");
    return v;
  }
  if (v.is(Kind::bytes)) return raise(Exc::TypeError, "bytes patterns are not supported in tool flows");
  if (!v.is(Kind::str)) return raise(Exc::TypeError, "first argument must be string or compiled pattern");
  return compile_str(in, v, flags);
}

// ---- matching

constexpr std::uint32_t kFirstMatchLimit = 1'000'000;

// One pcre2_match. A match that runs out of steps is tried again with more, as many as the
// script's remaining time allows at the pace of the last try (at most twice as many), so a
// catastrophic pattern ends with the script's TimeoutError and an honest one is not cut short.
Result<int> run_match(Interpreter& in, const PatternObject& p, std::string_view subject, bool valid_utf8,
                      std::size_t start, std::uint32_t options) {
  TrackerScope scope(in.tracker());
  pcre2_code* code = p.code_for(valid_utf8);
  if (!code) return raise_bare(Exc::MemoryError);
  if (valid_utf8) options |= PCRE2_NO_UTF_CHECK;
  pcre2_match_context* context = match_context();
  std::uint64_t limit = kFirstMatchLimit;
  while (true) {
    pcre2_set_match_limit(context, static_cast<std::uint32_t>(limit));
    pcre2_set_depth_limit(context, static_cast<std::uint32_t>(limit));
    const auto began = std::chrono::steady_clock::now();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, p.data,
                         context);
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
    if (rc == PCRE2_ERROR_NOMEMORY || rc == PCRE2_ERROR_HEAPLIMIT) return raise_bare(Exc::MemoryError);
    if (rc != PCRE2_ERROR_MATCHLIMIT && rc != PCRE2_ERROR_DEPTHLIMIT)
      return raise(Exc::PatternError, pcre2_message(rc));
    OW_TRY(in.tracker().check_time());
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    if (limit >= kMost) return raise(Exc::PatternError, pcre2_message(rc));
    std::uint64_t next = 2 * limit;
    if (auto remaining = in.tracker().remaining()) {
      const double took = std::max<double>(
          1, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count());
      const double affordable = static_cast<double>(remaining->count()) / (took / static_cast<double>(limit));
      next = std::min<std::uint64_t>(next, static_cast<std::uint64_t>(std::max(affordable, 1000.0)));
    }
    limit = std::min(next, kMost);
  }
}

Value make_match(const Value& pattern, const Value& subject_value, const Subject& subject, std::int64_t pos,
                 std::int64_t endpos) {
  const auto& p = pattern.as<PatternObject>();
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(p.data);
  const std::size_t n = p.info.groups + 1;
  std::vector<std::int64_t> spans(2 * n, -1);
  std::vector<std::size_t> bytes(2 * n, 0);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    if (ov[i] == PCRE2_UNSET) continue;
    spans[i] = subject.cp_of(ov[i]);
    bytes[i] = ov[i];
  }
  auto* m = new MatchObject(pattern, subject_value, pos, endpos, std::move(spans));
  m->byte_spans = std::move(bytes);
  return Value(m);
}

struct Window {
  std::int64_t pos, endpos;
};
Result<Window> window(const Value& pos_value, const Value& endpos_value, std::int64_t length) {
  std::int64_t pos = OW_TRY(integer(pos_value));
  std::int64_t endpos = endpos_value.is_none() ? length : OW_TRY(integer(endpos_value));
  pos = std::clamp<std::int64_t>(pos, 0, length);
  endpos = std::clamp<std::int64_t>(endpos, 0, length);
  return Window{pos, endpos};
}

enum class Anchor : std::uint8_t { search, match, full };

Result<Value> match_once(Interpreter& in, const Value& pattern, const Value& subject_value, const Value& pos_value,
                         const Value& endpos_value, Anchor anchor) {
  OW_TRY(need_subject(subject_value));
  Subject subject = OW_TRY(Subject::of(subject_value, in.tracker()));
  Window w = OW_TRY(window(pos_value, endpos_value, subject.length()));
  if (w.pos > w.endpos) return Value();
  std::uint32_t options = anchor == Anchor::search  ? 0
                          : anchor == Anchor::match ? PCRE2_ANCHORED
                                                    : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  std::string_view view(subject.text().data(), subject.byte_of(w.endpos));
  int rc =
      OW_TRY(run_match(in, pattern.as<PatternObject>(), view, subject.valid_utf8(), subject.byte_of(w.pos), options));
  if (rc == PCRE2_ERROR_NOMATCH) return Value();
  return make_match(pattern, subject_value, subject, w.pos, w.endpos);
}

// Every match from pos to endpos as CPython's scanner finds them: after an empty match the
// next may not be empty at the same place (it may be a longer one there). `each` reads the
// current match from the pattern's match data; `count` 0 is no limit.
template <class Each>
Status for_each_match(Interpreter& in, const Value& pattern, const Subject& subject, Window w, std::int64_t count,
                      Each each) {
  if (w.pos > w.endpos) return {};
  const auto& p = pattern.as<PatternObject>();
  std::string_view view(subject.text().data(), subject.byte_of(w.endpos));
  std::size_t start = subject.byte_of(w.pos);
  bool must_advance = false;
  std::int64_t found = 0;
  while (start <= view.size()) {
    OW_TRY(in.tracker().check());
    int rc = OW_TRY(run_match(in, p, view, subject.valid_utf8(), start, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0));
    if (rc == PCRE2_ERROR_NOMATCH) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(p.data);
    const std::size_t begin = ov[0], end = ov[1];
    OW_TRY(each());
    must_advance = begin == end;
    start = end;
    if (count > 0 && ++found >= count) break;
  }
  return {};
}

// A group of the current match (in the pattern's match data) as str, `fallback` when unset.
Value group_text(const PatternObject& p, std::string_view text, std::size_t g, const Value& fallback) {
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(p.data);
  if (ov[2 * g] == PCRE2_UNSET) return fallback;
  return make_str(std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
}

// Appends to a result that grows with the script's data, charged before it grows.
Status append(ResourceTracker& tracker, std::string& out, std::string_view piece) {
  if (out.size() + piece.size() > out.capacity()) {
    std::size_t capacity = std::max(out.size() + piece.size(), 2 * out.capacity());
    OW_TRY(tracker.reserve(capacity));
    out.reserve(capacity);
  }
  out.append(piece);
  return {};
}

// ---- groups of a match object

Result<std::size_t> group_index(const MatchObject& m, const Value& g) {
  if (g.is_int_like() && !g.is(Kind::big_integer)) {
    std::int64_t i = g.as_int();
    if (i >= 0 && static_cast<std::size_t>(i) < m.groups()) return static_cast<std::size_t>(i);
  } else if (g.is(Kind::str)) {
    for (const auto& [name, index] : m.re().info.names)
      if (name == g.as<StrObject>().text()) return index;
  }
  return raise(Exc::IndexError, "no such group");
}

Value group_value(const MatchObject& m, std::size_t g, const Value& fallback) {
  if (!m.matched(g)) return fallback;
  return make_str(m.text().substr(m.byte_spans[2 * g], m.byte_spans[2 * g + 1] - m.byte_spans[2 * g]));
}

Result<std::vector<syntax::TemplatePiece>> template_of(const PatternObject& p, const std::string& repl) {
  const std::u32string points = syntax::decode_utf8(repl);
  auto pieces = syntax::parse_template(points, p.info.groups, p.info.names);
  if (pieces) return std::move(*pieces);
  if (pieces.error().kind == syntax::SyntaxError::Kind::index) return raise(Exc::IndexError, pieces.error().message);
  return raise(Exc::PatternError, syntax::error_text(pieces.error(), points));
}

// A template's text for the match whose group bytes `spans` gives (unset groups are empty).
template <class Group>
Status expand_into(ResourceTracker& tracker, std::string& out, const std::vector<syntax::TemplatePiece>& pieces,
                   const std::vector<std::string>& literals, Group group) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].group)
      OW_TRY(append(tracker, out, group(*pieces[i].group)));
    else
      OW_TRY(append(tracker, out, literals[i]));
  }
  return {};
}

std::vector<std::string> literal_texts(const std::vector<syntax::TemplatePiece>& pieces) {
  std::vector<std::string> out;
  for (const auto& piece : pieces) out.push_back(syntax::encode_utf8(piece.literal));
  return out;
}

// ---- the operations, shared by the module functions and the pattern methods

Result<Value> findall(Interpreter& in, const Value& pattern, const Value& subject_value, Window w) {
  Subject subject = OW_TRY(Subject::of(subject_value, in.tracker()));
  const auto& p = pattern.as<PatternObject>();
  std::vector<Value> out;
  const Value empty = make_str("");
  OW_TRY(for_each_match(in, pattern, subject, w, 0, [&]() -> Status {
    OW_TRY(grow_storage(in.tracker(), out, 1));
    if (p.info.groups == 0) {
      out.push_back(group_text(p, subject.text(), 0, empty));
    } else if (p.info.groups == 1) {
      out.push_back(group_text(p, subject.text(), 1, empty));
    } else {
      std::vector<Value> items;
      for (std::size_t g = 1; g <= p.info.groups; ++g) items.push_back(group_text(p, subject.text(), g, empty));
      out.push_back(make_tuple(std::move(items)));
    }
    return {};
  }));
  return make_list(std::move(out));
}

Result<Value> finditer(Interpreter& in, const Value& pattern, const Value& subject_value, Window w) {
  Subject subject = OW_TRY(Subject::of(subject_value, in.tracker()));
  std::vector<Value> out;
  OW_TRY(for_each_match(in, pattern, subject, w, 0, [&]() -> Status {
    OW_TRY(grow_storage(in.tracker(), out, 1));
    out.push_back(make_match(pattern, subject_value, subject, w.pos, w.endpos));
    return {};
  }));
  return Value(new IteratorObject("callable_iterator", Value(), std::move(out)));
}

Result<Value> split(Interpreter& in, const Value& pattern, const Value& subject_value, std::int64_t maxsplit) {
  OW_TRY(need_subject(subject_value));
  Subject subject = OW_TRY(Subject::of(subject_value, in.tracker()));
  const auto& p = pattern.as<PatternObject>();
  std::vector<Value> out;
  std::size_t last = 0;
  if (maxsplit < 0) return make_list({subject_value});
  OW_TRY(for_each_match(in, pattern, subject, Window{0, subject.length()}, maxsplit, [&]() -> Status {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(p.data);
    OW_TRY(grow_storage(in.tracker(), out, 1 + p.info.groups));
    out.push_back(make_str(subject.text().substr(last, ov[0] - last)));
    for (std::size_t g = 1; g <= p.info.groups; ++g) out.push_back(group_text(p, subject.text(), g, Value()));
    last = ov[1];
    return {};
  }));
  out.push_back(make_str(subject.text().substr(last)));
  return make_list(std::move(out));
}

Result<Value> substitute(Interpreter& in, const Value& pattern, const Value& repl, const Value& subject_value,
                         const Value& count_value, bool with_count) {
  const auto& p = pattern.as<PatternObject>();
  std::optional<std::vector<syntax::TemplatePiece>> pieces;
  std::vector<std::string> literals;
  const bool callable = !repl.is(Kind::str);
  if (!callable) {
    pieces = OW_TRY(template_of(p, repl.as<StrObject>().text()));
    literals = literal_texts(*pieces);
  } else if (!(repl.is(Kind::function) || repl.is(Kind::builtin_function) || repl.is(Kind::bound_method) ||
               repl.is(Kind::host_function))) {
    return raise(Exc::TypeError, fmt::format("decoding to str: need a bytes-like object, {} found", type_name(repl)));
  }
  OW_TRY(need_subject(subject_value));
  std::int64_t count = OW_TRY(integer(count_value));
  Subject subject = OW_TRY(Subject::of(subject_value, in.tracker()));
  std::string out;
  std::size_t last = 0;
  std::int64_t made = 0;
  // CPython joins the pieces once every match is replaced: a function's answer that is not a
  // str fails then, named by its place among the pieces (None is an empty piece).
  std::size_t pieces_made = 0;
  std::optional<std::pair<std::size_t, std::string>> not_str;
  if (count >= 0) {
    OW_TRY(for_each_match(in, pattern, subject, Window{0, subject.length()}, count, [&]() -> Status {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(p.data);
      const std::size_t begin = ov[0], end = ov[1];
      OW_TRY(append(in.tracker(), out, std::string_view(subject.text()).substr(last, begin - last)));
      if (begin > last) ++pieces_made;
      if (callable) {
        Value m = make_match(pattern, subject_value, subject, 0, subject.length());
        Value r = OW_TRY(in.call(repl, std::span(&m, 1), {}));
        if (r.is(Kind::str)) {
          OW_TRY(append(in.tracker(), out, r.as<StrObject>().text()));
          ++pieces_made;
        } else if (!r.is_none()) {
          if (!not_str) not_str.emplace(pieces_made, type_name(r));
          ++pieces_made;
        }
      } else {
        std::vector<std::size_t> spans(ov, ov + 2 * (p.info.groups + 1));
        OW_TRY(expand_into(in.tracker(), out, *pieces, literals, [&](std::size_t g) -> std::string_view {
          if (spans[2 * g] == PCRE2_UNSET) return {};
          return std::string_view(subject.text()).substr(spans[2 * g], spans[2 * g + 1] - spans[2 * g]);
        }));
      }
      last = end;
      ++made;
      return {};
    }));
  }
  if (not_str)
    return raise(Exc::TypeError,
                 fmt::format("sequence item {}: expected str instance, {} found", not_str->first, not_str->second));
  OW_TRY(append(in.tracker(), out, std::string_view(subject.text()).substr(last)));
  Value text = made == 0 ? subject_value : make_str(std::move(out));
  if (!with_count) return text;
  return make_tuple({text, Value::from_int(made)});
}

std::string escape_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("()[]{}?*+-|^$\\.&~# \t\n\r\v\f").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// ---- module functions

const Value kZero = Value::from_int(0);

Result<Value> re_compile(Interpreter& in, Args args, const Kwargs& kwargs) {
  auto a = OW_TRY(bind("compile", args, kwargs, {{"pattern", {}}, {"flags", kZero}}));
  return pattern_of(in, a[0], a[1]);
}

template <Anchor A>
Result<Value> re_match_fn(Interpreter& in, Args args, const Kwargs& kwargs) {
  constexpr const char* name = A == Anchor::search ? "search" : A == Anchor::match ? "match" : "fullmatch";
  auto a = OW_TRY(bind(name, args, kwargs, {{"pattern", {}}, {"string", {}}, {"flags", kZero}}));
  Value pattern = OW_TRY(pattern_of(in, a[0], a[2]));
  return match_once(in, pattern, a[1], kZero, Value(), A);
}

Result<Value> re_findall(Interpreter& in, Args args, const Kwargs& kwargs) {
  auto a = OW_TRY(bind("findall", args, kwargs, {{"pattern", {}}, {"string", {}}, {"flags", kZero}}));
  Value pattern = OW_TRY(pattern_of(in, a[0], a[2]));
  OW_TRY(need_subject(a[1]));
  return findall(in, pattern, a[1], Window{0, static_cast<std::int64_t>(a[1].as<StrObject>().length())});
}

Result<Value> re_finditer(Interpreter& in, Args args, const Kwargs& kwargs) {
  auto a = OW_TRY(bind("finditer", args, kwargs, {{"pattern", {}}, {"string", {}}, {"flags", kZero}}));
  Value pattern = OW_TRY(pattern_of(in, a[0], a[2]));
  OW_TRY(need_subject(a[1]));
  return finditer(in, pattern, a[1], Window{0, static_cast<std::int64_t>(a[1].as<StrObject>().length())});
}

template <bool WithCount>
Result<Value> re_sub(Interpreter& in, Args args, const Kwargs& kwargs) {
  auto a = OW_TRY(bind(WithCount ? "subn" : "sub", args, kwargs,
                       {{"pattern", {}}, {"repl", {}}, {"string", {}}, {"count", kZero}, {"flags", kZero}}));
  Value pattern = OW_TRY(pattern_of(in, a[0], a[4]));
  return substitute(in, pattern, a[1], a[2], a[3], WithCount);
}

Result<Value> re_split(Interpreter& in, Args args, const Kwargs& kwargs) {
  auto a =
      OW_TRY(bind("split", args, kwargs, {{"pattern", {}}, {"string", {}}, {"maxsplit", kZero}, {"flags", kZero}}));
  Value pattern = OW_TRY(pattern_of(in, a[0], a[3]));
  return split(in, pattern, a[1], OW_TRY(integer(a[2])));
}

Result<Value> re_escape(Interpreter&, Args args, const Kwargs& kwargs) {
  auto a = OW_TRY(bind("escape", args, kwargs, {{"pattern", {}}}));
  if (!a[0].is(Kind::str))
    return raise(Exc::TypeError, fmt::format("decoding to str: need a bytes-like object, {} found", type_name(a[0])));
  return make_str(escape_text(a[0].as<StrObject>().text()));
}

Result<Value> re_purge(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(bind("purge", args, kwargs, {}));
  cache->clear();
  return Value();
}

// ---- pattern methods (args[0] is the pattern)

Status need_pattern(std::string_view method, Args args) {
  if (!args.empty() && args[0].is(Kind::re_pattern)) return {};
  return raise(Exc::TypeError, fmt::format("descriptor '{}' requires a 're.Pattern' object", method));
}

template <Anchor A>
Result<Value> p_match_fn(Interpreter& in, Args args, const Kwargs& kwargs) {
  constexpr const char* name = A == Anchor::search ? "search" : A == Anchor::match ? "match" : "fullmatch";
  OW_TRY(need_pattern(name, args));
  auto a = OW_TRY(bind(name, args.subspan(1), kwargs, {{"string", {}}, {"pos", kZero}, {"endpos", Value()}}, true));
  return match_once(in, args[0], a[0], a[1], a[2], A);
}

template <bool Iterate>
Result<Value> p_findall(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(need_pattern(Iterate ? "finditer" : "findall", args));
  auto a = OW_TRY(bind(Iterate ? "finditer" : "findall", args.subspan(1), kwargs,
                       {{"string", {}}, {"pos", kZero}, {"endpos", Value()}}, true));
  OW_TRY(need_subject(a[0]));
  Window w = OW_TRY(window(a[1], a[2], static_cast<std::int64_t>(a[0].as<StrObject>().length())));
  return Iterate ? finditer(in, args[0], a[0], w) : findall(in, args[0], a[0], w);
}

template <bool WithCount>
Result<Value> p_sub(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(need_pattern(WithCount ? "subn" : "sub", args));
  auto a = OW_TRY(bind(WithCount ? "subn" : "sub", args.subspan(1), kwargs,
                       {{"repl", {}}, {"string", {}}, {"count", kZero}}, true));
  return substitute(in, args[0], a[0], a[1], a[2], WithCount);
}

Result<Value> p_split(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(need_pattern("split", args));
  auto a = OW_TRY(bind("split", args.subspan(1), kwargs, {{"string", {}}, {"maxsplit", kZero}}, true));
  return split(in, args[0], a[0], OW_TRY(integer(a[1])));
}

// ---- match methods (args[0] is the match)

const MatchObject& match_self(Args args) { return args[0].as<MatchObject>(); }

Status need_match(std::string_view method, Args args) {
  if (!args.empty() && args[0].is(Kind::re_match)) return {};
  return raise(Exc::TypeError, fmt::format("descriptor '{}' requires a 're.Match' object", method));
}

Result<Value> m_group(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(need_match("group", args));
  if (!kwargs.empty()) return raise(Exc::TypeError, "group() takes no keyword arguments");
  const MatchObject& m = match_self(args);
  if (args.size() == 1) return group_value(m, 0, Value());
  if (args.size() == 2) return group_value(m, OW_TRY(group_index(m, args[1])), Value());
  std::vector<Value> items;
  for (std::size_t i = 1; i < args.size(); ++i)
    items.push_back(group_value(m, OW_TRY(group_index(m, args[i])), Value()));
  return make_tuple(std::move(items));
}

Result<Value> m_groups(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(need_match("groups", args));
  auto a = OW_TRY(bind("groups", args.subspan(1), kwargs, {{"default", Value()}}, true));
  const MatchObject& m = match_self(args);
  std::vector<Value> items;
  for (std::size_t g = 1; g < m.groups(); ++g) items.push_back(group_value(m, g, a[0]));
  return make_tuple(std::move(items));
}

Result<Value> m_groupdict(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(need_match("groupdict", args));
  auto a = OW_TRY(bind("groupdict", args.subspan(1), kwargs, {{"default", Value()}}, true));
  const MatchObject& m = match_self(args);
  auto* dict = new DictObject();
  Value out(dict);
  for (const auto& [name, g] : m.re().info.names) dict->set(make_str(name), group_value(m, g, a[0]));
  return out;
}

enum class Edge : std::uint8_t { start, end, span };

template <Edge E>
Result<Value> m_edge(Interpreter&, Args args, const Kwargs& kwargs) {
  constexpr const char* name = E == Edge::start ? "start" : E == Edge::end ? "end" : "span";
  OW_TRY(need_match(name, args));
  if (!kwargs.empty()) return raise(Exc::TypeError, fmt::format("{}() takes no keyword arguments", name));
  if (args.size() > 2)
    return raise(Exc::TypeError, fmt::format("{} expected at most 1 argument, got {}", name, args.size() - 1));
  const MatchObject& m = match_self(args);
  std::size_t g = args.size() == 2 ? OW_TRY(group_index(m, args[1])) : 0;
  Value start = Value::from_int(m.spans[2 * g]), end = Value::from_int(m.spans[2 * g + 1]);
  if (E == Edge::start) return start;
  if (E == Edge::end) return end;
  return make_tuple({start, end});
}

Result<Value> m_expand(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(need_match("expand", args));
  auto a = OW_TRY(bind("expand", args.subspan(1), kwargs, {{"template", {}}}, true));
  if (!a[0].is(Kind::str))
    return raise(Exc::TypeError, fmt::format("expected str instance, {} found", type_name(a[0])));
  const MatchObject& m = match_self(args);
  auto pieces = OW_TRY(template_of(m.re(), a[0].as<StrObject>().text()));
  std::string out;
  OW_TRY(expand_into(in.tracker(), out, pieces, literal_texts(pieces), [&](std::size_t g) -> std::string_view {
    if (!m.matched(g)) return {};
    return std::string_view(m.text()).substr(m.byte_spans[2 * g], m.byte_spans[2 * g + 1] - m.byte_spans[2 * g]);
  }));
  return make_str(std::move(out));
}

// The group that closed last: of the groups that end last, an enclosing group closes after
// the groups inside it, a later group after an earlier one it follows.
std::optional<std::size_t> last_index(const MatchObject& m) {
  std::optional<std::size_t> best;
  for (std::size_t g = 1; g < m.groups(); ++g) {
    if (!m.matched(g)) continue;
    if (!best) {
      best = g;
      continue;
    }
    const std::int64_t end = m.spans[2 * g + 1], best_end = m.spans[2 * *best + 1];
    const bool inside_best = m.spans[2 * g] >= m.spans[2 * *best] && end <= best_end && m.spans[2 * g] < best_end;
    if (end > best_end || (end == best_end && !inside_best)) best = g;
  }
  return best;
}

const ReMethod kMethods[] = {
    {Kind::re_pattern, "search", p_match_fn<Anchor::search>},
    {Kind::re_pattern, "match", p_match_fn<Anchor::match>},
    {Kind::re_pattern, "fullmatch", p_match_fn<Anchor::full>},
    {Kind::re_pattern, "findall", p_findall<false>},
    {Kind::re_pattern, "finditer", p_findall<true>},
    {Kind::re_pattern, "sub", p_sub<false>},
    {Kind::re_pattern, "subn", p_sub<true>},
    {Kind::re_pattern, "split", p_split},
    {Kind::re_match, "group", m_group},
    {Kind::re_match, "groups", m_groups},
    {Kind::re_match, "groupdict", m_groupdict},
    {Kind::re_match, "start", m_edge<Edge::start>},
    {Kind::re_match, "end", m_edge<Edge::end>},
    {Kind::re_match, "span", m_edge<Edge::span>},
    {Kind::re_match, "expand", m_expand},
};

std::string flags_repr(std::int64_t flags) {
  static constexpr std::pair<const char*, std::int64_t> kNames[] = {
      {"re.TEMPLATE", syntax::kTemplate},   {"re.IGNORECASE", syntax::kIgnoreCase}, {"re.LOCALE", syntax::kLocale},
      {"re.MULTILINE", syntax::kMultiline}, {"re.DOTALL", syntax::kDotAll},         {"re.UNICODE", syntax::kUnicode},
      {"re.VERBOSE", syntax::kVerbose},     {"re.DEBUG", syntax::kDebug},           {"re.ASCII", syntax::kAscii}};
  std::string out;
  for (const auto& [name, value] : kNames) {
    if (!(flags & value)) continue;
    if (!out.empty()) out += '|';
    out += name;
    flags &= ~value;
  }
  if (flags) out += fmt::format("{}0x{:x}", out.empty() ? "" : "|", flags);
  return out;
}

Value make_module() {
  auto* re = new ModuleObject("re");
  auto fn = [](const char* name, BuiltinFn f) {
    return std::pair<std::string, Value>(name, Value(new BuiltinFunction(name, f)));
  };
  Value error(const_cast<TypeObject*>(&exception_type(Exc::PatternError)));
  re->attributes = {fn("compile", re_compile),
                    fn("search", re_match_fn<Anchor::search>),
                    fn("match", re_match_fn<Anchor::match>),
                    fn("fullmatch", re_match_fn<Anchor::full>),
                    fn("findall", re_findall),
                    fn("finditer", re_finditer),
                    fn("sub", re_sub<false>),
                    fn("subn", re_sub<true>),
                    fn("split", re_split),
                    fn("escape", re_escape),
                    fn("purge", re_purge),
                    {"error", error},
                    {"PatternError", error},
                    {"NOFLAG", Value::from_int(0)}};
  // Each flag under its letter and its name.
  static constexpr std::tuple<const char*, const char*, std::int64_t> kFlags[] = {
      {"I", "IGNORECASE", syntax::kIgnoreCase}, {"M", "MULTILINE", syntax::kMultiline},
      {"S", "DOTALL", syntax::kDotAll},         {"X", "VERBOSE", syntax::kVerbose},
      {"A", "ASCII", syntax::kAscii},           {"U", "UNICODE", syntax::kUnicode},
      {"L", "LOCALE", syntax::kLocale}};
  for (const auto& [letter, name, value] : kFlags) {
    re->attributes.emplace_back(letter, Value::from_int(value));
    re->attributes.emplace_back(name, Value::from_int(value));
  }
  return Value(re);
}

std::optional<Value> attribute(const Value& object, std::string_view name) {
  if (object.is(Kind::re_pattern)) {
    const auto& p = object.as<PatternObject>();
    if (name == "pattern") return p.source;
    if (name == "flags") return Value::from_int(p.info.flags);
    if (name == "groups") return Value::from_int(static_cast<std::int64_t>(p.info.groups));
    if (name == "groupindex") {
      auto* dict = new DictObject();
      Value out(dict);
      for (const auto& [n, g] : p.info.names) dict->set(make_str(n), Value::from_int(static_cast<std::int64_t>(g)));
      return out;
    }
    return std::nullopt;
  }
  if (!object.is(Kind::re_match)) return std::nullopt;
  const auto& m = object.as<MatchObject>();
  if (name == "string") return m.subject;
  if (name == "re") return m.pattern;
  if (name == "pos") return Value::from_int(m.pos);
  if (name == "endpos") return Value::from_int(m.endpos);
  if (name == "lastindex" || name == "lastgroup") {
    auto last = last_index(m);
    if (!last) return Value();
    if (name == "lastindex") return Value::from_int(static_cast<std::int64_t>(*last));
    for (const auto& [n, g] : m.re().info.names)
      if (g == *last) return make_str(n);
    return Value();
  }
  return std::nullopt;
}

std::string repr_of(const Value& object) {
  if (object.is(Kind::re_pattern)) {
    const auto& p = object.as<PatternObject>();
    std::string source = repr(p.source);
    if (source.size() > 200) source.resize(200);  // CPython's %.200R; cut on a character boundary
    while (!source.empty() && (static_cast<unsigned char>(source.back()) & 0xc0) == 0x80) source.pop_back();
    std::int64_t flags = p.info.flags;
    if ((flags & (syntax::kLocale | syntax::kUnicode | syntax::kAscii)) == syntax::kUnicode) flags &= ~syntax::kUnicode;
    if (!flags) return "re.compile(" + source + ")";
    return "re.compile(" + source + ", " + flags_repr(flags) + ")";
  }
  const auto& m = object.as<MatchObject>();
  return fmt::format("<re.Match object; span=({}, {}), match={}>", m.spans[0], m.spans[1],
                     repr(group_value(m, 0, Value())));
}

Result<Value> match_item(const Value& match, const Value& group) {
  const auto& m = match.as<MatchObject>();
  return group_value(m, OW_TRY(group_index(m, group)), Value());
}

}  // namespace re_module_detail

Value make_re_module() { return re_module_detail::make_module(); }
std::span<const ReMethod> re_methods() { return re_module_detail::kMethods; }
std::optional<Value> re_attribute(const Value& object, std::string_view name) {
  return re_module_detail::attribute(object, name);
}
std::string re_repr(const Value& object) { return re_module_detail::repr_of(object); }
Result<Value> re_match_item(const Value& match, const Value& group) {
  return re_module_detail::match_item(match, group);
}

}  // namespace ow::tool_flow::interp
