#include <string>

#include "base/record/define.hpp"
#include "config/daemon.hpp"
#include "config/record_options.hpp"

namespace ow::config {

namespace {

namespace json = boost::json;

class SpiceLevelOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::integer; }
  void write(const void* v, rl::Serializer& s) const override { s.u8(static_cast<std::uint8_t>(*static_cast<const SpiceLevel*>(v))); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    std::uint8_t level = 0;
    rl::ops_of<std::uint8_t>().read(&level, n, c);
    if (level > 2) rl::fail("invalid value: " + std::to_string(level) + ", expected one of: 0, 1, 2", n);
    *static_cast<SpiceLevel*>(v) = static_cast<SpiceLevel>(level);
  }
  std::string_view schema_name() const override { return "SpiceLevel"; }
  json::value schema(rl::SchemaGen&) const override {
    return json::object{{"description", "Controls the level of additional context and behavior available to templates."},
                        {"type", "integer"},
                        {"enum", json::array{0, 1, 2}}};
  }
};

// An unsigned integer with a check after the read; `optional` reads null and absence as absent.
template <class T, bool optional>
class CheckedIntOps final : public rl::TypeOps {
 public:
  using Check = void (*)(T value, rl::JsonNode at);
  explicit CheckedIntOps(Check check) : check_(check) {}
  rl::Shape shape() const override { return inner().shape(); }
  const rl::TypeOps* element() const override { return inner().element(); }
  void write(const void* v, rl::Serializer& s) const override { inner().write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    inner().read(v, n, c);
    if constexpr (optional) {
      if (const auto& x = *static_cast<const std::optional<T>*>(v)) check_(*x, n);
    } else {
      check_(*static_cast<const T*>(v), n);
    }
  }
  bool is_absent(const void* v) const override { return inner().is_absent(v); }
  json::value schema(rl::SchemaGen& g) const override { return inner().schema(g); }

 private:
  static const rl::TypeOps& inner() {
    if constexpr (optional) return rl::ops_of<std::optional<T>>();
    else return rl::ops_of<T>();
  }
  Check check_;
};

const rl::TypeOps& rotation_max_bytes_ops() {
  static const CheckedIntOps<std::uint64_t, true> ops([](std::uint64_t v, rl::JsonNode at) {
    if (v > 0 && v < kMinLogRotationBytes)
      rl::fail("daemon.logging.rotation_max_bytes must be 0 or at least " + std::to_string(kMinLogRotationBytes), at);
  });
  return ops;
}

const rl::TypeOps& rotation_keep_ops() {
  static const CheckedIntOps<std::uint32_t, true> ops([](std::uint32_t v, rl::JsonNode at) {
    if (v == 0) rl::fail("daemon.logging.rotation_keep must be at least 1", at);
  });
  return ops;
}

const rl::TypeOps& plugin_hook_queue_capacity_ops() {
  static const CheckedIntOps<std::uint64_t, false> ops([](std::uint64_t v, rl::JsonNode at) {
    if (v < 1 || v > kMaxPluginHookQueueCapacity)
      rl::fail("daemon.plugin_hook_queue_capacity must be between 1 and " + std::to_string(kMaxPluginHookQueueCapacity) +
                   ", got " + std::to_string(v),
               at);
  });
  return ops;
}

// The retry block as written: the cap may be missing and is then derived from the base.
struct RetryConfigRaw {
  std::uint32_t max_retries = 20;
  std::uint64_t base_delay_ms = 5000;
  std::optional<std::uint64_t> max_computed_delay_ms;
  friend bool operator==(const RetryConfigRaw&, const RetryConfigRaw&) = default;
};
OW_RL_DECLARE(RetryConfigRaw);

OW_RL_DEFINE(RetryConfigRaw,
  record<RetryConfigRaw>("RetryConfig",
    doc("Retry configuration for transient provider errors."),
    error_name("RetryConfigRaw"),
    field<&RetryConfigRaw::max_retries>("max_retries", default_on_read,
      doc("Maximum retry attempts for transient provider errors; 0 disables provider retries.")),
    field<&RetryConfigRaw::base_delay_ms>("base_delay_ms", default_on_read,
      doc("Base delay of the computed exponential backoff, in milliseconds.")),
    field<&RetryConfigRaw::max_computed_delay_ms>("max_computed_delay_ms",
      doc("Cap of the computed waits, in milliseconds; derived from base_delay_ms when absent."))))

constexpr std::uint64_t kDerivedCapFloor = 300000;
constexpr std::uint64_t kDerivedCapCeiling = 14400000;

class RetryConfigOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::record; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& r = *static_cast<const RetryConfig*>(v);
    const RetryConfigRaw raw{r.max_retries, r.base_delay_ms, r.max_computed_delay_ms};
    raw_ops().write(&raw, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    RetryConfigRaw raw;
    raw_ops().read(&raw, n, c);
    const std::uint64_t cap = raw.max_computed_delay_ms.value_or(
        std::min(std::max(raw.base_delay_ms, kDerivedCapFloor), kDerivedCapCeiling));
    *static_cast<RetryConfig*>(v) = RetryConfig{raw.max_retries, raw.base_delay_ms, cap};
  }
  std::string_view schema_name() const override { return "RetryConfig"; }
  json::value schema(rl::SchemaGen& g) const override {
    json::value s = raw_ops().schema(g);
    set_property_keyword(s.as_object(), "max_computed_delay_ms", "default", kDerivedCapFloor);
    return s;
  }

 private:
  static const rl::TypeOps& raw_ops() { return rl::ops_of<RetryConfigRaw>(); }
};

// A present block starts from the per-key defaults, not from the absent block's default.
class GoalDriverOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::record; }
  void write(const void* v, rl::Serializer& s) const override { record().write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    *static_cast<GoalDriverConfig*>(v) = GoalDriverConfig{};
    record().read(v, n, c);
  }
  std::string_view schema_name() const override { return "GoalDriverConfig"; }
  json::value schema(rl::SchemaGen& g) const override { return record().schema(g); }

 private:
  static const rl::TypeOps& record() {
    using G = GoalDriverConfig;
    static const auto ops = rl::dsl::record<G>("GoalDriverConfig",
      rl::dsl::doc("Goal automation defaults. Plan hand-off activation is on by default when the block is absent; "
                   "model goal auto-accept is off."),
      rl::dsl::field<&G::plan_handoff_activate_goal>("plan_handoff_activate_goal", rl::dsl::default_on_read,
        rl::dsl::doc("When true, an approved plan hand-off activates goal mode automatically.")),
      rl::dsl::field<&G::agent_goal_auto_accept>("agent_goal_auto_accept", rl::dsl::default_on_read,
        rl::dsl::doc("When true, goals the model proposes take effect without the user's confirmation.")),
      rl::dsl::field<&G::max_continuations_per_goal>("max_continuations_per_goal", rl::dsl::default_on_read,
        rl::dsl::doc("Maximum automatic continuations for one active goal; 0 disables automatic continuation.")),
      rl::dsl::field<&G::max_agent_resumes_per_goal>("max_agent_resumes_per_goal", rl::dsl::default_on_read,
        rl::dsl::doc("Maximum number of times an agent may itself resume one blocked goal.")));
    return *ops;
  }
};

void daemon_schema_defaults(json::object& s) { set_property_keyword(s, "spice_level", "default", 1); }

}  // namespace

OW_RL_DEFINE(SpiceLevel, std::make_unique<SpiceLevelOps>())

OW_RL_DEFINE(DaemonLogLevel,
  string_enum<DaemonLogLevel>("DaemonLogLevel",
    value(DaemonLogLevel::error, "error"),
    value(DaemonLogLevel::warn, "warn"),
    value(DaemonLogLevel::info, "info"),
    value(DaemonLogLevel::debug, "debug"),
    value(DaemonLogLevel::trace, "trace")))

OW_RL_DEFINE(CacheWarmingPolicy,
  string_enum<CacheWarmingPolicy>("CacheWarmingPolicy",
    doc("When background prompt-cache refreshes may run: `always` (also while the conversation is idle), "
        "`when_waiting` (only while background jobs run; the default) or `never`."),
    value(CacheWarmingPolicy::always, "always"),
    value(CacheWarmingPolicy::when_waiting, "when_waiting"),
    value(CacheWarmingPolicy::never, "never")))

using DL = DaemonLoggingConfig;
OW_RL_DEFINE(DaemonLoggingConfig,
  record<DL>("DaemonLoggingConfig",
    doc("Diagnostic captures and daemon log rotation."),
    field<&DL::provider_autopsy>("provider_autopsy", skip_if_false,
      doc("Save a redacted report for each provider failure, without request or response contents.")),
    field<&DL::provider_request_diagnostics>("provider_request_diagnostics", skip_if_false,
      doc("Collect redacted size and structure information for every provider request.")),
    field<&DL::persist_system_prompts>("persist_system_prompts", skip_if_false,
      doc("Save each composed provider system prompt in the session's diagnostic side directory.")),
    field<&DL::rotation_max_bytes>("rotation_max_bytes", with(&rotation_max_bytes_ops),
      doc("Largest size in bytes of one daemon log file; 0 disables rotation. 0 or at least 1048576.")),
    field<&DL::rotation_keep>("rotation_keep", with(&rotation_keep_ops),
      doc("Number of older daemon log files kept after rotation; at least 1."))))

OW_RL_DEFINE(RetryConfig, std::make_unique<RetryConfigOps>())

using LO = LspServerOverride;
OW_RL_DEFINE(LspServerOverride,
  record<LO>("LspServerOverride",
    doc("Per-server language-server settings. An entry named after a built-in server overrides its values; any "
        "other name defines a custom server from the fields it gives."),
    field<&LO::command>("command", doc("Executable to start; must not be empty when given.")),
    field<&LO::args>("args", doc("Arguments passed to the executable.")),
    field<&LO::settings>("settings", doc("Settings sent to the language server.")),
    field<&LO::disabled>("disabled", doc("Prevents this server from being selected or started.")),
    field<&LO::language_id>("language_id", doc("Language identifier used when a document is opened.")),
    field<&LO::file_types>("file_types", doc("File extensions routed to this server.")),
    field<&LO::root_markers>("root_markers", doc("Project-root marker files used while detecting servers.")),
    field<&LO::init_options>("init_options", doc("Initialization options sent during start-up.")),
    field<&LO::is_linter>("is_linter", doc("Routes this server for diagnostics only."))))

OW_RL_DEFINE(LspProtocolTraceMode,
  string_enum<LspProtocolTraceMode>("LspProtocolTraceMode",
    value(LspProtocolTraceMode::off, "off", doc("Record nothing. This is the default.")),
    value(LspProtocolTraceMode::messages, "messages",
          doc("Record one line per protocol message (direction, kind, method, outcome), never its content.")),
    value(LspProtocolTraceMode::verbose, "verbose",
          doc("Record the full content of every message; the trace file is then sensitive."))))

using LT = LspProtocolTraceConfig;
OW_RL_DEFINE(LspProtocolTraceConfig,
  record<LT>("LspProtocolTraceConfig",
    doc("Settings of the private language-server protocol trace under `daemon.lsp.protocol_trace`."),
    field_omitted_at_default<&LT::mode>("mode", doc("How much of the exchange is recorded.")),
    field<&LT::servers>("servers", skip_if_empty,
      doc("Restricts the trace to these language-server names; empty traces every server."))))

OW_RL_DEFINE(LspConfig,
  record<LspConfig>("LspConfig",
    doc("Language servers: whether the `lsp` tool is available, per-server overrides or custom servers, the idle "
        "time-out and the private protocol trace (global layer only)."),
    field_omitted_at_default<&LspConfig::enabled>("enabled", doc("Whether the `lsp` tool is available to the model.")),
    field<&LspConfig::servers>("servers", skip_if_empty, doc("Per-server entries keyed by server name.")),
    field<&LspConfig::idle_timeout_secs>("idle_timeout_secs",
      doc("Seconds of inactivity after which an idle language server is retired; absent keeps servers alive.")),
    field_omitted_at_default<&LspConfig::protocol_trace>("protocol_trace")))

OW_RL_DEFINE(WebConfig,
  record<WebConfig>("WebConfig",
    doc("Proxies and plain-HTTP policy of the built-in web tools."),
    field<&WebConfig::http_proxy>("http_proxy", doc("Proxy URL for plain-HTTP requests of the built-in web tools.")),
    field<&WebConfig::https_proxy>("https_proxy", doc("Proxy URL for HTTPS requests of the built-in web tools.")),
    field<&WebConfig::web_fetch_disallow_http>("web_fetch_disallow_http", default_on_read,
      doc("When true, `web_fetch` refuses plain-HTTP URLs except localhost and loopback addresses."))))

OW_RL_DEFINE(TlsConfig,
  record<TlsConfig>("TlsConfig",
    doc("Custom trust store for Ostrawind's outbound HTTPS traffic."),
    field<&TlsConfig::trust_store>("trust_store",
      doc("PEM file with one or more CA certificates trusted in addition to the operating system's trust. Relative "
          "paths resolve against the daemon's working directory."))))

using DC = DiscoveryConfig;
OW_RL_DEFINE(DiscoveryConfig,
  record<DC>("DiscoveryConfig",
    doc("Extra skill, facet and sub-agent search directories for all projects (user configuration only). Each entry "
        "must be absolute or begin with `~`."),
    field<&DC::extra_skills_dirs>("extra_skills_dirs", skip_if_empty, doc("Extra skill directories, in order.")),
    field<&DC::extra_facets_dirs>("extra_facets_dirs", skip_if_empty, doc("Extra facet directories, in order.")),
    field<&DC::extra_subagents_dirs>("extra_subagents_dirs", skip_if_empty, doc("Extra sub-agent directories, in order."))))

OW_RL_DEFINE(SystemRemindersConfig,
  record<SystemRemindersConfig>("SystemRemindersConfig",
    field<&SystemRemindersConfig::disabled>("disabled", skip_if_empty,
      doc("Built-in system reminders that are not added to a session; unknown or malformed names are flagged as "
          "configuration errors."))))

using TF = ToolFlowConfig;
OW_RL_DEFINE(ToolFlowConfig,
  record<TF>("ToolFlowConfig",
    field<&TF::mcp_tools_deny>("mcp_tools_deny", skip_if_empty,
      doc("Name patterns of tools that cannot be called from a tool flow.")),
    field_omitted_at_default<&TF::max_timeout_seconds>("max_timeout_seconds",
      doc("Longest wall-clock time in seconds for a whole tool flow; larger values use the 24-hour limit.")),
    field_omitted_at_default<&TF::max_calls>("max_calls", doc("Maximum number of nested tool calls in one flow."))))

using FC = FileCatalogConfig;
OW_RL_DEFINE(FileCatalogConfig,
  record<FC>("FileCatalogConfig",
    doc("Budgets and caching of the `@`-file reference catalog walk. The file-count and time budgets apply only "
        "outside a source-controlled repository."),
    field<&FC::max_files>("max_files", default_on_read, doc("Entries after which the catalog walk stops.")),
    field<&FC::max_duration_ms>("max_duration_ms", default_on_read,
      doc("Wall-clock milliseconds after which the catalog walk stops.")),
    field_omitted_at_default<&FC::exclude_generated>("exclude_generated",
      doc("Prunes generated build-output trees from the catalog.")),
    field<&FC::cache_ttl_secs>("cache_ttl_secs", default_on_read,
      doc("Seconds for which a cached catalog is served before it is rebuilt."))))

OW_RL_DEFINE(GoalDriverConfig, std::make_unique<GoalDriverOps>())

using D = DaemonConfig;
OW_RL_DEFINE(DaemonConfig,
  patched_schema(record<D>("DaemonConfig",
    doc("Settings of the per-session daemon."),
    field_omitted_at_default<&D::spice_level>("spice_level",
      doc("How opinionated the daemon's guidance to the model is and which shipped skills and sub-agents a session "
          "registers.")),
    field_omitted_at_default<&D::log_level>("log_level", doc("Verbosity of Ostrawind's diagnostic logs.")),
    field_omitted_at_default<&D::logging>("logging"),
    field<&D::web>("web"),
    field<&D::tls>("tls"),
    field_omitted_at_default<&D::system_reminders>("system_reminders"),
    field<&D::max_tool_turns>("max_tool_turns",
      doc("Maximum tool round trips one turn may run; absent or 0 uses the built-in limit.")),
    field<&D::empty_stream_failover_threshold>("empty_stream_failover_threshold",
      doc("Consecutive empty provider responses before the next model of the group is tried; 0 keeps the model.")),
    field<&D::provider_stream_idle_timeout_secs>("provider_stream_idle_timeout_secs",
      json_schema(R"({"type":["integer","null"],"format":"uint64","minimum":0,"maximum":86400,)"
                  R"("description":"Seconds to wait for the next chunk of a provider stream before it counts as stalled."})")),
    field<&D::provider_stream_entry_timeout_secs>("provider_stream_entry_timeout_secs",
      json_schema(R"({"type":["integer","null"],"format":"uint64","minimum":0,"maximum":86400,)"
                  R"("description":"Seconds a provider request may take to produce its first response byte; 0 disables the deadline."})")),
    field<&D::provider_stream_max_lifetime_secs>("provider_stream_max_lifetime_secs",
      json_schema(R"({"type":["integer","null"],"format":"uint64","minimum":0,"maximum":86400,)"
                  R"("description":"Longest wall-clock duration of one provider stream; 0 disables the limit."})")),
    field<&D::subagent_stall_threshold_secs>("subagent_stall_threshold_secs",
      doc("Seconds without sub-agent activity before a sub-agent counts as stalled.")),
    field<&D::max_concurrent_subagents>("max_concurrent_subagents",
      doc("Maximum number of sub-agents running at once; absent or 0 means no limit.")),
    field<&D::subagent_liveness_watchdog_interval_secs>("subagent_liveness_watchdog_interval_secs",
      doc("How often running sub-agents are scanned for stalled streams.")),
    field<&D::max_http_connections>("max_http_connections",
      doc("Most connections the daemon's local HTTP server keeps open at once (default 512); when it is full, the "
          "connection idle the longest is closed first.")),
    field_omitted_at_default<&D::follow_symlinks_for_configs>("follow_symlinks_for_configs",
      doc("Whether symbolic links are followed when configuration and context files are loaded.")),
    field_omitted_at_default<&D::send_session_header>("send_session_header",
      doc("Whether provider turn requests carry the session and conversation identity headers.")),
    field_omitted_at_default<&D::retry>("retry"),
    field_omitted_at_default<&D::goal_driver>("goal_driver"),
    field_omitted_at_default<&D::lsp>("lsp"),
    field<&D::compaction_max_retries>("compaction_max_retries",
      doc("Retries of a failed compaction pass; 0 disables retries. Values above 5 are lowered to 5.")),
    field_omitted_at_default<&D::file_catalog>("file_catalog"),
    field_omitted_at_default<&D::disable_context_clear>("disable_context_clear",
      doc("When true, the working context cannot be cleared (user configuration only).")),
    field_omitted_at_default<&D::scratch_space>("scratch_space",
      doc("Whether each session gets a shared directory for durable working documents.")),
    field<&D::disabled_tools>("disabled_tools", skip_if_empty,
      doc("Tool names removed from every conversation that uses this configuration.")),
    field_omitted_at_default<&D::tool_flow>("tool_flow", doc("Advanced settings for the `tool_flow` built-in tool.")),
    field_omitted_at_default<&D::cache_warming>("cache_warming",
      doc("When background prompt-cache refresh requests may be sent (user configuration only).")),
    field_omitted_at_default<&D::cache_warming_refresh_limit_enabled>("cache_warming_refresh_limit_enabled",
      doc("Turns on the per-conversation refresh limit for background refreshes (user configuration only).")),
    field_omitted_at_default<&D::cache_warming_max_refreshes>("cache_warming_max_refreshes",
      json_schema(R"({"type":"integer","format":"uint32","minimum":1,)"
                  R"("description":"Maximum successful refreshes in a main conversation without another ordinary provider attempt."})")),
    field_omitted_at_default<&D::cache_warming_max_refreshes_subagent>("cache_warming_max_refreshes_subagent",
      json_schema(R"({"type":"integer","format":"uint32","minimum":1,)"
                  R"("description":"Maximum successful refreshes in a sub-agent conversation."})")),
    field_omitted_at_default<&D::plugin_hook_queue_capacity>("plugin_hook_queue_capacity",
      with(&plugin_hook_queue_capacity_ops),
      json_schema(R"({"type":"integer","format":"uint64","minimum":1,"maximum":10000,)"
                  R"("description":"Maximum fire-and-forget plugin hook invocations queued per plugin."})")),
    field<&D::discovery>("discovery")), &daemon_schema_defaults))

}  // namespace ow::config
