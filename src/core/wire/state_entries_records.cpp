// Field tables of the state read model's element records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/state_entries.hpp"

namespace ow::core {

OW_RL_DEFINE(AvailableModelEntry,
  record<AvailableModelEntry>("AvailableModelEntry",
    doc("One model a client may offer for selection, taken from the daemon's\n"
        "resolved configuration (dynamic provider catalogs included), so that the\n"
        "interface's `@model:` typeahead follows the daemon."),
    field<&AvailableModelEntry::name>("name",
      doc("The model's registry key: the `name` of its configured model entry.")),
    field<&AvailableModelEntry::label>("label",
      doc("Provider-qualified display label (`provider/model`).")),
    field<&AvailableModelEntry::reasoning>("reasoning", doc("The model's reasoning capability.")),
    field<&AvailableModelEntry::recommend_autonomous_mode>("recommend_autonomous_mode", default_on_read,
      doc("When true, the model recommends the autonomous permissions mode and the\n"
          "model picker shows a warning suffix beside it."))))

OW_RL_DEFINE(ModelGroupCatalogEntry,
  record<ModelGroupCatalogEntry>("ModelGroupCatalogEntry",
    doc("One model group and its ordered concrete candidates, for client catalogs."),
    field<&ModelGroupCatalogEntry::name>("name"),
    field<&ModelGroupCatalogEntry::candidates>("candidates", default_on_read)))

OW_RL_DEFINE(ModelGroupCatalogV1,
  record<ModelGroupCatalogV1>("ModelGroupCatalogV1",
    doc("Versioned, generation-bearing model-group catalog published by `/state`."),
    field<&ModelGroupCatalogV1::version>("version"),
    field<&ModelGroupCatalogV1::generation>("generation"),
    field<&ModelGroupCatalogV1::groups>("groups", default_on_read)))

OW_RL_DEFINE(ActiveCooldown,
  record<ActiveCooldown>("ActiveCooldown",
    doc("The main session's admission cooldown wait, projected live when the snapshot\n"
        "is built. The live `ProviderCooldownWait` events stay authoritative for the\n"
        "wait's transitions."),
    field<&ActiveCooldown::provider>("provider",
      doc("Configured name of the provider whose cooldown is being waited out.")),
    field<&ActiveCooldown::remaining_ms>("remaining_ms",
      doc("Milliseconds left until the wait ends, at the moment of the snapshot."))))

OW_RL_DEFINE(SubagentBackoffEntry,
  record<SubagentBackoffEntry>("SubagentBackoffEntry",
    doc("A provider retry backoff in flight for one sub-agent, carried beside the main\n"
        "turn's backoff so that a client that attaches or reconnects recovers the\n"
        "sub-agents' waits too."),
    field<&SubagentBackoffEntry::subagent_handle>("subagent_handle"),
    field<&SubagentBackoffEntry::backoff>("backoff")))

OW_RL_DEFINE(TestRuleStat,
  record<TestRuleStat>("TestRuleStat",
    doc("Hit count of one rule of the scripted test provider, so that integration\n"
        "tests can check through `/state` which rules fired."),
    field<&TestRuleStat::index>("index", default_on_read, with(rl::usize_ops),
      doc("Zero-based position of the rule in the authored rule list.")),
    field<&TestRuleStat::matcher>("matcher", default_on_read,
      doc("Human-readable descriptor of the rule's matcher, such as `substring(needle)`.")),
    field<&TestRuleStat::hits>("hits", default_on_read,
      doc("How many times the rule has fired on the current provider instance."))))

OW_RL_DEFINE(UsageSource,
  string_enum<UsageSource>("UsageSource",
    doc("Provenance of a stable context-usage snapshot."),
    value(UsageSource::provider, "provider"),
    value(UsageSource::estimated, "estimated")))

OW_RL_DEFINE(FlagEntry,
  record<FlagEntry>("FlagEntry",
    doc("A single flagged-file entry of the session state."),
    field<&FlagEntry::path>("path"),
    field<&FlagEntry::mode>("mode")))

OW_RL_DEFINE(SourceControlKind,
  string_enum<SourceControlKind>("SourceControlKind",
    value(SourceControlKind::git, "git"),
    value(SourceControlKind::jj, "jj"),
    value(SourceControlKind::sapling, "sapling")))

OW_RL_DEFINE(GoalDriverLimitsSnapshot,
  record<GoalDriverLimitsSnapshot>("GoalDriverLimitsSnapshot",
    doc("Goal-driver bounds as configured by the daemon, so that clients can show how\n"
        "many continuations and agent resumes a goal has left."),
    field<&GoalDriverLimitsSnapshot::max_continuations_per_goal>("max_continuations_per_goal", with(rl::usize_ops),
      doc("Most automatic continuations per goal; 0 switches automatic continuation off.")),
    field<&GoalDriverLimitsSnapshot::max_agent_resumes_per_goal>("max_agent_resumes_per_goal", with(rl::usize_ops),
      doc("Most agent-started resumes per goal; 0 switches agent resumes off."))))

OW_RL_DEFINE(SymlinkWarningInfo,
  record<SymlinkWarningInfo>("SymlinkWarningInfo",
    doc("A configuration or context file, or a directory, skipped during configuration\n"
        "discovery because it is a symbolic link."),
    field<&SymlinkWarningInfo::path>("path", doc("Display path of the symlinked file or directory.")),
    field<&SymlinkWarningInfo::description>("description",
      doc("What was skipped, such as \"AGENTS.md context file\" or \"skill directory\"."))))

OW_RL_DEFINE(SkillLoadWarningInfo,
  record<SkillLoadWarningInfo>("SkillLoadWarningInfo",
    doc("A skill definition file skipped during skill discovery because it failed\n"
        "validation or was unreadable."),
    field<&SkillLoadWarningInfo::path>("path", doc("Display path of the skipped `SKILL.md` file.")),
    field<&SkillLoadWarningInfo::description>("description", doc("Why the skill was skipped."))))

OW_RL_DEFINE(ConfigPrecedenceWarningInfo,
  record<ConfigPrecedenceWarningInfo>("ConfigPrecedenceWarningInfo",
    doc("Nonfatal precedence diagnostic from the start-up configuration load: an\n"
        "authored reserved model-group root won over a conflicting legacy\n"
        "`defaults.<tier>` choice, which was dropped."),
    field<&ConfigPrecedenceWarningInfo::path>("path",
      doc("Configuration path the warning is anchored to, such as\n`modelgroups.ostrawind:default_model_full`.")),
    field<&ConfigPrecedenceWarningInfo::message>("message",
      doc("That the authored setting wins, and the source file of the dropped legacy\nchoice."))))

OW_RL_DEFINE(ProviderNoticeInfo,
  record<ProviderNoticeInfo>("ProviderNoticeInfo",
    field<&ProviderNoticeInfo::provider>("provider"),
    field<&ProviderNoticeInfo::code>("code"),
    field<&ProviderNoticeInfo::message>("message"),
    field<&ProviderNoticeInfo::cached_models_available>("cached_models_available")))

OW_RL_DEFINE(McpServerStatus,
  string_enum<McpServerStatus>("McpServerStatus",
    doc("Connection status of a configured MCP server."),
    value(McpServerStatus::connected, "connected"),
    value(McpServerStatus::disconnected, "disconnected"),
    value(McpServerStatus::reconnecting, "reconnecting"),
    value(McpServerStatus::disabled, "disabled")))

OW_RL_DEFINE(McpServerStatusEntry,
  record<McpServerStatusEntry>("McpServerStatusEntry",
    doc("One configured MCP server with its connection state, for client display and\n"
        "slash-command typeahead."),
    field<&McpServerStatusEntry::server_name>("server_name"),
    field<&McpServerStatusEntry::status>("status"),
    field<&McpServerStatusEntry::tool_count>("tool_count")))

}  // namespace ow::core
