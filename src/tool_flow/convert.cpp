#include "tool_flow/convert.hpp"

#include <iterator>
#include <vector>

#include "tool_flow/interp/bigint.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/objects.hpp"

namespace ow::tool_flow {

using interp::Kind;
using interp::Value;
using protocol::ScriptValue;
using protocol::ValueKind;

namespace {

// Deeper levels (or a list that contains itself) travel as a placeholder.
constexpr int kMaxDepth = 500;

ScriptValue to_script(const Value& v, int depth) {
  if (depth > kMaxDepth) {
    ScriptValue out;
    out.kind = ValueKind::repr;
    out.text = "...";
    return out;
  }
  ScriptValue out;
  switch (v.kind()) {
    case Kind::none: return ScriptValue::none_value();
    case Kind::boolean: return ScriptValue::of_bool(v.as_bool());
    case Kind::integer: return ScriptValue::of_int(v.as_int());
    case Kind::floating: return ScriptValue::of_float(v.as_float());
    case Kind::str: return ScriptValue::of_str(v.as<interp::StrObject>().text());
    case Kind::bytes:
      out.kind = ValueKind::bytes;
      out.text = v.as<interp::BytesObject>().data;
      return out;
    case Kind::big_integer: {
      const interp::BigInt& n = v.as<interp::BigIntObject>().n;
      out.kind = ValueKind::big_integer;
      out.negative = n < 0;
      interp::BigInt magnitude = boost::multiprecision::abs(n);
      std::vector<unsigned char> bytes;
      boost::multiprecision::export_bits(magnitude, std::back_inserter(bytes), 8, true);
      out.magnitude.assign(bytes.begin(), bytes.end());
      return out;
    }
    case Kind::list:
    case Kind::tuple: {
      const auto& items = v.is(Kind::list) ? v.as<interp::ListObject>().items : v.as<interp::TupleObject>().items;
      out.kind = v.is(Kind::list) ? ValueKind::list : ValueKind::tuple;
      out.items.reserve(items.size());
      for (const auto& item : items) out.items.push_back(to_script(item, depth + 1));
      return out;
    }
    case Kind::set:
    case Kind::frozenset:
      out.kind = v.is(Kind::set) ? ValueKind::set : ValueKind::frozen_set;
      out.items.reserve(v.as<interp::SetObject>().items.size());
      for (const auto& item : v.as<interp::SetObject>().items) out.items.push_back(to_script(item, depth + 1));
      return out;
    case Kind::dict:
      out.kind = ValueKind::dict;
      for (const auto& [key, value] : v.as<interp::DictObject>().entries)
        out.pairs.push_back({to_script(key, depth + 1), to_script(value, depth + 1)});
      return out;
    case Kind::host_function: {
      const auto& f = v.as<interp::HostFunction>();
      out = ScriptValue::function_ref(f.name);
      out.docstring = f.docstring;
      return out;
    }
    case Kind::type:
      out.kind = ValueKind::type;
      out.text = v.as<interp::TypeObject>().qualified_name();
      return out;
    case Kind::builtin_function:
      out.kind = ValueKind::builtin_function;
      out.text = v.as<interp::BuiltinFunction>().name;
      return out;
    case Kind::exception: {
      auto described = interp::describe_exception(v);
      out.kind = ValueKind::exception;
      out.text = described.type_name;
      out.arg = described.display;
      return out;
    }
    default:
      out.kind = ValueKind::repr;
      out.text = interp::repr(v);
      return out;
  }
}

std::expected<Value, std::string> from_script(const ScriptValue& v) {
  switch (v.kind) {
    case ValueKind::none: return Value();
    case ValueKind::boolean: return Value::from_bool(v.boolean);
    case ValueKind::integer: return Value::from_int(v.integer);
    case ValueKind::floating: return Value::from_float(v.floating);
    case ValueKind::str: return interp::make_str(v.text);
    case ValueKind::bytes: return interp::make_bytes(v.text);
    case ValueKind::big_integer: {
      interp::BigInt n;
      if (!v.magnitude.empty())
        boost::multiprecision::import_bits(n, v.magnitude.begin(), v.magnitude.end(), 8, true);
      if (v.negative) n = -n;
      return interp::make_int(n);
    }
    case ValueKind::list:
    case ValueKind::tuple: {
      std::vector<Value> items;
      items.reserve(v.items.size());
      for (const auto& item : v.items) {
        auto converted = from_script(item);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      return v.kind == ValueKind::list ? interp::make_list(std::move(items)) : interp::make_tuple(std::move(items));
    }
    case ValueKind::dict: {
      auto* d = new interp::DictObject();
      Value out(d);
      for (const auto& pair : v.pairs) {
        auto key = from_script(pair.key);
        if (!key) return key;
        if (key->is(Kind::list) || key->is(Kind::dict)) return std::unexpected("unhashable dictionary key");
        auto value = from_script(pair.value);
        if (!value) return value;
        d->set(std::move(*key), std::move(*value));
      }
      return out;
    }
    case ValueKind::set:
    case ValueKind::frozen_set: {
      std::vector<Value> items;
      items.reserve(v.items.size());
      for (const auto& item : v.items) {
        auto converted = from_script(item);
        if (!converted) return converted;
        if (!interp::check_hashable(*converted)) return std::unexpected("unhashable set member");
        items.push_back(std::move(*converted));
      }
      auto* set = new interp::SetObject(v.kind == ValueKind::set ? Kind::set : Kind::frozenset);
      Value out(set);
      for (auto& item : items) set->add(std::move(item));
      return out;
    }
    case ValueKind::function: return Value(new interp::HostFunction(v.text, v.docstring));
    case ValueKind::exception: {
      const interp::TypeObject* type = interp::exception_type_by_name(v.text);
      if (!type) type = &interp::exception_type(interp::Exc::Exception);
      return interp::make_exception(*type, {interp::make_str(v.arg)});
    }
    case ValueKind::unset: return std::unexpected("value has no kind");
    default:
      return std::unexpected("a " + std::string(protocol::value_kind_name(v.kind)) +
                             " value is not supported in a tool flow");
  }
}

}  // namespace

ScriptValue to_script_value(const Value& value) { return to_script(value, 0); }

std::expected<Value, std::string> from_script_value(const ScriptValue& value) { return from_script(value); }

}  // namespace ow::tool_flow
