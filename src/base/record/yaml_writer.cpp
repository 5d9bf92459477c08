#include "base/record/yaml_writer.hpp"

#include <boost/json.hpp>

#include "base/record/json_writer.hpp"
#include "base/utf8.hpp"

namespace ow::rl {

namespace json = boost::json;

namespace {

bool is_plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Conservative: a plain scalar only when it starts with a letter, `_` or `/` (never a number,
// an indicator or ".inf") and is not one of the words the core schema reads as null or boolean.
bool writes_plain(std::string_view s) {
  if (s.empty()) return false;
  const char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' || first == '/')) return false;
  for (char c : s)
    if (!is_plain_char(c)) return false;
  return !ascii_iequals(s, "null") && !ascii_iequals(s, "true") && !ascii_iequals(s, "false");
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

// A double-quoted scalar. YAML wants every non-printable character escaped: C0 controls,
// DEL and the C1 block (except NEL, which is escaped too so that no line break hides in it).
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      append_hex_escape(out, b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
}

void append_string(std::string& out, std::string_view s) {
  if (!base::is_valid_utf8(s)) throw WriteError("string contains invalid UTF-8 characters");
  if (writes_plain(s)) {
    out += s;
  } else {
    append_quoted(out, s);
  }
}

bool is_block(const json::value& v) {
  return (v.is_object() && !v.as_object().empty()) || (v.is_array() && !v.as_array().empty());
}

// A scalar or an empty container, on the current line.
void append_inline(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.as_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.as_int64()); break;
    case json::kind::uint64: out += std::to_string(v.as_uint64()); break;
    case json::kind::double_: append_f64(out, v.as_double()); break;
    case json::kind::string: append_string(out, v.as_string()); break;
    case json::kind::array: out += "[]"; break;
    case json::kind::object: out += "{}"; break;
  }
}

void append_block(std::string& out, const json::value& v, std::size_t indent, bool continues_line);

// What follows "key:" or "-": a nested block on the next lines, or an inline value.
void append_after_indicator(std::string& out, const json::value& v, std::size_t indent, bool nested_on_same_line) {
  if (!is_block(v)) {
    out += ' ';
    append_inline(out, v);
    out += '\n';
  } else if (nested_on_same_line) {
    out += ' ';
    append_block(out, v, indent + 2, true);
  } else {
    out += '\n';
    append_block(out, v, indent + 2, false);
  }
}

// A non-empty container; with `continues_line` its first line goes where the caller stands.
void append_block(std::string& out, const json::value& v, std::size_t indent, bool continues_line) {
  bool first = true;
  auto line_start = [&] {
    if (!(first && continues_line)) out.append(indent, ' ');
    first = false;
  };
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) {
      line_start();
      append_string(out, kv.key());
      out += ':';
      append_after_indicator(out, kv.value(), indent, false);
    }
    return;
  }
  for (const auto& e : v.as_array()) {
    line_start();
    out += '-';
    append_after_indicator(out, e, indent, true);
  }
}

}  // namespace

std::string yaml_text(const json::value& v) {
  std::string out;
  if (is_block(v)) {
    append_block(out, v, 0, false);
  } else {
    append_inline(out, v);
    out += '\n';
  }
  return out;
}

std::string YamlWriter::finish() { return yaml_text(dom_.take()); }

}  // namespace ow::rl
