// Preparation and checking of a model's tool-call input against the tool's input schema, and
// the texts the model reads when the input is wrong. Pure functions over JSON values; the
// caller wraps a returned text in an error tool output. Nothing here fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_schema/validator.hpp"

namespace boost::json {
class value;
class object;
class array;
}  // namespace boost::json

namespace ow::json_schema {

// A worked input example of a tool, as recovery guidance shows it.
struct ToolInputExampleView {
  std::string_view label;
  const boost::json::value* input = nullptr;
};

// Drops the top-level members that are null or the text "null"; other values unchanged.
boost::json::value strip_nullish_values(const boost::json::value& input);

// Replaces a top-level "path" text holding a JSON array of texts by that array.
boost::json::value normalize_stringified_path_array(const boost::json::value& input);

// A null input for an object schema without required members becomes {}.
boost::json::value normalize_tool_input_for_schema(const boost::json::value& input_schema,
                                                   const boost::json::value& input);

// Converts top-level text members to the integer, number or boolean their property declares.
boost::json::value coerce_types_from_schema(const boost::json::value& schema, const boost::json::value& input);

// Drops a top-level "timeout_seconds" the schema does not declare.
boost::json::value tool_input_without_unowned_timeout(const boost::json::value& input_schema,
                                                      const boost::json::value& input);

// The detail object of one violation (keyword, locations, message, and for "enum" and
// "required" the allowed values or the effective required names).
boost::json::object validation_error_detail(const boost::json::value& schema, const ValidationError& error);

// The error report as two-space indented JSON.
std::string invalid_tool_input_error_value(std::string_view tool_name, std::string_view code,
                                           std::string_view message, const boost::json::array& errors);

std::vector<std::string_view> tool_input_recovery_hints(std::string_view tool_name);

std::optional<std::string> tool_input_recovery_guidance(std::string_view tool_name,
                                                        std::span<const ToolInputExampleView> examples);

// The display name is `prefix` followed by the tool name.
std::string tool_display_name(std::string_view prefix, std::string_view tool_name);

// Text of the error output for an input that failed to parse: the invalid-input prefix, the
// message and the recovery guidance.
std::string invalid_tool_input_text(std::string_view prefix, std::string_view tool_name, std::string_view message,
                                    std::span<const ToolInputExampleView> examples);

// The same for a failed read of a tool's input record, given the reader's error message.
std::string tool_input_parse_failure_text(std::string_view prefix, std::string_view tool_name,
                                          std::string_view reader_error,
                                          std::span<const ToolInputExampleView> examples);

// Text of the error output for a schema that does not compile.
std::string invalid_tool_schema_text(std::string_view prefix, std::string_view tool_name, const SchemaError& error);

// The shared check with an already compiled validator: nothing when the input is valid, else
// the text of the error output.
std::optional<std::string> check_tool_input(std::string_view prefix, std::string_view tool_name,
                                            const boost::json::value& input_schema,
                                            std::span<const ToolInputExampleView> examples,
                                            const Validator& validator, const boost::json::value& input);

// Compiles the schema for this one call, then the shared check; a schema that does not
// compile gives the invalid-schema text.
std::optional<std::string> validate_tool_input_schema(std::string_view prefix, std::string_view tool_name,
                                                      const boost::json::value& input_schema,
                                                      std::span<const ToolInputExampleView> examples,
                                                      const boost::json::value& input);

}  // namespace ow::json_schema
