#include "tool_flow/interp/json_module.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_flow/interp/bigint.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/text.hpp"

namespace ow::tool_flow::interp {

// Its own namespace: the module compiles as a unity build.
namespace json_text {

// Deeper documents stop with CPython's RecursionError rather than the C++ stack.
constexpr std::size_t kMaxDepth = 900;

void append_utf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// A recursive-descent reader over the document's bytes; positions in messages count code
// points, as CPython's indices into a str do.
class Reader {
 public:
  Reader(const std::string& doc, ResourceTracker& tracker) : doc_(doc), tracker_(tracker) {}

  Result<Value> document() {
    skip_space();
    Value v = OW_TRY(value(0));
    skip_space();
    if (at_ != doc_.size()) return fail("Extra data", at_);
    return v;
  }

 private:
  std::unexpected<Unwinding> fail(std::string_view what, std::size_t byte) const {
    const std::size_t pos = utf8_length(std::string_view(doc_).substr(0, byte));
    std::size_t line = 1;
    std::size_t last_newline = std::string::npos;
    for (std::size_t i = 0; i < byte; ++i)
      if (doc_[i] == '\n') {
        ++line;
        last_newline = i;
      }
    const std::size_t column =
        last_newline == std::string::npos ? pos + 1 : pos - utf8_length(std::string_view(doc_).substr(0, last_newline + 1)) + 1;
    return raise(Exc::JSONDecodeError, fmt::format("{}: line {} column {} (char {})", what, line, column, pos));
  }

  void skip_space() {
    while (at_ < doc_.size() && (doc_[at_] == ' ' || doc_[at_] == '\t' || doc_[at_] == '\n' || doc_[at_] == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    if (doc_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }

  Result<Value> value(std::size_t depth) {
    OW_TRY(tracker_.check());
    if (at_ >= doc_.size()) return fail("Expecting value", at_);
    const char c = doc_[at_];
    if (c == '"') return string();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (literal("null")) return Value();
    if (literal("true")) return Value::from_bool(true);
    if (literal("false")) return Value::from_bool(false);
    if (literal("NaN")) return Value::from_float(std::nan(""));
    if (literal("Infinity")) return Value::from_float(HUGE_VAL);
    if (literal("-Infinity")) return Value::from_float(-HUGE_VAL);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail("Expecting value", at_);
  }

  Result<Value> number() {
    const std::size_t start = at_;
    if (doc_[at_] == '-') ++at_;
    if (at_ >= doc_.size() || !(doc_[at_] >= '0' && doc_[at_] <= '9')) return fail("Expecting value", start);
    if (doc_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < doc_.size() && doc_[at_] >= '0' && doc_[at_] <= '9') ++at_;
    }
    bool is_float = false;
    if (at_ + 1 < doc_.size() && doc_[at_] == '.' && doc_[at_ + 1] >= '0' && doc_[at_ + 1] <= '9') {
      is_float = true;
      ++at_;
      while (at_ < doc_.size() && doc_[at_] >= '0' && doc_[at_] <= '9') ++at_;
    }
    if (at_ < doc_.size() && (doc_[at_] == 'e' || doc_[at_] == 'E')) {
      std::size_t e = at_ + 1;
      if (e < doc_.size() && (doc_[e] == '+' || doc_[e] == '-')) ++e;
      if (e < doc_.size() && doc_[e] >= '0' && doc_[e] <= '9') {
        is_float = true;
        at_ = e;
        while (at_ < doc_.size() && doc_[at_] >= '0' && doc_[at_] <= '9') ++at_;
      }
    }
    const std::string text = doc_.substr(start, at_ - start);
    if (is_float) return Value::from_float(std::strtod(text.c_str(), nullptr));
    std::int64_t small = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), small);
    if (ec == std::errc() && p == text.data() + text.size()) return Value::from_int(small);
    OW_TRY(tracker_.reserve(text.size()));
    return make_int(BigInt(text));
  }

  Result<Value> string() {
    const std::size_t start = at_++;
    std::string out;
    for (;;) {
      if (at_ >= doc_.size()) return fail("Unterminated string starting at", start);
      const char c = doc_[at_];
      if (c == '"') {
        ++at_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("Invalid control character at", at_);
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      const std::size_t escape = at_;
      if (++at_ >= doc_.size()) return fail("Unterminated string starting at", start);
      const char e = doc_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4(at_);
          if (!unit) return fail("Invalid \\uXXXX escape", escape + 1);
          at_ += 4;
          char32_t code = *unit;
          if (code >= 0xD800 && code <= 0xDBFF && doc_.compare(at_, 2, "\\u") == 0) {
            if (auto low = hex4(at_ + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
              at_ += 6;
            }
          }
          append_utf8(out, code);
          break;
        }
        default: return fail("Invalid \\escape", escape);
      }
    }
    OW_TRY(tracker_.reserve(out.size()));
    return make_str(std::move(out));
  }

  std::optional<char32_t> hex4(std::size_t from) const {
    if (from + 4 > doc_.size()) return std::nullopt;
    char32_t code = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      const char h = doc_[i];
      int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<char32_t>(digit);
    }
    return code;
  }

  Result<Value> array(std::size_t depth) {
    if (depth > kMaxDepth)
      return raise(Exc::RecursionError, "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
    ++at_;
    std::vector<Value> items;
    skip_space();
    if (at_ < doc_.size() && doc_[at_] == ']') {
      ++at_;
      return make_list(std::move(items));
    }
    for (;;) {
      skip_space();
      Value item = OW_TRY(value(depth + 1));
      OW_TRY(grow(items));
      items.push_back(std::move(item));
      skip_space();
      if (at_ < doc_.size() && doc_[at_] == ']') {
        ++at_;
        return make_list(std::move(items));
      }
      if (at_ >= doc_.size() || doc_[at_] != ',') return fail("Expecting ',' delimiter", at_);
      ++at_;
    }
  }

  Result<Value> object(std::size_t depth) {
    if (depth > kMaxDepth)
      return raise(Exc::RecursionError, "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
    ++at_;
    auto* dict = new DictObject();
    Value out(dict);
    skip_space();
    if (at_ < doc_.size() && doc_[at_] == '}') {
      ++at_;
      return out;
    }
    for (;;) {
      if (at_ >= doc_.size() || doc_[at_] != '"') return fail("Expecting property name enclosed in double quotes", at_);
      Value key = OW_TRY(string());
      skip_space();
      if (at_ >= doc_.size() || doc_[at_] != ':') return fail("Expecting ':' delimiter", at_);
      ++at_;
      skip_space();
      Value item = OW_TRY(value(depth + 1));
      OW_TRY(tracker_.reserve(2 * sizeof(Value)));
      dict->set(std::move(key), std::move(item));
      skip_space();
      if (at_ < doc_.size() && doc_[at_] == '}') {
        ++at_;
        return out;
      }
      if (at_ >= doc_.size() || doc_[at_] != ',') return fail("Expecting ',' delimiter", at_);
      ++at_;
      skip_space();
    }
  }

  Status grow(std::vector<Value>& items) {
    if (items.size() < items.capacity()) return {};
    const std::size_t capacity = std::max<std::size_t>(4, items.capacity() * 2);
    OW_TRY(tracker_.reserve(capacity * sizeof(Value)));
    items.reserve(capacity);
    return {};
  }

  const std::string& doc_;
  ResourceTracker& tracker_;
  std::size_t at_ = 0;
};

struct DumpOptions {
  std::optional<std::string> indent;
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool sort_keys = false;
  bool ensure_ascii = true;
};

void quote(std::string& out, const std::string& text, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t code = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if (code >= 0x10000) {
      const char32_t v = code - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
    }
  }
  out += '"';
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return repr(Value::from_float(d));
}

class Writer {
 public:
  Writer(const DumpOptions& options, ResourceTracker& tracker) : options_(options), tracker_(tracker) {}

  Status write(const Value& v, std::size_t level) {
    OW_TRY(tracker_.check());
    switch (v.kind()) {
      case Kind::none: out_ += "null"; return {};
      case Kind::boolean: out_ += v.as_bool() ? "true" : "false"; return {};
      case Kind::integer:
      case Kind::big_integer: out_ += str(v); return {};
      case Kind::floating: out_ += float_text(v.as_float()); return {};
      case Kind::str: quote(out_, v.as<StrObject>().text(), options_.ensure_ascii); return charge();
      case Kind::list:
      case Kind::tuple: {
        const auto& items = v.is(Kind::list) ? v.as<ListObject>().items : v.as<TupleObject>().items;
        OW_TRY(enter(v));
        if (items.empty()) {
          out_ += "[]";
        } else {
          out_ += '[';
          for (std::size_t i = 0; i < items.size(); ++i) {
            separator(i == 0, level + 1);
            OW_TRY(write(items[i], level + 1));
          }
          close(level);
          out_ += ']';
        }
        leave();
        return charge();
      }
      case Kind::dict: {
        OW_TRY(enter(v));
        std::vector<std::pair<Value, Value>> entries = v.as<DictObject>().entries;
        if (options_.sort_keys) {
          std::optional<Unwinding> failure;
          std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
            if (failure) return false;
            auto r = less(a.first, b.first);
            if (!r) {
              failure = std::move(r.error());
              return false;
            }
            return *r;
          });
          if (failure) return std::unexpected(std::move(*failure));
        }
        if (entries.empty()) {
          out_ += "{}";
        } else {
          out_ += '{';
          for (std::size_t i = 0; i < entries.size(); ++i) {
            separator(i == 0, level + 1);
            std::string key = OW_TRY(key_text(entries[i].first));
            quote(out_, key, options_.ensure_ascii);
            out_ += options_.key_separator;
            OW_TRY(write(entries[i].second, level + 1));
          }
          close(level);
          out_ += '}';
        }
        leave();
        return charge();
      }
      default:
        return raise(Exc::TypeError, fmt::format("Object of type {} is not JSON serializable", type_name(v)));
    }
  }

  std::string take() { return std::move(out_); }

 private:
  static Result<std::string> key_text(const Value& key) {
    switch (key.kind()) {
      case Kind::str: return key.as<StrObject>().text();
      case Kind::none: return std::string("null");
      case Kind::boolean: return std::string(key.as_bool() ? "true" : "false");
      case Kind::integer:
      case Kind::big_integer: return str(key);
      case Kind::floating: return float_text(key.as_float());
      default:
        return raise(Exc::TypeError, fmt::format("keys must be str, int, float, bool or None, not {}", type_name(key)));
    }
  }

  void separator(bool first, std::size_t level) {
    if (!first) out_ += options_.item_separator;
    if (options_.indent) {
      out_ += '\n';
      for (std::size_t i = 0; i < level; ++i) out_ += *options_.indent;
    }
  }
  void close(std::size_t level) {
    if (!options_.indent) return;
    out_ += '\n';
    for (std::size_t i = 0; i < level; ++i) out_ += *options_.indent;
  }
  Status enter(const Value& container) {
    const void* identity = container.object();
    if (std::find(open_.begin(), open_.end(), identity) != open_.end())
      return raise(Exc::ValueError, "Circular reference detected");
    if (open_.size() >= kMaxDepth) return raise(Exc::RecursionError, "maximum recursion depth exceeded while encoding a JSON object");
    open_.push_back(identity);
    return {};
  }
  void leave() { open_.pop_back(); }
  Status charge() {
    if (out_.size() <= charged_) return {};
    OW_TRY(tracker_.reserve(out_.size() - charged_));
    charged_ = out_.size();
    return {};
  }

  const DumpOptions& options_;
  ResourceTracker& tracker_;
  std::string out_;
  std::size_t charged_ = 0;
  std::vector<const void*> open_;
};

}  // namespace json_text

Result<Value> json_loads(Interpreter& in, std::span<const Value> args, const Kwargs& kwargs) {
  if (!kwargs.empty())
    return raise(Exc::TypeError, fmt::format("loads() got an unexpected keyword argument '{}'", kwargs.front().first));
  if (args.size() != 1)
    return raise(Exc::TypeError, fmt::format("loads() takes 1 positional argument but {} were given", args.size()));
  if (!args[0].is(Kind::str))
    return raise(Exc::TypeError,
                 fmt::format("the JSON object must be str, bytes or bytearray, not {}", type_name(args[0])));
  json_text::Reader reader(args[0].as<StrObject>().text(), in.tracker());
  return reader.document();
}

Result<Value> json_dumps(Interpreter& in, std::span<const Value> args, const Kwargs& kwargs) {
  if (args.size() != 1)
    return raise(Exc::TypeError, fmt::format("dumps() takes 1 positional argument but {} were given", args.size()));
  json_text::DumpOptions options;
  std::optional<Value> separators;
  for (const auto& [name, value] : kwargs) {
    if (name == "indent") {
      if (value.is_none()) {
        options.indent.reset();
      } else if (value.is(Kind::str)) {
        options.indent = value.as<StrObject>().text();
      } else if (value.is(Kind::integer) || value.is(Kind::boolean)) {
        options.indent = std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, value.as_int())), ' ');
      } else {
        return raise(Exc::TypeError, fmt::format("can't multiply sequence by non-int of type '{}'", type_name(value)));
      }
    } else if (name == "sort_keys") {
      options.sort_keys = truthy(value);
    } else if (name == "ensure_ascii") {
      options.ensure_ascii = truthy(value);
    } else if (name == "separators") {
      separators = value;
    } else {
      return raise(Exc::TypeError, fmt::format("dumps() got an unexpected keyword argument '{}'", name));
    }
  }
  if (options.indent) options.item_separator = ",";
  if (separators && !separators->is_none()) {
    auto parts = OW_TRY(iterate(*separators, in.tracker()));
    if (parts.size() != 2) return raise(Exc::ValueError, fmt::format("too many values to unpack (expected 2)"));
    if (!parts[0].is(Kind::str) || !parts[1].is(Kind::str))
      return raise(Exc::TypeError, "make_encoder() argument 4 must be str, not " + type_name(parts[0].is(Kind::str) ? parts[1] : parts[0]));
    options.item_separator = parts[0].as<StrObject>().text();
    options.key_separator = parts[1].as<StrObject>().text();
  }
  json_text::Writer writer(options, in.tracker());
  OW_TRY(writer.write(args[0], 0));
  return make_str(writer.take());
}

}  // namespace ow::tool_flow::interp
