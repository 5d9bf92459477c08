#include "base/record/json_tree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <boost/json.hpp>

#include "base/record/serializer.hpp"
#include "base/utf8.hpp"

namespace ow::rl {

struct JsonTreeBuilder {
  static JsonTree make(std::shared_ptr<const detail::JsonTreeData> data) { return JsonTree(std::move(data)); }
  static JsonNode node(const JsonTree& tree, std::uint32_t index) { return JsonNode(tree.data_.get(), index); }
};

namespace {

using detail::JsonNodeData;
using detail::JsonTreeData;

enum class Code {
  eof_value,
  eof_string,
  eof_list,
  eof_object,
  expected_value,
  expected_ident,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  key_must_be_a_string,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  lone_leading_surrogate,
  unexpected_end_of_hex_escape,
  trailing_characters,
  trailing_comma,
  recursion_limit,
};

const char* code_text(Code c) {
  switch (c) {
    case Code::eof_value: return "EOF while parsing a value";
    case Code::eof_string: return "EOF while parsing a string";
    case Code::eof_list: return "EOF while parsing a list";
    case Code::eof_object: return "EOF while parsing an object";
    case Code::expected_value: return "expected value";
    case Code::expected_ident: return "expected ident";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::key_must_be_a_string: return "key must be a string";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode_code_point: return "invalid unicode code point";
    case Code::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::trailing_characters: return "trailing characters";
    case Code::trailing_comma: return "trailing comma";
    case Code::recursion_limit: return "recursion limit exceeded";
  }
  return "";
}

SourcePos position_in(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::string_view before = text.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  auto lines = std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return {static_cast<std::uint32_t>(1 + lines), static_cast<std::uint32_t>(index - line_start)};
}

// 1: white space; 2: ends a run of plain string bytes ('"', '\\', control characters).
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  t[' '] = t['\n'] = t['\t'] = t['\r'] = 1;
  for (int c = 0; c < 0x20; ++c) t[c] |= 2;
  t['"'] = 2;
  t['\\'] = 2;
  return t;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Recursive descent mirroring serde_json's deserializer, so that every error has its text
// and the position serde_json reports: "error" positions count the bytes consumed so far,
// "peek" positions include the byte looked at.
class Parser {
 public:
  Parser(std::string_view text, JsonTreeData& d) : s_(text.data()), n_(text.size()), d_(d) { pending_.reserve(64); }

  bool parse_document() {
    if (!parse_value()) return false;
    skip_ws();
    if (i_ < n_) return peek_error(Code::trailing_characters);
    return true;
  }

  // serde_json's StreamDeserializer: white-space separated values until the end of the text.
  // A value that does not end in a delimiter (a number, a literal) must be followed by white
  // space, a bracket, a quote, ',' or ':'; otherwise it is lost to a trailing-characters error.
  // Each accepted value adds its root node index and its end offset to `values`.
  bool parse_stream(std::vector<std::pair<std::uint32_t, std::size_t>>& values, std::size_t& value_begin) {
    for (;;) {
      skip_ws();
      value_begin = i_;
      if (i_ == n_) return true;
      const char first = s_[i_];
      const bool self_delimited = first == '[' || first == '"' || first == '{';
      const auto root = static_cast<std::uint32_t>(d_.nodes.size());
      if (!parse_value()) return false;
      if (!self_delimited && i_ < n_) {
        switch (s_[i_]) {
          case ' ': case '\n': case '\t': case '\r': case '"': case '[': case ']': case '{': case '}':
          case ',': case ':':
            break;
          default:
            return peek_error(Code::trailing_characters);
        }
      }
      values.emplace_back(root, i_);
    }
  }

  JsonSyntaxError error_value() const { return error_; }

 private:
  bool error_at(Code c, std::size_t index) {
    error_.cls = c <= Code::eof_object ? JsonSyntaxError::Class::eof : JsonSyntaxError::Class::syntax;
    error_.message = code_text(c);
    error_.pos = position_in({s_, n_}, index);
    return false;
  }
  bool error(Code c) { return error_at(c, i_); }
  bool peek_error(Code c) { return error_at(c, std::min(n_, i_ + 1)); }

  void skip_ws() {
    while (i_ < n_ && (kClass[static_cast<unsigned char>(s_[i_])] & 1)) ++i_;
  }

  std::uint32_t add_node(NodeKind kind, std::size_t begin) {
    auto& nodes = d_.nodes;
    nodes.push_back(JsonNodeData{0, 0, kind, static_cast<std::uint32_t>(begin), 0});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  bool parse_value() {
    skip_ws();
    if (i_ == n_) return peek_error(Code::eof_value);
    const std::size_t begin = i_;
    switch (s_[i_]) {
      case 'n': return parse_ident("null", NodeKind::null, 0);
      case 't': return parse_ident("true", NodeKind::boolean, 1);
      case 'f': return parse_ident("false", NodeKind::boolean, 0);
      case '-':
        ++i_;
        return parse_number(false, begin);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(true, begin);
      case '"': {
        std::uint32_t idx = add_node(NodeKind::string, begin);
        return parse_string(idx);
      }
      case '[':
        if (--remaining_depth_ == 0) return peek_error(Code::recursion_limit);
        if (!parse_array(begin)) return false;
        ++remaining_depth_;
        return true;
      case '{':
        if (--remaining_depth_ == 0) return peek_error(Code::recursion_limit);
        if (!parse_object(begin)) return false;
        ++remaining_depth_;
        return true;
      default:
        return peek_error(Code::expected_value);
    }
  }

  bool parse_ident(std::string_view word, NodeKind kind, std::uint64_t payload) {
    const std::size_t begin = i_;
    ++i_;
    for (char expected : word.substr(1)) {
      if (i_ == n_) return error(Code::eof_value);
      if (s_[i_++] != expected) return error(Code::expected_ident);
    }
    std::uint32_t idx = add_node(kind, begin);
    d_.nodes[idx].payload = payload;
    d_.nodes[idx].end = static_cast<std::uint32_t>(i_);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(bool positive, std::size_t begin) {
    if (i_ == n_) return error(Code::eof_value);
    char c = s_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    bool nonzero = false;
    std::size_t int_digits = 0;   // integer digits from the first non-zero one
    std::size_t frac_zeros = 0;   // leading zeros of the fraction when the integer part is 0
    if (c == '0') {
      if (i_ < n_ && is_digit(s_[i_])) return peek_error(Code::invalid_number);
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      nonzero = true;
      int_digits = 1;
      while (i_ < n_ && is_digit(s_[i_])) {
        std::uint64_t digit = static_cast<std::uint64_t>(s_[i_] - '0');
        if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
        if (!is_float) significand = significand * 10 + digit;
        ++int_digits;
        ++i_;
      }
    } else {
      return error(Code::invalid_number);
    }
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      std::size_t frac_begin = i_;
      while (i_ < n_ && is_digit(s_[i_])) {
        if (!nonzero) {
          if (s_[i_] == '0')
            ++frac_zeros;
          else
            nonzero = true;
        }
        ++i_;
      }
      if (i_ == frac_begin) return peek_error(i_ < n_ ? Code::invalid_number : Code::eof_value);
    }
    std::int64_t exp = 0;
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
      if (i_ == n_) return error(Code::eof_value);
      c = s_[i_++];
      if (!is_digit(c)) return error(Code::invalid_number);
      exp = c - '0';
      bool exp_overflow = false;
      while (i_ < n_ && is_digit(s_[i_])) {
        ++i_;
        if (exp_overflow) continue;
        exp = exp * 10 + (s_[i_ - 1] - '0');
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          // Beyond any double: infinity is an error, zero is zero.
          if (nonzero && positive_exp) return error(Code::number_out_of_range);
          exp_overflow = true;
        }
      }
      if (exp_overflow) {
        std::uint32_t idx = add_node(NodeKind::f64, begin);
        d_.nodes[idx].payload = std::bit_cast<std::uint64_t>(positive ? 0.0 : -0.0);
        d_.nodes[idx].end = static_cast<std::uint32_t>(i_);
        return true;
      }
      if (!positive_exp) exp = -exp;
    }
    std::uint32_t idx = add_node(NodeKind::f64, begin);
    JsonNodeData* node = &d_.nodes[idx];
    node->end = static_cast<std::uint32_t>(i_);
    if (!is_float) {
      if (positive) {
        node->kind = NodeKind::u64;
        node->payload = significand;
      } else if (significand == 0) {
        node->payload = std::bit_cast<std::uint64_t>(-0.0);
      } else if (significand <= (std::uint64_t{1} << 63)) {
        node->kind = NodeKind::i64;
        node->payload = ~significand + 1;   // two's complement of the magnitude
      } else {
        node->payload = std::bit_cast<std::uint64_t>(-static_cast<double>(significand));
      }
      return true;
    }
    double v = 0;
    auto r = std::from_chars(s_ + begin, s_ + i_, v);
    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc{} && std::isinf(v))) {
      // Decimal magnitude decides between overflow (an error) and underflow (zero).
      std::int64_t magnitude = int_digits > 0 ? static_cast<std::int64_t>(int_digits) + exp
                                              : exp - static_cast<std::int64_t>(frac_zeros);
      if (nonzero && magnitude > 0) return error(Code::number_out_of_range);
      v = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc{}) {
      return error(Code::invalid_number);
    }
    node->payload = std::bit_cast<std::uint64_t>(v);
    return true;
  }

  // Hex digits of a \u escape; i_ is just after the 'u'.
  bool hex4(std::uint32_t& out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return error(Code::eof_string);
    }
    int a = hex_value(s_[i_]), b = hex_value(s_[i_ + 1]), c = hex_value(s_[i_ + 2]), d = hex_value(s_[i_ + 3]);
    i_ += 4;
    if ((a | b | c | d) < 0) return error(Code::invalid_escape);
    out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
  }

  bool parse_escape(std::string& out) {
    if (i_ == n_) return error(Code::eof_string);
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return error(Code::invalid_escape);
    }
    std::uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::lone_leading_surrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      base::append_utf8(out, n1);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ == n_) return error(Code::eof_string);
      if (s_[i_++] != expected) return error(Code::unexpected_end_of_hex_escape);
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::lone_leading_surrogate);
    base::append_utf8(out, static_cast<char32_t>(((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Advances over bytes that need no attention inside a string, eight at a time where it can.
  void skip_plain(unsigned char& high) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::uint64_t high_bits = 0;
    while (n_ - i_ >= 8) {
      std::uint64_t v;
      std::memcpy(&v, s_ + i_, 8);
      auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
      std::uint64_t special = has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\')) |
                              ((v - kOnes * 0x20) & ~v & kHigh);
      if (special) break;
      high_bits |= v;
      i_ += 8;
    }
    if (high_bits & kHigh) high |= 0x80;
    while (i_ < n_ && !(kClass[static_cast<unsigned char>(s_[i_])] & 2)) high |= static_cast<unsigned char>(s_[i_++]);
  }

  // i_ is at the opening quote.
  bool parse_string(std::uint32_t idx) {
    ++i_;
    const std::size_t content_begin = i_;
    std::size_t run = i_;
    std::size_t arena_begin = 0;
    bool escaped = false;
    unsigned char high = 0;
    std::string& text = d_.text;
    for (;;) {
      skip_plain(high);
      if (i_ == n_) return error(Code::eof_string);
      char c = s_[i_];
      if (c == '"') break;
      if (c != '\\') {
        ++i_;
        return error(Code::control_character);
      }
      if (!escaped) {
        escaped = true;
        arena_begin = text.size();
      }
      text.append(s_ + run, i_ - run);
      ++i_;
      if (!parse_escape(text)) return false;
      run = i_;
    }
    const std::size_t content_end = i_;
    ++i_;
    if ((high & 0x80) && !is_valid_utf8({s_ + content_begin, content_end - content_begin}))
      return error(Code::invalid_unicode_code_point);
    JsonNodeData& node = d_.nodes[idx];
    if (escaped) {
      text.append(s_ + run, content_end - run);
      node.payload = arena_begin;
      node.count = static_cast<std::uint32_t>(text.size() - arena_begin);
    } else {
      node.payload = content_begin;   // the source copy opens the text buffer
      node.count = static_cast<std::uint32_t>(content_end - content_begin);
    }
    node.end = static_cast<std::uint32_t>(i_);
    return true;
  }

  void finish_container(std::uint32_t idx, std::size_t base, std::uint32_t count) {
    JsonNodeData& node = d_.nodes[idx];
    node.payload = d_.children.size();
    node.count = count;
    node.end = static_cast<std::uint32_t>(i_);
    d_.children.insert(d_.children.end(), pending_.begin() + static_cast<std::ptrdiff_t>(base), pending_.end());
    pending_.resize(base);
  }

  bool parse_array(std::size_t begin) {
    std::uint32_t idx = add_node(NodeKind::array, begin);
    ++i_;
    const std::size_t base = pending_.size();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) return peek_error(Code::eof_list);
      char c = s_[i_];
      if (c == ']') break;
      if (!first) {
        if (c != ',') return peek_error(Code::expected_list_comma_or_end);
        ++i_;
        skip_ws();
        if (i_ == n_) return peek_error(Code::eof_value);
        if (s_[i_] == ']') return peek_error(Code::trailing_comma);
      }
      std::uint32_t child = static_cast<std::uint32_t>(d_.nodes.size());
      if (!parse_value()) return false;
      pending_.push_back(child);
    }
    ++i_;
    finish_container(idx, base, static_cast<std::uint32_t>(pending_.size() - base));
    return true;
  }

  bool parse_object(std::size_t begin) {
    std::uint32_t idx = add_node(NodeKind::object, begin);
    ++i_;
    const std::size_t base = pending_.size();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) return peek_error(Code::eof_object);
      char c = s_[i_];
      if (c == '}') break;
      if (!first) {
        if (c != ',') return peek_error(Code::expected_object_comma_or_end);
        ++i_;
        skip_ws();
        if (i_ == n_) return peek_error(Code::eof_value);
        c = s_[i_];
        if (c == '}') return peek_error(Code::trailing_comma);
      }
      if (c != '"') return peek_error(Code::key_must_be_a_string);
      std::uint32_t key = add_node(NodeKind::string, i_);
      if (!parse_string(key)) return false;
      skip_ws();
      if (i_ == n_) return peek_error(Code::eof_object);
      if (s_[i_] != ':') return peek_error(Code::expected_colon);
      ++i_;
      std::uint32_t value = static_cast<std::uint32_t>(d_.nodes.size());
      if (!parse_value()) return false;
      pending_.push_back(key);
      pending_.push_back(value);
    }
    ++i_;
    finish_container(idx, base, static_cast<std::uint32_t>((pending_.size() - base) / 2));
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  JsonTreeData& d_;
  std::vector<std::uint32_t> pending_;   // child nodes of the containers still open
  int remaining_depth_ = 128;
  JsonSyntaxError error_;
};

void add_dom_node(JsonTreeData& d, const boost::json::value& v) {
  const auto idx = static_cast<std::uint32_t>(d.nodes.size());
  d.nodes.push_back({});
  auto set = [&](NodeKind kind, std::uint64_t payload, std::uint32_t count = 0) {
    d.nodes[idx].kind = kind;
    d.nodes[idx].payload = payload;
    d.nodes[idx].count = count;
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      set(NodeKind::null, 0);
      return;
    case boost::json::kind::bool_:
      set(NodeKind::boolean, v.get_bool() ? 1 : 0);
      return;
    case boost::json::kind::int64: {
      std::int64_t i = v.get_int64();
      set(i >= 0 ? NodeKind::u64 : NodeKind::i64, static_cast<std::uint64_t>(i));
      return;
    }
    case boost::json::kind::uint64:
      set(NodeKind::u64, v.get_uint64());
      return;
    case boost::json::kind::double_:
      set(NodeKind::f64, std::bit_cast<std::uint64_t>(v.get_double()));
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      set(NodeKind::string, d.text.size(), static_cast<std::uint32_t>(s.size()));
      d.text.append(s.data(), s.size());
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      std::vector<std::uint32_t> kids;
      kids.reserve(a.size());
      for (const auto& e : a) {
        kids.push_back(static_cast<std::uint32_t>(d.nodes.size()));
        add_dom_node(d, e);
      }
      set(NodeKind::array, d.children.size(), static_cast<std::uint32_t>(a.size()));
      d.children.insert(d.children.end(), kids.begin(), kids.end());
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<std::uint32_t> kids;
      kids.reserve(2 * o.size());
      for (const auto& m : o) {
        kids.push_back(static_cast<std::uint32_t>(d.nodes.size()));
        d.nodes.push_back({d.text.size(), static_cast<std::uint32_t>(m.key().size()), NodeKind::string, 0, 0});
        d.text.append(m.key().data(), m.key().size());
        kids.push_back(static_cast<std::uint32_t>(d.nodes.size()));
        add_dom_node(d, m.value());
      }
      set(NodeKind::object, d.children.size(), static_cast<std::uint32_t>(o.size()));
      d.children.insert(d.children.end(), kids.begin(), kids.end());
      return;
    }
  }
}

}  // namespace

SourcePos detail::JsonTreeData::position_of(std::size_t index) const {
  if (!has_source) return {};
  return position_in({text.data(), source_size}, index);
}

double JsonNode::as_f64() const {
  const auto& n = node();
  switch (n.kind) {
    case NodeKind::u64: return static_cast<double>(n.payload);
    case NodeKind::i64: return static_cast<double>(static_cast<std::int64_t>(n.payload));
    default: return std::bit_cast<double>(n.payload);
  }
}

SourcePos JsonNode::after_key_position(std::size_t i) const {
  if (!tree_->has_source) return {};
  std::size_t at = key_node(i).end_offset();
  while (at < tree_->source_size && (kClass[static_cast<unsigned char>(tree_->text[at])] & 1)) ++at;
  return tree_->position_of(at);
}

std::string_view JsonNode::source_text() const {
  if (!tree_->has_source) return {};
  const auto& n = node();
  return {tree_->text.data() + n.begin, static_cast<std::size_t>(n.end - n.begin)};
}

std::string JsonSyntaxError::display() const {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// Reading a log parses one line after another, and each line's text and node arrays would be
// allocated and freed anew: a thread keeps the storage of its last tree that nothing holds any
// more for its next parse. Large trees are freed as before.
constexpr std::size_t kSpareBytes = 256 * 1024;

struct SpareTree {
  JsonTreeData* data = nullptr;
  ~SpareTree();
};
thread_local bool spare_gone = false;   // trivially destroyed: readable while the thread ends
thread_local SpareTree spare;

SpareTree::~SpareTree() {
  spare_gone = true;
  delete std::exchange(data, nullptr);
}

std::size_t held_bytes(const JsonTreeData& d) {
  return d.text.capacity() + d.nodes.capacity() * sizeof(JsonNodeData) + d.children.capacity() * sizeof(std::uint32_t);
}

void recycle_tree_data(JsonTreeData* d) {
  if (spare_gone || spare.data != nullptr || held_bytes(*d) > kSpareBytes) {
    delete d;
    return;
  }
  spare.data = d;
}

// The tree's storage with the source copied in and room for the nodes.
std::shared_ptr<JsonTreeData> tree_data_for(std::string_view text) {
  JsonTreeData* reused = spare_gone ? nullptr : std::exchange(spare.data, nullptr);
  if (reused != nullptr) {
    reused->text.clear();
    reused->nodes.clear();
    reused->children.clear();
  }
  std::unique_ptr<JsonTreeData> owned(reused != nullptr ? reused : new JsonTreeData);
  std::shared_ptr<JsonTreeData> data(owned.get(), recycle_tree_data);
  owned.release();
  data->text.reserve(text.size() + text.size() / 16);
  data->text.assign(text);
  data->source_size = text.size();
  data->has_source = true;
  // Records have about one node per eight bytes; small texts get room for more so that
  // parsing a line rarely regrows the arrays.
  const std::size_t estimate = text.size() < 65536 ? text.size() / 6 + 8 : text.size() / 8;
  data->nodes.reserve(estimate);
  data->children.reserve(estimate);
  return data;
}

}  // namespace

std::expected<JsonTree, JsonSyntaxError> parse_json_text(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(JsonSyntaxError{JsonSyntaxError::Class::syntax, "JSON text too large", {1, 0}});
  auto data = tree_data_for(text);
  Parser parser(text, *data);
  if (!parser.parse_document()) return std::unexpected(parser.error_value());
  return JsonTreeBuilder::make(std::move(data));
}

JsonStream parse_json_stream(std::string_view text) {
  JsonStream out;
  auto data = std::make_shared<JsonTreeData>();
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    out.error = JsonSyntaxError{JsonSyntaxError::Class::syntax, "JSON text too large", {1, 0}};
    out.tree = JsonTreeBuilder::make(std::move(data));
    return out;
  }
  data = tree_data_for(text);
  std::vector<std::pair<std::uint32_t, std::size_t>> roots;
  Parser parser(text, *data);
  if (!parser.parse_stream(roots, out.error_offset)) out.error = parser.error_value();
  out.tree = JsonTreeBuilder::make(std::move(data));
  out.values.reserve(roots.size());
  for (const auto& [root, end] : roots) out.values.push_back({JsonTreeBuilder::node(out.tree, root), end});
  return out;
}

JsonTree tree_from_dom(const boost::json::value& v) {
  auto data = std::make_shared<JsonTreeData>();
  add_dom_node(*data, v);
  return JsonTreeBuilder::make(std::move(data));
}

JsonTree tree_without_source(const JsonTree& tree) {
  auto data = std::make_shared<JsonTreeData>(*tree.data_);
  data->has_source = false;
  data->source_size = 0;   // decoded strings stay in `text`; only the source view goes
  return JsonTreeBuilder::make(std::move(data));
}

boost::json::value dom_from_node(JsonNode n) {
  switch (n.kind()) {
    case NodeKind::null: return nullptr;
    case NodeKind::boolean: return n.as_bool();
    case NodeKind::u64: return n.as_u64();
    case NodeKind::i64: return n.as_i64();
    case NodeKind::f64: return n.as_f64();
    case NodeKind::string: {
      std::string_view s = n.as_string();
      return boost::json::string(s.data(), s.size());
    }
    case NodeKind::array: {
      boost::json::array a;
      a.reserve(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) a.push_back(dom_from_node(n.element(i)));
      return a;
    }
    case NodeKind::object: {
      boost::json::object o;
      o.reserve(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) {
        std::string_view k = n.key(i);
        o.insert_or_assign(boost::json::string_view(k.data(), k.size()), dom_from_node(n.value(i)));
      }
      return o;
    }
  }
  return nullptr;
}

void serialize_node(JsonNode n, Serializer& out) {
  switch (n.kind()) {
    case NodeKind::null: out.unit(); return;
    case NodeKind::boolean: out.boolean(n.as_bool()); return;
    case NodeKind::u64: out.u64(n.as_u64()); return;
    case NodeKind::i64: out.i64(n.as_i64()); return;
    case NodeKind::f64: out.f64(n.as_f64()); return;
    case NodeKind::string: out.str(n.as_string()); return;
    case NodeKind::array:
      out.begin_seq(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) serialize_node(n.element(i), out);
      out.end_seq();
      return;
    case NodeKind::object:
      out.begin_map(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) {
        out.str(n.key(i));
        serialize_node(n.value(i), out);
      }
      out.end_map();
      return;
  }
}

}  // namespace ow::rl
