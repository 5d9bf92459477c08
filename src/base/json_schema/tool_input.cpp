#include "base/json_schema/tool_input.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>

#include "base/utf8.hpp"
#include "base/json_schema/json_text.hpp"

namespace ow::json_schema {
namespace {

namespace json = boost::json;

constexpr std::string_view kInvalidInputSuffix = " invalid input: ";
constexpr std::string_view kSchemaMismatch = "input does not match the tool JSON schema";
constexpr std::string_view kSchemaInvalid = "tool JSON schema is invalid";
constexpr std::size_t kMaxRequiredNames = 20;
constexpr std::size_t kMaxRequiredNameBytes = 128;
constexpr std::size_t kMaxRequiredTotalBytes = 2048;

std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_pointer(std::string_view pointer) {
  std::vector<std::string_view> segments;
  if (pointer.empty()) return segments;
  pointer.remove_prefix(1);
  while (true) {
    auto slash = pointer.find('/');
    segments.push_back(pointer.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
  return segments;
}

// True when the pointer passes through a keyword that applies its subschema only sometimes.
bool passes_conditional_keyword(std::string_view pointer) {
  bool name_next = false;
  for (auto segment : split_pointer(pointer)) {
    if (name_next) {
      name_next = false;
      continue;
    }
    if (segment == "properties" || segment == "patternProperties" || segment == "$defs" ||
        segment == "definitions") {
      name_next = true;
    } else if (segment == "oneOf" || segment == "anyOf" || segment == "if" || segment == "then" ||
               segment == "else" || segment == "not" || segment == "dependentSchemas") {
      return true;
    }
  }
  return false;
}

// The array at `location`, or the member `member` of the node there.
const json::array* keyword_array(const json::value& schema, std::string_view location, std::string_view member) {
  std::error_code ec;
  const json::value* node = schema.find_pointer(location, ec);
  if (!node) return nullptr;
  if (node->is_array() && location.ends_with("/" + std::string(member))) return &node->get_array();
  if (node->is_object())
    if (auto* found = node->get_object().if_contains(member); found && found->is_array())
      return &found->get_array();
  return nullptr;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return text.substr(0, base::floor_char_boundary(text, max_bytes));
}

std::string invalid_input_prefix(std::string_view prefix, std::string_view tool_name) {
  return tool_display_name(prefix, tool_name) + std::string(kInvalidInputSuffix);
}

}  // namespace

json::value strip_nullish_values(const json::value& input) {
  if (!input.is_object()) return input;
  json::object out;
  for (const auto& member : input.get_object()) {
    const auto& v = member.value();
    if (v.is_null() || (v.is_string() && v.get_string() == "null")) continue;
    out.emplace(member.key(), v);
  }
  return out;
}

json::value normalize_stringified_path_array(const json::value& input) {
  if (!input.is_object()) return input;
  const json::value* path = input.get_object().if_contains("path");
  if (!path || !path->is_string()) return input;
  std::string_view text = path->get_string();
  auto start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos || text[start] != '[') return input;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return input;
  for (const auto& element : parsed->get_array())
    if (!element.is_string()) return input;
  json::value out = input;
  out.get_object()["path"] = std::move(*parsed);
  return out;
}

json::value normalize_tool_input_for_schema(const json::value& input_schema, const json::value& input) {
  if (!input.is_null() || !input_schema.is_object()) return input;
  const auto& schema = input_schema.get_object();
  const json::value* type = schema.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "object") return input;
  const json::value* required = schema.if_contains("required");
  if (required && required->is_array() && !required->get_array().empty()) return input;
  return json::object();
}

json::value coerce_types_from_schema(const json::value& schema, const json::value& input) {
  if (!schema.is_object() || !input.is_object()) return input;
  const json::value* properties = schema.get_object().if_contains("properties");
  if (!properties || !properties->is_object()) return input;
  json::value out = input;
  for (auto& member : out.get_object()) {
    if (!member.value().is_string()) continue;
    const json::value* property = properties->get_object().if_contains(member.key());
    if (!property || !property->is_object()) continue;
    const json::value* type = property->get_object().if_contains("type");
    if (!type || !type->is_string()) continue;
    std::string_view declared = type->get_string();
    std::string_view text = member.value().get_string();
    if (declared == "integer") {
      if (auto parsed = parse_json(text); parsed && (parsed->is_int64() || parsed->is_uint64()))
        member.value() = std::move(*parsed);
    } else if (declared == "number") {
      auto parsed = parse_json(text);
      if (parsed && parsed->is_number() && (!parsed->is_double() || std::isfinite(parsed->get_double())))
        member.value() = std::move(*parsed);
    } else if (declared == "boolean") {
      if (text == "true") member.value() = true;
      else if (text == "false") member.value() = false;
    }
  }
  return out;
}

json::value tool_input_without_unowned_timeout(const json::value& input_schema, const json::value& input) {
  if (!input.is_object()) return input;
  if (input_schema.is_object())
    if (const json::value* properties = input_schema.get_object().if_contains("properties");
        properties && properties->is_object() && properties->get_object().contains("timeout_seconds"))
      return input;
  json::value out = input;
  out.get_object().erase("timeout_seconds");
  return out;
}

json::object validation_error_detail(const json::value& schema, const ValidationError& error) {
  json::object detail;
  detail["keyword"] = error.keyword;
  detail["schema_location"] = error.schema_location;
  detail["instance_location"] = error.instance_location;
  detail["message"] = error.message;
  if (error.keyword == "enum") {
    if (const json::array* values = keyword_array(schema, error.schema_location, "enum"))
      detail["allowed_values"] = *values;
  } else if (error.keyword == "required") {
    // A requirement met only on some branch is not the tool's effective required list. The
    // evaluation path also sees branches that reach the keyword through "$ref".
    if (passes_conditional_keyword(error.schema_location) || passes_conditional_keyword(error.evaluation_path))
      return detail;
    const json::array* required = keyword_array(schema, error.schema_location, "required");
    if (!required) return detail;
    for (const auto& name : *required)
      if (!name.is_string()) return detail;
    json::array names;
    std::size_t total = 0;
    bool truncated = false;
    for (const auto& name : *required) {
      std::string_view full = name.get_string();
      std::string_view cut = cut_at_char_boundary(full, kMaxRequiredNameBytes);
      if (names.size() == kMaxRequiredNames || total + cut.size() > kMaxRequiredTotalBytes) {
        truncated = true;
        break;
      }
      truncated = truncated || cut.size() < full.size();
      total += cut.size();
      names.emplace_back(cut);
    }
    detail["effective_required_fields"] = std::move(names);
    detail["effective_required_fields_truncated"] = truncated;
  }
  return detail;
}

std::string invalid_tool_input_error_value(std::string_view tool_name, std::string_view code,
                                           std::string_view message, const json::array& errors) {
  json::object report;
  report["error"] = code;
  report["tool_name"] = tool_name;
  report["message"] = message;
  report["errors"] = errors;
  return to_pretty_json(report);
}

std::vector<std::string_view> tool_input_recovery_hints(std::string_view tool_name) {
  if (tool_name == "grep")
    return {"`pattern` must be a regex string or a flat array of regex strings. Do not pass nested arrays.",
            "`include` is one glob string such as `Cargo.toml` or `*.rs`.",
            "If a regex fails, retry with a simpler literal regex string."};
  if (tool_name == "write_plan")
    return {"`content` is required and must contain the full plan document as a single string."};
  if (tool_name == "ask_user_question")
    return {"`options` is only valid on `single_select` and `multi_select` questions; omit it entirely for `text` "
            "questions.",
            "`multi_select` questions need at least one option.",
            "`allow_free_text` must be true or omitted; every question includes a custom answer path."};
  return {};
}

std::optional<std::string> tool_input_recovery_guidance(std::string_view tool_name,
                                                        std::span<const ToolInputExampleView> examples) {
  auto hints = tool_input_recovery_hints(tool_name);
  if (hints.empty() && examples.empty()) return std::nullopt;
  std::string text = "Recovery guidance:\n";
  text += "- Retry the tool call using the declared schema and only the documented fields.\n";
  for (auto hint : hints) text += "- " + std::string(hint) + "\n";
  if (!examples.empty()) {
    text += "- Use one of these known-working input examples as a shape reference:\n";
    for (const auto& example : examples) {
      text += "- " + std::string(example.label) + ": ";
      text += example.input ? to_compact_json(*example.input) : "<example serialization failed>";
      text += "\n";
    }
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string tool_display_name(std::string_view prefix, std::string_view tool_name) {
  return std::string(prefix) + std::string(tool_name);
}

std::string invalid_tool_input_text(std::string_view prefix, std::string_view tool_name, std::string_view message,
                                    std::span<const ToolInputExampleView> examples) {
  std::string text = invalid_input_prefix(prefix, tool_name) + std::string(message);
  if (auto guidance = tool_input_recovery_guidance(tool_name, examples)) text += "\n\n" + *guidance;
  return text;
}

std::string tool_input_parse_failure_text(std::string_view prefix, std::string_view tool_name,
                                          std::string_view reader_error,
                                          std::span<const ToolInputExampleView> examples) {
  return invalid_tool_input_text(prefix, tool_name, "input does not match the tool schema: " + std::string(reader_error),
                                 examples);
}

std::string invalid_tool_schema_text(std::string_view prefix, std::string_view tool_name, const SchemaError& error) {
  json::object detail;
  detail["schema_location"] = "";
  detail["instance_location"] = "";
  detail["message"] = error.display();
  json::array errors;
  errors.emplace_back(std::move(detail));
  return tool_display_name(prefix, tool_name) + " invalid schema: " + std::string(kSchemaInvalid) + "\n" +
         invalid_tool_input_error_value(tool_name, "invalid_tool_schema", kSchemaInvalid, errors);
}

std::optional<std::string> check_tool_input(std::string_view prefix, std::string_view tool_name,
                                            const json::value& input_schema,
                                            std::span<const ToolInputExampleView> examples,
                                            const Validator& validator, const json::value& input) {
  json::value candidate =
      tool_input_without_unowned_timeout(input_schema, normalize_tool_input_for_schema(input_schema, input));
  std::vector<ValidationError> violations = validator.validate(candidate);
  if (violations.empty()) return std::nullopt;
  json::array details;
  for (const auto& violation : violations) details.emplace_back(validation_error_detail(input_schema, violation));
  std::string text = invalid_input_prefix(prefix, tool_name) + std::string(kSchemaMismatch);
  if (auto guidance = tool_input_recovery_guidance(tool_name, examples)) text += "\n\n" + *guidance;
  text += "\n\nDetails:\n";
  text += invalid_tool_input_error_value(tool_name, "invalid_tool_input", kSchemaMismatch, details);
  return text;
}

std::optional<std::string> validate_tool_input_schema(std::string_view prefix, std::string_view tool_name,
                                                      const json::value& input_schema,
                                                      std::span<const ToolInputExampleView> examples,
                                                      const json::value& input) {
  auto validator = Validator::compile(input_schema);
  if (!validator) return invalid_tool_schema_text(prefix, tool_name, validator.error());
  return check_tool_input(prefix, tool_name, input_schema, examples, *validator, input);
}

}  // namespace ow::json_schema
