// Whether a parsed sub-agent definition makes sense: its tool lists together, its exit schema,
// and its models against the configuration. Registration and the single-file check share it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/effective_config.hpp"
#include "daemon/subagent_exit/exit_tool.hpp"
#include "daemon/subagent_registry/subagent_file.hpp"

namespace ow::daemon::subagent_registry {

// The configured model groups, keyed by name.
using ModelGroups = decltype(config::EffectiveConfig::model_group_routes);

std::expected<void, SubagentRegistryError> validate_subagent_tools(const SubagentDefinition& definition);
std::expected<void, SubagentRegistryError> validate_subagent_models(const SubagentDefinition& definition,
                                                                    const config::EffectiveConfig& config,
                                                                    const ModelGroups& groups);
// The resolution's failure text ("model \"x\" is not configured"); nothing when it resolves.
std::optional<std::string> model_reference_error(const config::EffectiveConfig& config, std::string_view reference);
// ASCII-case-insensitive: the success, failure and cancelled families (the exit tool's own test).
using subagent::is_recognized_exit_status;
std::vector<std::string> exit_schema_enum_warnings(std::string_view name, const boost::json::value& schema);
// Tools, then each enum warning logged, then models.
std::expected<void, SubagentRegistryError> validate_subagent_definition(const SubagentDefinition& definition,
                                                                        const config::EffectiveConfig& config,
                                                                        const ModelGroups& groups);
// The warnings of one file, or its first error; models are checked only with a configuration.
std::expected<std::vector<std::string>, SubagentRegistryError> validate_subagent_file(
    const std::filesystem::path& path, const config::EffectiveConfig* config, const ModelGroups* groups);

// The file as UTF-8 text, or the read error's text.
std::expected<std::string, std::string> read_definition_text(const std::filesystem::path& path);

}  // namespace ow::daemon::subagent_registry
