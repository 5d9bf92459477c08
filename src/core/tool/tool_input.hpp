// Checking and reading a model's tool-call input: the per-runner cache of compiled input
// schema validators, the one-off check, and the typed read of a tool's input record. Every
// failure becomes an error ToolOutput the model reads, with recovery guidance.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/digest.hpp"
#include "base/json_schema/validator.hpp"
#include "base/record/api.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::core {

// Compiled validators keyed by (tool name, BLAKE3 of the schema's compact JSON). Starts empty
// and only grows; a schema that fails to compile is not stored, so it is reported on every
// call. Needs exclusive access: the runner validates one call at a time.
class ToolInputValidatorCache {
 public:
  // Nothing when the input is valid, else the error output.
  std::optional<ToolOutput> validate(std::string_view prefix, const ToolDefinition& definition,
                                     const boost::json::value& input);
  std::size_t size() const { return validators_.size(); }

 private:
  std::map<std::pair<std::string, base::Blake3Digest>, json_schema::Validator> validators_;
};

// The same check with a validator compiled for this call only.
std::optional<ToolOutput> validate_tool_input_schema(std::string_view prefix, const ToolDefinition& definition,
                                                     const boost::json::value& input);

// The error output for an input that failed to parse: the invalid-input prefix, the message
// and the recovery guidance built from the tool's built-in examples.
ToolOutput invalid_tool_input(std::string_view prefix, std::string_view tool_name, std::string_view message);

// Reads the tool's input record T with the record's own rules.
template <class T>
std::expected<T, ToolOutput> parse_tool_input(std::string_view prefix, std::string_view tool_name,
                                              const boost::json::value& input) {
  auto read = rl::try_from_value<T>(input);
  if (!read) {
    return std::unexpected(
        invalid_tool_input(prefix, tool_name, "input does not match the tool schema: " + read.error().message));
  }
  return std::move(*read);
}

}  // namespace ow::core
