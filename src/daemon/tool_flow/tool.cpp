#include "daemon/tool_flow/tool.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/tool/background_job.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace ow::daemon::tool_flow {

namespace {

constexpr std::string_view kName = "tool_flow";
constexpr std::string_view kTarget = "ostrawind_daemon::tool_flow";
constexpr std::uint64_t kDefaultTimeout = 1200;
constexpr std::uint64_t kMaxTimeout = 86400;

constexpr std::string_view kSchema = R"({"type":"object","properties":{)"
    R"("code":{"type":"string","description":"Python-subset code. The trailing expression becomes the result."},)"
    R"("name":{"type":"string","pattern":"^[A-Za-z0-9_-]{1,64}$","description":"Job and flow name."},)"
    R"("tools":{"type":"array","items":{"type":"string"},"minItems":1,"description":"Tool names available to the script. List each tool exactly under the name it appears under in your available tools, and call it in `code` by that same name."},)"
    R"("background":{"type":"boolean","default":false},)"
    R"("timeout_seconds":{"type":"integer","minimum":1,"default":1200}},)"
    R"("required":["code","name","tools"],"additionalProperties":false})";

core::ToolOutput invalid(std::string_view prefix, std::string_view message) {
  return core::invalid_tool_input(prefix, kName, message);
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

bool same_key(const base::Blake3Digest& a, const base::Blake3Digest& b) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

config::ToolFlowConfig settings_of(const state::AppState& app) {
  const auto config = app.models.config.load();
  if (config && config->config.daemon) return config->config.daemon->tool_flow;
  return config::ToolFlowConfig{};
}

std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::expected<ToolFlowInput, core::ToolOutput> ToolFlowTool::parse_input(const boost::json::value& input,
                                                                         std::string_view prefix) {
  const auto shape = [&](std::string_view what) {
    return std::unexpected(invalid(prefix, fmt::format("input does not match the tool schema: {}", what)));
  };
  const auto* object = input.if_object();
  if (!object) return shape("expected an object");
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key != "code" && key != "name" && key != "tools" && key != "background" && key != "timeout_seconds")
      return shape(fmt::format("unknown field `{}`", key));
  }
  ToolFlowInput out;
  const auto* code = object->if_contains("code");
  if (!code || !code->is_string()) return shape(code ? "`code` must be a string" : "missing field `code`");
  out.code = std::string(code->get_string());
  const auto* name = object->if_contains("name");
  if (!name || !name->is_string()) return shape(name ? "`name` must be a string" : "missing field `name`");
  out.name = std::string(name->get_string());
  const auto* tools = object->if_contains("tools");
  if (!tools || !tools->is_array()) return shape(tools ? "`tools` must be an array" : "missing field `tools`");
  for (const auto& tool : tools->get_array()) {
    if (!tool.is_string()) return shape("`tools` must hold strings");
    out.tools.emplace_back(tool.get_string());
  }
  if (const auto* background = object->if_contains("background"); background && !background->is_null()) {
    if (!background->is_bool()) return shape("`background` must be a boolean");
    out.background = background->get_bool();
  }
  if (const auto* timeout = object->if_contains("timeout_seconds"); timeout && !timeout->is_null()) {
    if (timeout->is_uint64()) {
      out.timeout_seconds = timeout->get_uint64();
    } else if (timeout->is_int64() && timeout->get_int64() >= 0) {
      out.timeout_seconds = static_cast<std::uint64_t>(timeout->get_int64());
    } else {
      return shape("`timeout_seconds` must be an unsigned integer");
    }
  }

  if (blank(out.code)) return std::unexpected(invalid(prefix, "`code` must not be empty"));
  if (!valid_name(out.name)) return std::unexpected(invalid(prefix, "`name` must match [A-Za-z0-9_-]{1,64}"));
  if (out.tools.empty() || std::ranges::any_of(out.tools, [](const std::string& t) { return t.empty(); }))
    return std::unexpected(invalid(prefix, "`tools` must contain at least one non-empty tool name"));
  if (out.timeout_seconds && *out.timeout_seconds == 0)
    return std::unexpected(invalid(prefix, "`timeout_seconds` must be positive"));
  return out;
}

RunLimits ToolFlowTool::limits(const ToolFlowInput& input, std::uint64_t max_timeout_seconds, std::uint64_t max_calls) {
  std::uint64_t t = input.timeout_seconds.value_or(kDefaultTimeout);
  t = std::min(t, max_timeout_seconds);
  if (t == 0) t = 1;
  t = std::min(t, kMaxTimeout);
  RunLimits limits;
  limits.max_duration = std::chrono::seconds(t);
  limits.max_calls = max_calls;
  return limits;
}

std::vector<Binding> ToolFlowTool::bindings(const CallableCatalog& catalog) {
  std::vector<Binding> out;
  for (const std::string& alias : catalog.binding_names()) out.push_back(Binding{alias, alias});
  return out;
}

std::size_t ToolFlowTool::cached_preparations() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

rt::Task<core::ToolDefinition> ToolFlowTool::definition() const {
  static const boost::json::value schema = boost::json::parse(kSchema);
  boost::json::object example;
  example["name"] = "read-context";
  example["tools"] = boost::json::array{"file_read"};
  example["code"] = "a = file_read(path=\"README.md\")\nb = file_read(path=\"AGENTS.md\")\n[a, b]";
  co_return core::ToolDefinition{
      std::string(kName),
      "Runs a short Python-subset script that calls an approved set of tools and returns its final value. List "
      "canonical tool names in tools; in the script, replace hyphens with underscores, for example "
      "mcp__example-server__lookup becomes mcp__example_server__lookup when that alias is unique.",
      schema,
      std::nullopt,
      {core::ToolInputExample::create("Read two files in one flow", boost::json::value(std::move(example)))}};
}

rt::Task<std::expected<FlowPreparation, core::ToolOutput>> ToolFlowTool::prepare(boost::json::value input,
                                                                                 std::string prefix) const {
  OW_CO_TRY(auto parsed, parse_input(input, prefix));
  const std::shared_ptr<state::AppState> app = app_.lock();
  if (!app) co_return std::unexpected(error_output("tool_flow is unavailable in this execution context"));
  const std::shared_ptr<const core::ToolMap> registry = app->services.tool_registry.load();
  const config::ToolFlowConfig settings = settings_of(*app);

  std::vector<core::CharGlobMatcher> deny;
  for (const std::string& pattern : settings.mcp_tools_deny) {
    auto compiled = core::CharGlobMatcher::make(pattern, false);
    if (!compiled) co_return std::unexpected(invalid(prefix, compiled.error().display()));
    deny.push_back(std::move(*compiled));
  }
  rt::Task<std::expected<CallableCatalog, std::string>> building =
      CallableCatalog::build(parsed.tools, registry ? *registry : core::ToolMap{}, prefix, std::move(deny));
  auto catalog = co_await std::move(building);
  if (!catalog) co_return std::unexpected(invalid(prefix, catalog.error()));

  FlowPreparation prep;
  prep.limits = limits(parsed, settings.max_timeout_seconds, settings.max_calls);
  prep.bindings = bindings(*catalog);
  prep.canonical_names = catalog->canonical_names();
  prep.policy.rules = app->permission_state.slots.policy ? app->permission_state.slots.policy->load() : nullptr;
  const auto monitor = app->permission_state.permission_monitor ? app->permission_state.permission_monitor->load() : nullptr;
  prep.policy.mode = monitor ? nested_policy_mode(*monitor) : NestedPolicyMode::protected_;
  if (const auto config = app->models.config.load()) prep.policy.protections = config->config.permissions;
  prep.key = invocation_key(input);
  prep.review_text = fmt::format(
      "{} | timeout: {}s cap, {} calls max", catalog->review_text(),
      std::chrono::duration_cast<std::chrono::seconds>(prep.limits.max_duration).count(), prep.limits.max_calls);
  prep.catalog = std::make_shared<const CallableCatalog>(std::move(*catalog));
  prep.input = std::move(parsed);
  co_return prep;
}

rt::Task<std::optional<core::ToolOutput>> ToolFlowTool::preflight(boost::json::value input,
                                                                  std::string tool_name_prefix) const {
  const base::Blake3Digest key = invocation_key(input);
  rt::Task<std::expected<FlowPreparation, core::ToolOutput>> preparing = prepare(std::move(input), tool_name_prefix);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared.error());
  std::lock_guard lock(cache_mutex_);
  if (cache_.size() > 15) cache_.clear();
  cache_.insert_or_assign(key, std::move(*prepared));
  co_return std::nullopt;
}

rt::Task<core::ToolOutput> run_prepared_flow(std::shared_ptr<const FlowPreparation> preparation,
                                             std::shared_ptr<const core::ToolContext> context,
                                             std::optional<WorkerCommand> command) {
  const auto started = std::chrono::steady_clock::now();
  auto host_state = std::make_shared<FlowHostState>();
  host_state->catalog = preparation->catalog;
  host_state->canonical_names = preparation->canonical_names;
  host_state->policy = preparation->policy;
  host_state->context = context;
  host_state->collections = std::make_shared<FlowCollections>();

  RunRequest request{preparation->input.code, preparation->bindings, preparation->limits};
  auto running = rt::spawn(run_flow(std::move(request), make_host(host_state), std::move(command)), "tool_flow run");
  rt::AbortOnDrop abort_running(running.abort_handle());
  std::optional<rt::JoinResult<std::expected<RunOutput, RuntimeError>>> joined;
  if (context->cancel_signal) {
    auto cancelled = rt::spawn(context->cancel_signal->wait_cancelled(), "tool_flow cancellation");
    rt::AbortOnDrop abort_cancelled(cancelled.abort_handle());
    auto first = co_await rt::select_biased(running.on_join(), cancelled.on_join());
    if (first.index() == 0) joined.emplace(std::move(std::get<0>(first)));
  } else {
    joined.emplace(co_await running.join());
  }
  if (!joined) {
    // The run's frame holds the worker's guard: ending it kills the worker's group.
    running.abort();
    (void)co_await running.join();
  }

  std::expected<RunOutput, RuntimeError> result = std::unexpected(RuntimeError::of(RuntimeError::Kind::cancelled));
  if (joined) {
    if (*joined) {
      result = std::move(**joined);
    } else {
      result = std::unexpected(RuntimeError::of(RuntimeError::Kind::worker_failed, "the run task ended without an answer"));
    }
  }
  std::vector<FlowCallRecord> records;
  std::vector<core::StateDelta> deltas;
  {
    std::lock_guard lock(host_state->collections->mutex);
    records = std::move(host_state->collections->records);
    deltas = std::move(host_state->collections->deltas);
  }

  core::ToolOutput output;
  if (result) {
    FlowOutput flow{"ok", std::move(result->printed), std::move(records), std::move(result->value)};
    output = core::with_deltas(flow.into_tool_output(result->stats), std::move(deltas));
  } else {
    const std::string text =
        boost::json::serialize(boost::json::object{{"status", "error"}, {"error", result.error().display()}});
    output = error_output(text);
  }
  OW_LOG_DEBUG(kTarget, "tool_flow completed", {"elapsed_ms", millis_since(started)});
  co_return output;
}

namespace {

rt::Task<core::BackgroundJobOutput> background_body(std::shared_ptr<const FlowPreparation> preparation,
                                                    std::shared_ptr<const core::ToolContext> context) {
  rt::Task<core::ToolOutput> running = run_prepared_flow(std::move(preparation), std::move(context));
  core::ToolOutput output = co_await std::move(running);
  co_return core::BackgroundJobOutput{std::move(output), std::nullopt};
}

}  // namespace

rt::Task<core::ToolOutput> ToolFlowTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = parse_input(input, prefix);
  if (!parsed) co_return std::move(parsed.error());
  const base::Blake3Digest key = invocation_key(input);
  std::optional<FlowPreparation> cached;
  {
    std::lock_guard lock(cache_mutex_);
    if (auto found = cache_.find(key); found != cache_.end()) {
      cached = std::move(found->second);
      cache_.erase(found);
    }
  }
  if (cached && !same_key(cached->key, key)) {
    OW_LOG_DEBUG(kTarget, "discarding tool_flow preparation with mismatched invocation hash",
                 {"review_payload", cached->review_text});
    cached.reset();
  }
  if (!cached) {
    rt::Task<std::expected<FlowPreparation, core::ToolOutput>> preparing = prepare(input, prefix);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::move(prepared.error());
    cached = std::move(*prepared);
  }
  auto preparation = std::make_shared<const FlowPreparation>(std::move(*cached));

  if (!preparation->input.background) {
    auto shared_context = std::make_shared<const core::ToolContext>(context);
    rt::Task<core::ToolOutput> running = run_prepared_flow(preparation, std::move(shared_context));
    co_return co_await std::move(running);
  }

  if (!context.background_jobs)
    co_return error_output("background mode is not available in this execution context");
  // A job outlives the turn that started it: the turn's cancellation no longer reaches it.
  auto job_context = std::make_shared<core::ToolContext>(context);
  job_context->cancel_signal = nullptr;
  core::BackgroundJobRequest job;
  job.tool_name = std::string(kName);
  job.label = preparation->input.name;
  job.owner = context.subagent_handle;
  job.is_tool_flow = true;
  job.task = background_body(preparation, std::move(job_context));
  rt::Task<std::expected<std::string, core::ToolError>> registering =
      context.background_jobs->register_background_job(std::move(job));
  auto registered = co_await std::move(registering);
  if (!registered) co_return error_output("background job limit reached; cannot background this tool_flow");
  co_return core::ToolOutput::success(fmt::format("{} backgrounded as job {}. Use {} or {} to check on it.",
                                                  core::tool_display_name(prefix, kName), *registered,
                                                  core::tool_display_name(prefix, "job_status"),
                                                  core::tool_display_name(prefix, "job_result")));
}

std::optional<std::string> review_payload(const boost::json::value& input, const config::ToolFlowConfig& settings) {
  auto parsed = ToolFlowTool::parse_input(input);
  if (!parsed) return std::nullopt;
  std::unordered_map<std::string, std::string> taken;
  std::map<std::string, std::string> aliases;
  for (const std::string& name : parsed->tools) {
    std::string alias = unique_alias(sanitize_alias(name), name, taken);
    taken.emplace(alias, name);
    aliases.insert_or_assign(name, std::move(alias));
  }
  std::string out;
  for (const auto& [name, alias] : aliases) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", alias, name);
  }
  const RunLimits limits = ToolFlowTool::limits(*parsed, settings.max_timeout_seconds, settings.max_calls);
  out += fmt::format(" | timeout: {}s cap, {} calls max",
                     std::chrono::duration_cast<std::chrono::seconds>(limits.max_duration).count(), limits.max_calls);
  return out;
}

}  // namespace ow::daemon::tool_flow
