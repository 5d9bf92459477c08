// JSON Schemas that plugins bring (configuration, tool inputs) compiled under fixed bounds, and
// configuration values checked against them with a bounded failure text. Both the schema and
// the value are measured (size, depth, values, members, items, references) before the
// validator sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "base/json_schema/validator.hpp"

namespace ow::extensions {

inline constexpr std::size_t kPluginSchemaMaxBytes = 1'048'576;
inline constexpr std::size_t kPluginSchemaMaxDepth = 64;
inline constexpr std::size_t kPluginSchemaMaxNodes = 20'000;
inline constexpr std::size_t kPluginSchemaMaxMembers = 4096;
inline constexpr std::size_t kPluginSchemaMaxItems = 4096;
inline constexpr std::size_t kPluginViolationsCounted = 10'000;
inline constexpr std::size_t kPluginViolationsDescribed = 32;
inline constexpr std::size_t kPluginViolationMessageMaxBytes = 1024;
inline constexpr std::size_t kPluginFailureTextMaxBytes = 16'384;

struct PluginConfigValidationErrorV1 {
  enum class Kind : std::uint8_t {
    SchemaRootNotObject, SchemaTooLarge, SchemaTooDeep, SchemaTooManyNodes, SchemaTooManyProperties,
    SchemaTooManyItems, RemoteReference, MalformedSchema, ConfigTooLarge, ConfigTooDeep, ConfigTooManyNodes,
    ValidationFailed
  };
  Kind kind = Kind::SchemaRootNotObject;
  std::uint64_t count = 0;  // size, depth, values, members or items
  std::string text;         // the reference, the validator's message or the failure text
  std::string display() const;
  friend bool operator==(const PluginConfigValidationErrorV1&, const PluginConfigValidationErrorV1&) = default;
};

class CompiledPluginSchemaV1 {
 public:
  const json_schema::Validator& validator() const { return validator_; }

 private:
  friend std::expected<CompiledPluginSchemaV1, PluginConfigValidationErrorV1> compile_plugin_schema_v1(
      const boost::json::value& schema);
  explicit CompiledPluginSchemaV1(json_schema::Validator v) : validator_(std::move(v)) {}
  json_schema::Validator validator_;
};

std::expected<CompiledPluginSchemaV1, PluginConfigValidationErrorV1> compile_plugin_schema_v1(
    const boost::json::value& schema);
std::expected<void, PluginConfigValidationErrorV1> validate_plugin_config_v1(const CompiledPluginSchemaV1& schema,
                                                                            const boost::json::value& value);

}  // namespace ow::extensions
