// The filters and tests of the subset, with Python's behaviour for the values they accept.
#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"
#include "daemon/templating/jinja/environment.hpp"
#include "daemon/templating/jinja/text.hpp"

namespace ow::daemon::jinja {

namespace {

std::expected<void, std::string> arity(std::string_view name, const std::vector<Value>& args, std::size_t most) {
  if (args.size() > most) return std::unexpected(fmt::format("{}() takes at most {} arguments", name, most));
  return {};
}

Result join(const Value& subject, const std::vector<Value>& args) {
  OW_TRY(arity("join", args, 1));
  std::string separator;
  if (!args.empty()) {
    auto s = OW_TRY(to_string(args[0]));
    separator = std::move(s);
  }
  auto items = OW_TRY(iterate(subject));
  std::string out;
  bool first = true;
  for (const Value& item : items) {
    auto s = OW_TRY(to_string(item));
    if (!first) out += separator;
    first = false;
    out += s;
  }
  return Value::string(std::move(out));
}

Result first_or_last(const Value& subject, bool first) {
  auto items = OW_TRY(iterate(subject));
  if (items.empty()) {
    return Value::undefined(first ? "No first item, sequence was empty." : "No last item, sequence was empty.");
  }
  return first ? items.front() : items.back();
}

Result indent(const Value& subject, const std::vector<Value>& args) {
  OW_TRY(arity("indent", args, 3));
  if (!subject.is_string()) {
    if (subject.is_undefined()) return std::unexpected(to_string(subject).error());
    return std::unexpected(fmt::format("indent() needs a string, not {}", type_name(subject)));
  }
  std::string indention = "    ";
  if (!args.empty()) {
    if (args[0].is_string()) {
      indention = args[0].as_string();
    } else if (args[0].is_number()) {
      std::int64_t width = args[0].as_int();
      indention.assign(width > 0 ? static_cast<std::size_t>(width) : 0, ' ');
    } else {
      return std::unexpected(fmt::format("indent() width must be a number or a string, not {}", type_name(args[0])));
    }
  }
  bool indent_first = false;
  bool indent_blank = false;
  if (args.size() > 1) {
    auto t = OW_TRY(truth(args[1]));
    indent_first = t;
  }
  if (args.size() > 2) {
    auto t = OW_TRY(truth(args[2]));
    indent_blank = t;
  }
  // Jinja appends a line break first, so that a trailing one survives splitlines().
  std::string text = subject.as_string() + "\n";
  std::vector<std::string_view> lines = python_splitlines(text);
  std::string out;
  if (indent_blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\n" + indention;
      out += lines[i];
    }
  } else if (!lines.empty()) {
    out = std::string(lines[0]);
    if (lines.size() > 1) {
      out += "\n";
      for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) out += "\n";
        if (!lines[i].empty()) out += indention;
        out += lines[i];
      }
    }
  }
  if (indent_first) out = indention + out;
  return Value::string(std::move(out));
}

Result replace(const Value& subject, const std::vector<Value>& args) {
  if (args.size() < 2) return std::unexpected(std::string("replace() needs the old and the new text"));
  OW_TRY(arity("replace", args, 3));
  auto text = OW_TRY(to_string(subject));
  auto old_text = OW_TRY(to_string(args[0]));
  auto new_text = OW_TRY(to_string(args[1]));
  std::int64_t count = -1;
  if (args.size() == 3 && !args[2].is_none()) {
    if (!args[2].is_number()) return std::unexpected(fmt::format("replace() count must be an integer, not {}", type_name(args[2])));
    count = args[2].as_int();
  }
  return Value::string(python_replace(text, old_text, new_text, count));
}

Result trim(const Value& subject, const std::vector<Value>& args) {
  OW_TRY(arity("trim", args, 1));
  auto text = OW_TRY(to_string(subject));
  if (args.empty() || args[0].is_none()) return Value::string(python_strip(text));
  if (!args[0].is_string()) return std::unexpected(fmt::format("trim() characters must be a string, not {}", type_name(args[0])));
  return Value::string(python_strip_chars(text, args[0].as_string()));
}

}  // namespace

Result apply_filter(std::string_view name, const Value& subject, const std::vector<Value>& args) {
  if (name == "default") {
    OW_TRY(arity("default", args, 2));
    bool use_default = subject.is_undefined();
    if (!use_default && args.size() == 2) {
      auto wants_boolean = OW_TRY(truth(args[1]));
      if (wants_boolean) {
        auto t = OW_TRY(truth(subject));
        use_default = !t;
      }
    }
    if (!use_default) return subject;
    return args.empty() ? Value::string("") : args[0];
  }
  if (name == "length") {
    OW_TRY(arity("length", args, 0));
    auto n = OW_TRY(length(subject));
    return Value::integer(static_cast<std::int64_t>(n));
  }
  if (name == "join") return join(subject, args);
  if (name == "first" || name == "last") {
    OW_TRY(arity(name, args, 0));
    return first_or_last(subject, name == "first");
  }
  if (name == "lower" || name == "upper") {
    OW_TRY(arity(name, args, 0));
    auto text = OW_TRY(to_string(subject));
    return Value::string(name == "lower" ? python_lower(text) : python_upper(text));
  }
  if (name == "trim") return trim(subject, args);
  if (name == "replace") return replace(subject, args);
  if (name == "indent") return indent(subject, args);
  return std::unexpected(fmt::format("no filter named '{}'", name));
}

std::expected<bool, std::string> apply_test(std::string_view name, const Value& v) {
  if (name == "defined") return !v.is_undefined();
  if (name == "undefined") return v.is_undefined();
  if (name == "none") return v.is_none();
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();
  if (name == "mapping") return v.is_map() || (v.is_object() && v.as_object().kind() == Object::Kind::map);
  if (name == "sequence") {
    return v.is_string() || v.is_list() || v.is_map() || (v.is_object() && v.as_object().length().has_value());
  }
  return std::unexpected(fmt::format("no test named '{}'", name));
}

}  // namespace ow::daemon::jinja
