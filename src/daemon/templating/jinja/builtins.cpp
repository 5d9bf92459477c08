// The filters and tests of the subset, with Python's behaviour for the values they accept.
#include <limits>

#include <fmt/format.h>

#include "daemon/templating/jinja/environment.hpp"
#include "daemon/templating/jinja/text.hpp"

namespace ow::daemon::jinja {

namespace {

std::expected<void, std::string> arity(std::string_view name, const std::vector<Value>& args, std::size_t most) {
  if (args.size() > most) return std::unexpected(fmt::format("{}() takes at most {} arguments", name, most));
  return {};
}

Result join(const Value& subject, const std::vector<Value>& args) {
  if (auto ok = arity("join", args, 1); !ok) return std::unexpected(ok.error());
  std::string separator;
  if (!args.empty()) {
    auto s = to_string(args[0]);
    if (!s) return std::unexpected(s.error());
    separator = std::move(*s);
  }
  auto items = iterate(subject);
  if (!items) return std::unexpected(items.error());
  std::string out;
  bool first = true;
  for (const Value& item : *items) {
    auto s = to_string(item);
    if (!s) return std::unexpected(s.error());
    if (!first) out += separator;
    first = false;
    out += *s;
  }
  return Value::string(std::move(out));
}

Result first_or_last(const Value& subject, bool first) {
  auto items = iterate(subject);
  if (!items) return std::unexpected(items.error());
  if (items->empty()) {
    return Value::undefined(first ? "No first item, sequence was empty." : "No last item, sequence was empty.");
  }
  return first ? items->front() : items->back();
}

Result indent(const Value& subject, const std::vector<Value>& args) {
  if (auto ok = arity("indent", args, 3); !ok) return std::unexpected(ok.error());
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
    auto t = truth(args[1]);
    if (!t) return std::unexpected(t.error());
    indent_first = *t;
  }
  if (args.size() > 2) {
    auto t = truth(args[2]);
    if (!t) return std::unexpected(t.error());
    indent_blank = *t;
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
  if (auto ok = arity("replace", args, 3); !ok) return std::unexpected(ok.error());
  auto text = to_string(subject);
  if (!text) return std::unexpected(text.error());
  auto old_text = to_string(args[0]);
  if (!old_text) return std::unexpected(old_text.error());
  auto new_text = to_string(args[1]);
  if (!new_text) return std::unexpected(new_text.error());
  std::int64_t count = -1;
  if (args.size() == 3 && !args[2].is_none()) {
    if (!args[2].is_number()) return std::unexpected(fmt::format("replace() count must be an integer, not {}", type_name(args[2])));
    count = args[2].as_int();
  }
  return Value::string(python_replace(*text, *old_text, *new_text, count));
}

Result trim(const Value& subject, const std::vector<Value>& args) {
  if (auto ok = arity("trim", args, 1); !ok) return std::unexpected(ok.error());
  auto text = to_string(subject);
  if (!text) return std::unexpected(text.error());
  if (args.empty() || args[0].is_none()) return Value::string(python_strip(*text));
  if (!args[0].is_string()) return std::unexpected(fmt::format("trim() characters must be a string, not {}", type_name(args[0])));
  return Value::string(python_strip_chars(*text, args[0].as_string()));
}

}  // namespace

Result apply_filter(std::string_view name, const Value& subject, const std::vector<Value>& args) {
  if (name == "default") {
    if (auto ok = arity("default", args, 2); !ok) return std::unexpected(ok.error());
    bool use_default = subject.is_undefined();
    if (!use_default && args.size() == 2) {
      auto wants_boolean = truth(args[1]);
      if (!wants_boolean) return std::unexpected(wants_boolean.error());
      if (*wants_boolean) {
        auto t = truth(subject);
        if (!t) return std::unexpected(t.error());
        use_default = !*t;
      }
    }
    if (!use_default) return subject;
    return args.empty() ? Value::string("") : args[0];
  }
  if (name == "length") {
    if (auto ok = arity("length", args, 0); !ok) return std::unexpected(ok.error());
    auto n = length(subject);
    if (!n) return std::unexpected(n.error());
    return Value::integer(static_cast<std::int64_t>(*n));
  }
  if (name == "join") return join(subject, args);
  if (name == "first" || name == "last") {
    if (auto ok = arity(name, args, 0); !ok) return std::unexpected(ok.error());
    return first_or_last(subject, name == "first");
  }
  if (name == "lower" || name == "upper") {
    if (auto ok = arity(name, args, 0); !ok) return std::unexpected(ok.error());
    auto text = to_string(subject);
    if (!text) return std::unexpected(text.error());
    return Value::string(name == "lower" ? python_lower(*text) : python_upper(*text));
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
