#include "base/try.hpp"
#include "extensions/plugin_config_validation.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "extensions/plugin_package.hpp"

namespace ow::extensions {

namespace {

using CKind = PluginConfigValidationErrorV1::Kind;

std::unexpected<PluginConfigValidationErrorV1> bound_fail(CKind kind, std::uint64_t count = 0, std::string text = {}) {
  return std::unexpected(PluginConfigValidationErrorV1{kind, count, std::move(text)});
}

struct WalkKinds {
  CKind too_deep;
  CKind too_many_nodes;
  bool schema;  // member and item counts and references are checked on schemas only
};

class BoundsWalk {
 public:
  explicit BoundsWalk(WalkKinds kinds) : kinds_(kinds) {}

  std::expected<void, PluginConfigValidationErrorV1> walk(const boost::json::value& v, std::size_t depth) {
    if (++nodes_ > kPluginSchemaMaxNodes) return bound_fail(kinds_.too_many_nodes, nodes_);
    if (depth > kPluginSchemaMaxDepth) return bound_fail(kinds_.too_deep, depth);
    if (const auto* array = v.if_array()) {
      if (kinds_.schema && array->size() > kPluginSchemaMaxItems) return bound_fail(CKind::SchemaTooManyItems, array->size());
      for (const auto& element : *array)
        if (auto r = walk(element, depth + 1); !r) return r;
    } else if (const auto* object = v.if_object()) {
      if (kinds_.schema && object->size() > kPluginSchemaMaxMembers)
        return bound_fail(CKind::SchemaTooManyProperties, object->size());
      for (const auto& member : *object) {
        if (kinds_.schema && (member.key() == "$ref" || member.key() == "$dynamicRef") && member.value().is_string()) {
          const std::string_view target = member.value().get_string();
          if (!target.starts_with('#'))
            return bound_fail(CKind::RemoteReference, 0, std::string(cut_at_char_boundary(target, 1024)));
          continue;
        }
        if (auto r = walk(member.value(), depth + 1); !r) return r;
      }
    }
    return {};
  }

 private:
  WalkKinds kinds_;
  std::uint64_t nodes_ = 0;
};

std::string location_or_root(const std::string& pointer) { return pointer.empty() ? "<root>" : pointer; }

}  // namespace

std::string PluginConfigValidationErrorV1::display() const {
  switch (kind) {
    case CKind::SchemaRootNotObject: return "plugin schema root must be a JSON object";
    case CKind::SchemaTooLarge:
      return fmt::format("plugin schema exceeds the {}-byte limit ({} bytes)", kPluginSchemaMaxBytes, count);
    case CKind::SchemaTooDeep:
      return fmt::format("plugin schema exceeds the depth limit of {} ({})", kPluginSchemaMaxDepth, count);
    case CKind::SchemaTooManyNodes:
      return fmt::format("plugin schema exceeds the node limit of {} ({} nodes)", kPluginSchemaMaxNodes, count);
    case CKind::SchemaTooManyProperties:
      return fmt::format("plugin schema object exceeds the property limit of {} ({} properties)",
                         kPluginSchemaMaxMembers, count);
    case CKind::SchemaTooManyItems:
      return fmt::format("plugin schema array exceeds the item limit of {} ({} items)", kPluginSchemaMaxItems, count);
    case CKind::RemoteReference:
      return "plugin schema must use only local fragment references, found remote reference " + quote_text(text);
    case CKind::MalformedSchema: return "plugin schema is malformed: " + text;
    case CKind::ConfigTooLarge:
      return fmt::format("plugin config exceeds the {}-byte limit ({} bytes)", kPluginSchemaMaxBytes, count);
    case CKind::ConfigTooDeep:
      return fmt::format("plugin config exceeds the depth limit of {} ({})", kPluginSchemaMaxDepth, count);
    case CKind::ConfigTooManyNodes:
      return fmt::format("plugin config exceeds the node limit of {} ({} nodes)", kPluginSchemaMaxNodes, count);
    case CKind::ValidationFailed: return "plugin config failed schema validation: " + text;
  }
  return {};
}

std::expected<CompiledPluginSchemaV1, PluginConfigValidationErrorV1> compile_plugin_schema_v1(
    const boost::json::value& schema) {
  if (!schema.is_object()) return bound_fail(CKind::SchemaRootNotObject);
  const std::size_t size = boost::json::serialize(schema).size();
  if (size > kPluginSchemaMaxBytes) return bound_fail(CKind::SchemaTooLarge, size);
  BoundsWalk bounds({CKind::SchemaTooDeep, CKind::SchemaTooManyNodes, true});
  OW_TRY(bounds.walk(schema, 1));
  auto validator = json_schema::Validator::compile(schema);
  if (!validator)
    return bound_fail(CKind::MalformedSchema, 0, std::string(cut_at_char_boundary(validator.error().display(), 1024)));
  return CompiledPluginSchemaV1(std::move(*validator));
}

std::expected<void, PluginConfigValidationErrorV1> validate_plugin_config_v1(const CompiledPluginSchemaV1& schema,
                                                                            const boost::json::value& value) {
  const std::size_t size = boost::json::serialize(value).size();
  if (size > kPluginSchemaMaxBytes) return bound_fail(CKind::ConfigTooLarge, size);
  BoundsWalk bounds({CKind::ConfigTooDeep, CKind::ConfigTooManyNodes, false});
  OW_TRY(bounds.walk(value, 1));

  std::size_t counted = 0;
  bool cut = false;
  std::vector<std::string> lines;
  schema.validator().for_each_error(value, [&](json_schema::ValidationError&& e) {
    ++counted;
    if (counted > kPluginViolationsCounted) {
      cut = true;
      return false;
    }
    if (lines.size() < kPluginViolationsDescribed)
      lines.push_back(fmt::format("instance at {}: {} (schema at {})", location_or_root(e.instance_location),
                                  cut_at_char_boundary(e.message, kPluginViolationMessageMaxBytes),
                                  location_or_root(e.schema_location)));
    return true;
  });
  if (counted == 0) return {};
  if (cut || counted > lines.size())
    lines.push_back(fmt::format("(+{}{} more suppressed)", counted - lines.size(), cut ? "+" : ""));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "; ";
    text += lines[i];
  }
  if (text.size() > kPluginFailureTextMaxBytes) {
    text.resize(cut_at_char_boundary(text, kPluginFailureTextMaxBytes - 3).size());
    text += "\u2026";
  }
  return bound_fail(CKind::ValidationFailed, 0, std::move(text));
}

}  // namespace ow::extensions
