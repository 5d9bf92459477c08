#include "daemon/subagent_registry/validation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/model_groups.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/subagent_registry/model_reference.hpp"
#include "daemon/templating/local_resources.hpp"

namespace ow::daemon::subagent_registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kValidationTarget = "ostrawind_daemon::subagent_registry::validate";
using Kind = SubagentRegistryError::Kind;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool is_literal_tools(const std::vector<std::string>& tools) {
  return std::none_of(tools.begin(), tools.end(), [](const std::string& t) {
    return t == "tag!ALL" || t == "tag!ALL_MCP" || core::parse_mcp_server_shorthand(t).has_value();
  });
}

using base::os_error_text;

}  // namespace

std::expected<void, SubagentRegistryError> validate_subagent_tools(const SubagentDefinition& d) {
  if (contains(d.tools, "exit_tool")) return std::unexpected(SubagentRegistryError::of(Kind::ReservedExitTool, d.name));
  if (contains(d.tools, "switch_facet") || contains(d.undeferred_tools, "switch_facet"))
    return std::unexpected(SubagentRegistryError::of(Kind::ReservedSwitchFacet, d.name));
  if (!d.inherit_tools && is_literal_tools(d.tools)) {
    for (const std::string& t : d.undeferred_tools) {
      if (!contains(d.tools, t)) return std::unexpected(SubagentRegistryError::of(Kind::UndeferredToolNotInTools, d.name, t));
    }
  }
  for (const std::string& t : d.tools_deny) {
    if (contains(d.undeferred_tools, t))
      return std::unexpected(SubagentRegistryError::of(Kind::DeniedAndUndeferred, d.name, t));
  }
  if (d.exit_tool_schema && !d.exit_tool_schema->is_object())
    return std::unexpected(SubagentRegistryError::of(Kind::ExitToolSchemaNotObject, d.name));
  return {};
}

std::optional<std::string> model_reference_error(const config::EffectiveConfig& config, std::string_view reference) {
  auto resolved = resolve_subagent_model_reference(config, reference);
  if (resolved) return std::nullopt;
  return resolved.error().display();
}

std::expected<void, SubagentRegistryError> validate_subagent_models(const SubagentDefinition& d,
                                                                    const config::EffectiveConfig& config,
                                                                    const ModelGroups& groups) {
  if (d.model) {
    const std::string& model = *d.model;
    if (!config::parse_group_reference(model)) {
      if (model_reference_error(config, model)) {
        auto group = core::ModelGroupName::make(model);
        if (group && groups.contains(*group))
          return std::unexpected(SubagentRegistryError::of(
              Kind::UnknownModel, d.name,
              fmt::format("{0} (a model group; reference it as '@mg:{0}', '@modelgroup:{0}', 'mg:{0}', or "
                          "'modelgroup:{0}')",
                          model)));
        return std::unexpected(SubagentRegistryError::of(Kind::UnknownModel, d.name, model));
      }
    } else if (!d.fallback_models.empty()) {
      return std::unexpected(SubagentRegistryError::of(Kind::GroupModelWithFallbacks, d.name, model));
    }
  }
  for (const std::string& fallback : d.fallback_models) {
    if (model_reference_error(config, fallback))
      return std::unexpected(SubagentRegistryError::of(Kind::UnknownFallbackModel, d.name, fallback));
  }
  return {};
}

std::vector<std::string> exit_schema_enum_warnings(std::string_view name, const boost::json::value& schema) {
  std::vector<std::string> out;
  const boost::json::object* root = schema.if_object();
  if (root == nullptr) return out;
  const boost::json::value* props = root->if_contains("properties");
  if (props == nullptr || !props->is_object()) return out;
  for (std::string_view field : {"status", "kind", "outcome"}) {
    const boost::json::value* prop = props->as_object().if_contains(field);
    if (prop == nullptr || !prop->is_object()) continue;
    const boost::json::value* values = prop->as_object().if_contains("enum");
    if (values == nullptr || !values->is_array()) continue;
    std::vector<std::string> rendered;
    for (const boost::json::value& v : values->as_array()) {
      if (v.is_string() && is_recognized_exit_status(v.as_string())) continue;
      rendered.push_back(boost::json::serialize(v));
    }
    if (rendered.empty()) continue;
    // Debug list form: each rendered text quoted again, inner quotes escaped.
    std::string list = "[";
    for (std::size_t i = 0; i < rendered.size(); ++i) {
      if (i > 0) list += ", ";
      list += boost::json::serialize(boost::json::value(rendered[i]));
    }
    list += "]";
    out.push_back(fmt::format(
        "subagent '{}': exit_tool_schema field '{}' declares enum value(s) {} outside the runtime recognition set "
        "(success/ok/done/completed, failure/failed/error, cancelled/canceled/cancel). Exit calls using them are "
        "rejected and retried; after the retry budget the payload is salvaged to the parent as a nonconforming "
        "result. Consider aligning the enum with the recognized families.",
        name, field, list));
  }
  return out;
}

std::expected<void, SubagentRegistryError> validate_subagent_definition(const SubagentDefinition& d,
                                                                        const config::EffectiveConfig& config,
                                                                        const ModelGroups& groups) {
  if (auto tools = validate_subagent_tools(d); !tools) return tools;
  if (d.exit_tool_schema) {
    for (const std::string& warning : exit_schema_enum_warnings(d.name, *d.exit_tool_schema)) OW_LOG_WARN(kValidationTarget, warning);
  }
  return validate_subagent_models(d, config, groups);
}

std::expected<std::string, std::string> read_definition_text(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error_text(errno != 0 ? errno : EIO));
  std::string text;
  // A directory opens but cannot be read.
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::unexpected(os_error_text(errno != 0 ? errno : EISDIR));
  }
  if (in.bad()) return std::unexpected(os_error_text(errno != 0 ? errno : EIO));
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(os_error_text(EISDIR));
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::vector<std::string>, SubagentRegistryError> validate_subagent_file(const fs::path& path,
                                                                                      const config::EffectiveConfig* config,
                                                                                      const ModelGroups* groups) {
  const std::string shown = path.string();
  const std::string stem = path.stem().string();
  auto text = read_definition_text(path);
  if (!text) return std::unexpected(SubagentRegistryError::of(Kind::Io, shown, std::move(text.error())));
  auto parsed = OW_TRY(parse_subagent_definition(*text, shown));
  SubagentDefinition d = std::move(parsed);
  if (d.name != stem) return std::unexpected(SubagentRegistryError::of(Kind::NameStemMismatch, shown, d.name, stem));
  const std::optional<services::FilesystemOrigin> origin = services::FilesystemOrigin::make(path);
  if (auto expanded = templating::expand_local_resource_refs(d.raw_body_template, origin, true))
    d.raw_body_template = std::move(*expanded);
  OW_TRY(validate_subagent_tools(d));
  if (config != nullptr) {
    const ModelGroups none;
    OW_TRY(validate_subagent_models(d, *config, groups != nullptr ? *groups : none));
  }
  if (d.exit_tool_schema) return exit_schema_enum_warnings(d.name, *d.exit_tool_schema);
  return std::vector<std::string>{};
}

}  // namespace ow::daemon::subagent_registry
