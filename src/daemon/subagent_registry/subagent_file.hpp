// One sub-agent definition file: markdown with YAML front matter (`name`, `description` and the
// `ostrawind` section) whose body is the sub-agent's prompt template; the error shared by the
// parser, the checks and discovery; the front matter's JSON schema. Pure apart from log events.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "daemon/services/subagent_registry.hpp"

namespace ow::daemon::subagent_registry {

using services::SubagentDefinition;

struct SubagentRegistryError {
  enum class Kind {
    NoFrontMatter,
    FrontMatterParse,
    MissingName,
    NameStemMismatch,
    Io,
    SourceFailed,
    ConfigKeyMismatch,
    UnknownModel,
    GroupModelWithFallbacks,
    UnknownFallbackModel,
    UndeferredToolNotInTools,
    ReservedExitTool,
    ReservedSwitchFacet,
    DeniedAndUndeferred,
    ExitToolSchemaNotObject,
  };
  Kind kind = Kind::NoFrontMatter;
  // In message order: path/source/key/name first, then message/name/model/tool, then stem.
  std::string first;
  std::string second;
  std::string third;

  static SubagentRegistryError of(Kind kind, std::string first, std::string second = {}, std::string third = {}) {
    return {kind, std::move(first), std::move(second), std::move(third)};
  }
  std::string display() const;
  friend bool operator==(const SubagentRegistryError&, const SubagentRegistryError&) = default;
};

// Tools the harness adds after `tools_deny` ran, so they cannot be denied.
inline constexpr std::array<std::string_view, 10> kHarnessManagedTools = {
    "exit_tool", "progress_update", "job_status", "job_result", "job_cancel",
    "job_block", "list_jobs",       "tool_search", "subagent",  "skill"};

// {"type":"object","properties":{success,summary},"required":[...],"additionalProperties":false}
const boost::json::object& default_exit_tool_schema();

// `path` labels errors and log events; the name is not compared with the file name here.
std::expected<SubagentDefinition, SubagentRegistryError> parse_subagent_definition(std::string_view text,
                                                                                   std::string_view path);

// Draft 2020-12 schema of the front matter; the parser stays authoritative.
boost::json::object front_matter_json_schema();

}  // namespace ow::daemon::subagent_registry
