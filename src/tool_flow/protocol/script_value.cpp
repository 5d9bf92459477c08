#include "tool_flow/protocol/script_value.hpp"

namespace ow::tool_flow::protocol {

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::unset: return "unset";
    case ValueKind::ellipsis: return "ellipsis";
    case ValueKind::none: return "none";
    case ValueKind::boolean: return "bool";
    case ValueKind::integer: return "int";
    case ValueKind::big_integer: return "big integer";
    case ValueKind::floating: return "float";
    case ValueKind::str: return "str";
    case ValueKind::bytes: return "bytes";
    case ValueKind::list: return "list";
    case ValueKind::tuple: return "tuple";
    case ValueKind::named_tuple: return "named tuple";
    case ValueKind::dict: return "dict";
    case ValueKind::set: return "set";
    case ValueKind::frozen_set: return "frozen set";
    case ValueKind::date: return "date";
    case ValueKind::datetime: return "datetime";
    case ValueKind::timedelta: return "timedelta";
    case ValueKind::timezone: return "timezone";
    case ValueKind::exception: return "exception";
    case ValueKind::type: return "type";
    case ValueKind::builtin_function: return "built-in function";
    case ValueKind::path: return "path";
    case ValueKind::file_handle: return "file handle";
    case ValueKind::dataclass: return "dataclass";
    case ValueKind::function: return "function";
    case ValueKind::repr: return "representation";
    case ValueKind::cycle: return "cycle placeholder";
    case ValueKind::type_alias: return "type alias";
    case ValueKind::not_implemented: return "NotImplemented";
  }
  return "unknown";
}

}  // namespace ow::tool_flow::protocol
