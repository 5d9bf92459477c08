// The loaded sub-agent definitions as prompt assembly reads them. The sub-agent registry
// (daemon/subagent_registry) implements this; InMemorySubagentRegistry serves tests.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "daemon/services/definition_origin.hpp"

namespace ow::daemon::services {

struct SubagentDefinition {
  std::string name;
  std::string description;
  std::optional<std::string> model;   // the configured model setting, as written
  std::optional<std::string> autonomous_hint;
  std::vector<std::string> fallback_models;
  std::vector<std::string> tools;
  std::vector<std::string> tools_deny;
  std::vector<std::string> undeferred_tools;
  bool allow_subagent_spawn = false;
  // Always set once parsed: the declared value, or the default exit schema.
  std::optional<boost::json::value> exit_tool_schema;
  bool exit_tool_schema_explicit = false;
  std::vector<std::string> skills_allow;
  std::vector<std::string> skills_deny;
  bool skills_access_closed = false;
  bool inherit_tools = false;
  std::string raw_body_template;
  std::optional<DefinitionOrigin> origin;   // set by whoever loaded the file

  // The recorded origin, else the builtin one.
  DefinitionOrigin origin_or_builtin() const;
  friend bool operator==(const SubagentDefinition&, const SubagentDefinition&) = default;
};

class SubagentRegistry {
 public:
  virtual ~SubagentRegistry() = default;
  // Sorted by name (byte order).
  virtual std::vector<SubagentDefinition> definitions() const = 0;
  virtual std::vector<SubagentDefinition> list() const = 0;
  virtual std::optional<SubagentDefinition> get(std::string_view name) const = 0;
};

class InMemorySubagentRegistry final : public SubagentRegistry {
 public:
  explicit InMemorySubagentRegistry(std::vector<SubagentDefinition> defs = {});
  std::vector<SubagentDefinition> definitions() const override;
  std::vector<SubagentDefinition> list() const override;
  std::optional<SubagentDefinition> get(std::string_view name) const override;

 private:
  std::vector<SubagentDefinition> defs_;
};

}  // namespace ow::daemon::services
