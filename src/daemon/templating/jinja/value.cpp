#include "daemon/templating/jinja/value.hpp"

#include <fmt/format.h>

#include "base/record/json_writer.hpp"
#include "base/try.hpp"
#include "daemon/templating/jinja/text.hpp"

namespace ow::daemon::jinja {

namespace {

std::string undefined_message(const Value& v) {
  return v.undefined_hint().empty() ? std::string("undefined value") : v.undefined_hint();
}

std::expected<void, std::string> append_json(std::string& out, const Value& v) {
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (v.is_none()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    out += std::to_string(v.as_int());
  } else if (v.is_string()) {
    rl::append_json_string(out, v.as_string());
  } else if (v.is_list()) {
    out += '[';
    bool first = true;
    for (const Value& item : v.as_list()) {
      if (!first) out += ',';
      first = false;
      auto ok = append_json(out, item);
      if (!ok) return ok;
    }
    out += ']';
  } else if (v.is_map()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.as_map()) {
      if (!first) out += ',';
      first = false;
      rl::append_json_string(out, key);
      out += ':';
      auto ok = append_json(out, item);
      if (!ok) return ok;
    }
    out += '}';
  } else if (v.is_object()) {
    rl::append_json_string(out, v.as_object().to_string());
  } else {
    return std::unexpected(fmt::format("cannot print a {} value", type_name(v)));
  }
  return {};
}

Value missing_member(const Value& obj, std::string_view name) {
  return Value::undefined(fmt::format("'{}' has no attribute '{}'", type_name(obj), name));
}

Result loop_attr(const LoopState& loop, std::string_view name) {
  if (name == "index") return Value::integer(loop.index0 + 1);
  if (name == "index0") return Value::integer(loop.index0);
  if (name == "first") return Value::boolean(loop.index0 == 0);
  if (name == "last") return Value::boolean(loop.index0 + 1 == loop.length);
  if (name == "length") return Value::integer(loop.length);
  return Value::undefined(fmt::format("'loop' has no attribute '{}'", name));
}

}  // namespace

const void* Value::identity() const {
  return std::visit(
      [](const auto& x) -> const void* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.get(); }) {
          return static_cast<const void*>(x.get());
        } else {
          (void)sizeof(T);
          return nullptr;
        }
      },
      v_);
}

const Value* find_in_map(const Value::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view type_name(const Value& v) {
  if (v.is_undefined()) return "undefined";
  if (v.is_none()) return "none";
  if (v.is_bool()) return "boolean";
  if (v.is_int()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_list()) return "list";
  if (v.is_map()) return "map";
  if (v.is_object()) return "object";
  if (v.is_callable()) return "function";
  if (v.is_namespace()) return "namespace";
  return "loop";
}

std::expected<std::string, std::string> to_string(const Value& v) {
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (v.is_none()) return std::string();
  if (v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_string()) return v.as_string();
  if (v.is_object()) return v.as_object().to_string();
  std::string out;
  OW_TRY(append_json(out, v));
  return out;
}

std::expected<bool, std::string> truth(const Value& v) {
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (v.is_none()) return false;
  if (v.is_number()) return v.as_int() != 0;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_list()) return !v.as_list().empty();
  if (v.is_map()) return !v.as_map().empty();
  if (v.is_object()) return v.as_object().truth();
  return true;
}

std::expected<bool, std::string> equals(const Value& a, const Value& b) {
  if (a.is_undefined()) return std::unexpected(undefined_message(a));
  if (b.is_undefined()) return std::unexpected(undefined_message(b));
  if (a.is_number() && b.is_number()) return a.as_int() == b.as_int();
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  if (a.is_none() && b.is_none()) return true;
  if (a.is_loop() && b.is_loop()) return a.as_loop() == b.as_loop();
  if (a.is_list() && b.is_list()) {
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      auto eq = equals(x[i], y[i]);
      if (!eq || !*eq) return eq;
    }
    return true;
  }
  if (a.is_map() && b.is_map()) {
    const auto& x = a.as_map();
    const auto& y = b.as_map();
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const Value* other = find_in_map(y, key);
      if (other == nullptr) return false;
      auto eq = equals(value, *other);
      if (!eq || !*eq) return eq;
    }
    return true;
  }
  if (a.is_object() || a.is_callable() || a.is_namespace()) return a.identity() == b.identity();
  return false;
}

std::expected<int, std::string> compare(const Value& a, const Value& b) {
  if (a.is_undefined()) return std::unexpected(undefined_message(a));
  if (b.is_undefined()) return std::unexpected(undefined_message(b));
  if (a.is_number() && b.is_number()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list()) {
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      auto eq = OW_TRY(equals(x[i], y[i]));
      if (!eq) return compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return std::unexpected(fmt::format("cannot compare {} with {}", type_name(a), type_name(b)));
}

std::expected<bool, std::string> contains(const Value& container, const Value& item) {
  if (container.is_undefined()) return std::unexpected(undefined_message(container));
  if (container.is_string()) {
    if (!item.is_string()) {
      if (item.is_undefined()) return std::unexpected(undefined_message(item));
      return std::unexpected(fmt::format("'in <string>' requires a string, not {}", type_name(item)));
    }
    return container.as_string().find(item.as_string()) != std::string::npos;
  }
  if (container.is_map()) {
    if (item.is_undefined()) return std::unexpected(undefined_message(item));
    if (item.is_list() || item.is_map()) return std::unexpected(fmt::format("unhashable type: {}", type_name(item)));
    return item.is_string() && find_in_map(container.as_map(), item.as_string()) != nullptr;
  }
  if (container.is_list() || container.is_object()) {
    auto items = OW_TRY(iterate(container));
    for (const Value& element : items) {
      auto eq = equals(element, item);
      if (!eq || *eq) return eq;
    }
    return false;
  }
  return std::unexpected(fmt::format("a {} value is not a container", type_name(container)));
}

std::expected<std::size_t, std::string> length(const Value& v) {
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (v.is_string()) return code_point_count(v.as_string());
  if (v.is_list()) return v.as_list().size();
  if (v.is_map()) return v.as_map().size();
  if (v.is_loop()) return static_cast<std::size_t>(v.as_loop().length);
  if (v.is_object()) {
    if (auto n = v.as_object().length()) return *n;
  }
  return std::unexpected(fmt::format("a {} value has no length", type_name(v)));
}

std::expected<std::vector<Value>, std::string> iterate(const Value& v) {
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (v.is_list()) return v.as_list();
  if (v.is_string()) {
    std::vector<Value> out;
    for (std::string& c : code_points(v.as_string())) out.push_back(Value::string(std::move(c)));
    return out;
  }
  if (v.is_map()) {
    std::vector<Value> out;
    out.reserve(v.as_map().size());
    for (const auto& entry : v.as_map()) out.push_back(Value::string(entry.first));
    return out;
  }
  if (v.is_object()) {
    if (auto items = v.as_object().iterate()) return std::move(*items);
  }
  return std::unexpected(fmt::format("a {} value is not iterable", type_name(v)));
}

Result get_attr(const Value& obj, std::string_view name) {
  if (obj.is_undefined()) return std::unexpected(undefined_message(obj));
  if (obj.is_object()) return obj.as_object().attr(name);
  if (obj.is_loop()) return loop_attr(obj.as_loop(), name);
  if (obj.is_map()) {
    if (const Value* found = find_in_map(obj.as_map(), name)) return *found;
  } else if (obj.is_namespace()) {
    for (const auto& [key, value] : obj.as_namespace()->attrs) {
      if (key == name) return *value;
    }
  }
  return missing_member(obj, name);
}

Result get_item(const Value& obj, const Value& key) {
  if (obj.is_undefined()) return std::unexpected(undefined_message(obj));
  if (key.is_undefined()) return std::unexpected(undefined_message(key));
  if (obj.is_object()) return obj.as_object().item(key);
  if (key.is_string() && !obj.is_list() && !obj.is_string()) return get_attr(obj, key.as_string());
  if (key.is_number() && obj.is_list()) {
    const auto& items = obj.as_list();
    std::int64_t index = key.as_int();
    const auto size = static_cast<std::int64_t>(items.size());
    if (index < 0) index += size;
    if (index >= 0 && index < size) return items[static_cast<std::size_t>(index)];
    return Value::undefined(fmt::format("list index {} out of range", key.as_int()));
  }
  if (key.is_number() && obj.is_string()) {
    if (auto c = code_point_at(obj.as_string(), key.as_int())) return Value::string(std::move(*c));
    return Value::undefined(fmt::format("string index {} out of range", key.as_int()));
  }
  if (key.is_string()) return missing_member(obj, key.as_string());
  return Value::undefined(fmt::format("a {} value has no item {}", type_name(obj), type_name(key)));
}

}  // namespace ow::daemon::jinja
