// YAML through yaml-cpp's event parser rather than its node API: events keep repeated keys,
// document order, positions and the tag that tells plain scalars ("?") from quoted and block
// ones ("!"), which the YAML 1.2 core schema needs. Aliases are copied, within a budget, so a
// hostile file cannot expand a few lines into gigabytes.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/utf8.hpp"
#include "config/document/readers.hpp"

namespace ow::config {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Far beyond any configuration; bounds what aliases can make of a small file.
constexpr std::uint64_t kMaxNodes = 200'000;
constexpr std::uint64_t kMaxTextBytes = 32u << 20;

struct YamlAbort {
  DocumentReadError error;
};

SourcePos pos_of(const YAML::Mark& m) {
  if (m.is_null() || m.line < 0) return {};
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

[[noreturn]] void abort_at(std::string message, const YAML::Mark& m) { throw YamlAbort{{std::move(message), pos_of(m)}}; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

DocumentValue finite_or_null(double v) { return std::isfinite(v) ? DocumentValue::from_f64(v) : DocumentValue(); }

// Digits in `base`; beyond 64 bits the number is kept as a float, as JSON readers do.
DocumentValue unsigned_integer(std::string_view digits, int base, bool negative) {
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return DocumentValue::from_u64(magnitude);
    if (magnitude == 0) return DocumentValue::from_u64(0);
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return DocumentValue::from_i64(static_cast<std::int64_t>(0 - magnitude));
  }
  double v = 0;
  for (char c : digits) v = v * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return finite_or_null(negative ? -v : v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The YAML 1.2 core schema for an untagged plain scalar.
DocumentValue resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {};
  if (s == "true" || s == "True" || s == "TRUE") return DocumentValue::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return DocumentValue::boolean(false);
  {
    bool negative = s[0] == '-';
    std::string_view body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (all_of(body, is_digit)) return unsigned_integer(body, 10, negative);
  }
  if (s.size() > 2 && s.starts_with("0o") && all_of(s.substr(2), is_octal)) return unsigned_integer(s.substr(2), 8, false);
  if (s.size() > 2 && s.starts_with("0x") && all_of(s.substr(2), is_hex)) return unsigned_integer(s.substr(2), 16, false);
  if (is_core_float(s)) {
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    double v = 0;
    std::from_chars(body.data(), body.data() + body.size(), v);
    return finite_or_null(v);   // out of range: an infinity, which has no JSON form
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF"})
    if (s == inf || (s.size() == inf.size() + 1 && (s[0] == '+' || s[0] == '-') && s.substr(1) == inf)) return {};
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return {};
  return DocumentValue::string(std::string(s));
}

// Accounting of what a subtree costs, so aliases can be charged before they are copied.
struct Cost {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
};

class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view source) : source_(source) {}

  DocumentValue take_root() { return root_ ? std::move(*root_) : DocumentValue(); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1)
      abort_at("deserializing from YAML containing more than one document is not supported", mark);
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (expecting_key()) return take_key(null_key_text(mark), mark, anchor);
    add(DocumentValue(), mark, anchor, Cost{1, 0}, std::nullopt);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) abort_at("recursive YAML alias", mark);   // its node is still open
    const Anchored& a = it->second;
    if (expecting_key()) {
      if (!a.key_text) abort_at("mapping keys must be strings", mark);
      return take_key(*a.key_text, mark, 0);
    }
    add(a.value, mark, 0, a.cost, a.key_text);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!base::is_valid_utf8(value)) abort_at("invalid UTF-8 in scalar", mark);
    if (expecting_key()) {
      if (tag != "?" && tag != "!" && tag != std::string(kTagPrefix) + "str")
        abort_at("mapping keys must be strings", mark);
      return take_key(value, mark, anchor);
    }
    add(resolve(tag, value, mark), mark, anchor, Cost{1, value.size()}, value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_collection_tag(tag, "seq", mark);
    open(DocumentValue::array(), mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_collection_tag(tag, "map", mark);
    open(DocumentValue::object(), mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    DocumentValue value;
    YAML::anchor_t anchor = 0;
    Cost cost{1, 0};
    bool has_key = false;   // maps: a key is waiting for its value
    std::string key;
    SourcePos key_pos;
  };
  struct Anchored {
    DocumentValue value;
    Cost cost;
    std::optional<std::string> key_text;   // scalars: the text a key alias stands for
  };

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().has_key;
  }

  void take_key(std::string text, const YAML::Mark& mark, YAML::anchor_t anchor) {
    charge(Cost{1, text.size()}, mark);
    if (anchor != 0) anchors_[anchor] = Anchored{DocumentValue::string(text), Cost{1, text.size()}, text};
    Frame& top = stack_.back();
    top.has_key = true;
    top.key = std::move(text);
    top.key_pos = pos_of(mark);
  }

  // yaml-cpp reports ~, null and an empty key alike; the key keeps the word that was written.
  std::string null_key_text(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) return {};
    std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"})
      if (rest.starts_with(word)) return std::string(word);
    return {};
  }

  DocumentValue resolve(const std::string& tag, const std::string& value, const YAML::Mark& mark) {
    if (tag == "?") return resolve_plain(value);
    if (tag == "!") return DocumentValue::string(value);
    if (!tag.starts_with(kTagPrefix)) abort_at("unsupported YAML tag `" + tag + "`", mark);
    std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "str") return DocumentValue::string(value);
    DocumentValue v = resolve_plain(value);
    bool ok = (name == "null" && v.is_null()) || (name == "bool" && v.is_bool()) ||
              (name == "int" && (v.kind() == DocumentKind::u64 || v.kind() == DocumentKind::i64)) ||
              (name == "float" && (v.is_number() || v.is_null()));
    if (!ok) abort_at("invalid value for YAML tag `" + tag + "`", mark);
    if (name == "float" && v.is_number()) return finite_or_null(v.as_f64());
    return v;
  }

  void check_collection_tag(const std::string& tag, std::string_view kind, const YAML::Mark& mark) {
    if (tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + std::string(kind)) return;
    abort_at("unsupported YAML tag `" + tag + "`", mark);
  }

  void charge(Cost c, const YAML::Mark& mark) {
    total_.nodes += c.nodes;
    total_.bytes += c.bytes;
    if (total_.nodes > kMaxNodes || total_.bytes > kMaxTextBytes + source_.size())
      abort_at("YAML document is too large once its aliases are expanded", mark);
  }

  void open(DocumentValue v, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (expecting_key()) abort_at("mapping keys must be strings", mark);
    charge(Cost{1, 0}, mark);
    v.set_pos(pos_of(mark));
    stack_.push_back(Frame{std::move(v), anchor, Cost{1, 0}, false, {}, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.anchor != 0) anchors_[f.anchor] = Anchored{f.value, f.cost, std::nullopt};
    place(std::move(f.value), f.cost);
  }

  void add(DocumentValue v, const YAML::Mark& mark, YAML::anchor_t anchor, Cost cost,
           std::optional<std::string> key_text) {
    charge(cost, mark);
    v.set_pos(pos_of(mark));
    if (anchor != 0) anchors_[anchor] = Anchored{v, cost, std::move(key_text)};
    place(std::move(v), cost);
  }

  void place(DocumentValue v, Cost cost) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    top.cost.nodes += cost.nodes;
    top.cost.bytes += cost.bytes;
    if (top.value.is_array()) {
      top.value.items().push_back(std::move(v));
    } else {
      top.value.members().push_back(DocumentMember{std::move(top.key), std::move(v), top.key_pos});
      top.has_key = false;
      top.key.clear();
    }
  }

  std::string_view source_;
  int documents_ = 0;
  std::vector<Frame> stack_;
  std::optional<DocumentValue> root_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  Cost total_;
};

}  // namespace

DocumentResult parse_yaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  Builder builder(text);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YamlAbort& a) {
    return std::unexpected(a.error);
  } catch (const YAML::Exception& e) {
    return std::unexpected(DocumentReadError{e.msg, pos_of(e.mark)});
  }
  return builder.take_root();
}

bool yaml_key_is_string(std::string_view text, const DocumentMember& member) {
  const SourcePos pos = member.key_pos;
  if (pos.line == 0 || pos.column == 0) return true;
  std::size_t offset = 0;
  for (std::uint32_t line = 1; line < pos.line; ++line) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return true;
    ++offset;
  }
  offset += pos.column - 1;
  if (offset > text.size()) return true;
  const std::string_view at = text.substr(offset);
  // Quoted, tagged (the reader refuses every tag but the string ones), anchored or aliased.
  if (!at.empty() && (at[0] == '"' || at[0] == '\'' || at[0] == '!' || at[0] == '&' || at[0] == '*')) return true;
  if (!at.starts_with(member.key)) return true;
  return resolve_plain(member.key).is_string();
}

}  // namespace ow::config
