// Opening sessions with every MCP server off, and the catalog probe that reads the account's
// models through a short-lived session.
#include "base/log/log.hpp"
#include "base/record/json_writer.hpp"
#include "copilot/client.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace ow::copilot {
namespace {

namespace json = boost::json;
constexpr std::string_view kClientLogTarget = "ostrawind_copilot::client";
constexpr std::string_view kBuiltInMcpServer = "github-mcp-server";

std::string opening_params(const std::string& session_id) {
  return json::serialize(json::object{{"sessionId", session_id}});
}

std::optional<json::value> parse(const std::string& text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error) return std::nullopt;
  return value;
}

const json::array* servers_of(const json::value& result) {
  const json::object* object = result.if_object();
  const json::value* servers = object ? object->if_contains("servers") : nullptr;
  return servers ? servers->if_array() : nullptr;
}

std::string name_of(const json::value& entry) {
  const json::object* object = entry.if_object();
  const json::value* name = object ? object->if_contains("name") : nullptr;
  return name && name->is_string() ? std::string(name->as_string()) : std::string();
}

// The display name of a server status; inactive: disabled, stopped, not_configured.
std::string_view status_display(std::string_view status) {
  if (status == "connected") return "Connected";
  if (status == "failed") return "Failed";
  if (status == "needs-auth") return "NeedsAuth";
  if (status == "pending") return "Pending";
  if (status == "disabled") return "Disabled";
  if (status == "stopped") return "Stopped";
  if (status == "not_configured") return "NotConfigured";
  return "Unknown";
}

bool is_inactive(std::string_view status) { return status == "disabled" || status == "stopped" || status == "not_configured"; }


}  // namespace

rt::Task<std::expected<std::vector<std::string>, CopilotError>> CopilotClient::disabled_mcp_servers() {
  using Result = std::expected<std::vector<std::string>, CopilotError>;
  auto locking = mcp_servers_.lock();
  auto cache = co_await std::move(locking);
  if (*cache) co_return Result(**cache);
  auto listing = request("mcp.config.list", "{}");
  auto listed = co_await std::move(listing);
  if (!listed) {
    auto classifying = setup_error(std::move(listed.error()));
    co_return std::unexpected(co_await std::move(classifying));
  }
  std::vector<std::string> names;
  if (auto result = parse(*listed); result && result->is_object())
    if (const json::value* servers = result->as_object().if_contains("servers"); servers && servers->is_object())
      for (const auto& [name, settings] : servers->as_object()) names.emplace_back(name);
  names.emplace_back(kBuiltInMcpServer);

  auto creating = request("session.create", session_create_params(probe_session_options(), std::nullopt));
  auto created = co_await std::move(creating);
  if (!created) {
    auto classifying = setup_error(std::move(created.error()));
    co_return std::unexpected(co_await std::move(classifying));
  }
  std::string probe_id;
  if (auto result = parse(*created); result && result->is_object())
    if (const json::value* id = result->as_object().if_contains("sessionId"); id && id->is_string()) probe_id = id->as_string();

  std::expected<std::vector<std::string>, CopilotError> outcome{std::vector<std::string>{}};
  for (std::string_view method : {"session.mcp.listConfigured", "session.mcp.list"}) {
    auto asking = request(std::string(method), opening_params(probe_id));
    auto answer = co_await std::move(asking);
    if (!answer) {
      auto classifying = setup_error(std::move(answer.error()));
      outcome = std::unexpected(co_await std::move(classifying));
      break;
    }
    auto result = parse(*answer);
    const json::array* servers = result ? servers_of(*result) : nullptr;
    if (!servers) continue;
    for (const json::value& entry : *servers) {
      std::string name = name_of(entry);
      if (!name.empty() && std::find(outcome->begin(), outcome->end(), name) == outcome->end()) outcome->push_back(std::move(name));
    }
  }
  auto deleting = request("session.delete", opening_params(probe_id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(CopilotError::sdk("MCP probe session delete_session failed: " + deleted.error().display()));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  names.insert(names.end(), outcome->begin(), outcome->end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  *cache = names;
  co_return Result(std::move(names));
}

rt::Task<std::expected<CopilotSession, CopilotError>> CopilotClient::open_session(SessionOptions options, std::shared_ptr<ToolBridge> bridge,
                                                                                  bool orchestrated) {
  using Result = std::expected<CopilotSession, CopilotError>;
  auto starting = ensure_started();
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(std::move(started.error()));
  auto computing = disabled_mcp_servers();
  auto disabled = co_await std::move(computing);
  if (!disabled) co_return std::unexpected(std::move(disabled.error()));
  auto creating = request("session.create", session_create_params(options, *disabled));
  auto created = co_await std::move(creating);
  if (!created) {
    auto classifying = setup_error(std::move(created.error()));
    co_return std::unexpected(co_await std::move(classifying));
  }
  std::string session_id;
  bool gates_turn_start = false;
  if (auto result = parse(*created); result && result->is_object()) {
    if (const json::value* id = result->as_object().if_contains("sessionId"); id && id->is_string()) session_id = id->as_string();
    if (const json::value* gated = result->as_object().if_contains("gatesTurnStart"); gated && gated->is_bool()) gates_turn_start = gated->as_bool();
  }

  std::optional<CopilotError> refusal;
  auto verifying = request("session.mcp.list", opening_params(session_id));
  auto verified = co_await std::move(verifying);
  if (!verified) {
    auto classifying = setup_error(std::move(verified.error()));
    refusal = co_await std::move(classifying);
  } else {
    std::string active;
    auto result = parse(*verified);
    if (const json::array* servers = result ? servers_of(*result) : nullptr) {
      for (const json::value& entry : *servers) {
        const json::object* object = entry.if_object();
        const json::value* status = object ? object->if_contains("status") : nullptr;
        const std::string_view text = status && status->is_string() ? std::string_view(status->as_string()) : std::string_view();
        if (is_inactive(text)) continue;
        active += (active.empty() ? "" : ", ") + name_of(entry) + " (" + std::string(status_display(text)) + ")";
      }
    }
    if (!active.empty())
      refusal = CopilotError::sdk("MCP servers stayed active on a session that must run only Ostrawind's tools: " + active);
  }
  if (refusal) {
    auto deleting = request("session.delete", opening_params(session_id));
    (void)co_await std::move(deleting);
    co_return std::unexpected(std::move(*refusal));
  }
  auto events = subscribe_session_events(session_id);
  auto core = std::make_shared<SessionCore>();
  core->session_id = session_id;
  core->transport = session_transport();
  core->orchestrated = orchestrated;
  core->gates_turn_start = gates_turn_start;
  core->offers_tools = !options.tools.empty();
  auto shared = std::make_shared<SessionShared>(session_id, std::move(bridge), std::move(core), next_session_serial_.fetch_add(1));
  shared->boundary = boundary();
  shared->client_links = teardown_links();
  shared->permissions = options.permissions;
  register_host_handlers(session_id, {shared->tool_bridge, shared->permissions});
  if (events) spawn_event_pump(shared, std::move(*events));
  co_return Result(CopilotSession(std::move(shared)));
}

rt::Task<std::expected<std::vector<json::value>, CopilotError>> CopilotClient::list_models_raw() {
  using Result = std::expected<std::vector<json::value>, CopilotError>;
  auto locking = catalog_lock_.lock();
  auto held = co_await std::move(locking);
  auto starting = ensure_started();
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(std::move(started.error()));
  auto opening = open_session(probe_session_options(), std::make_shared<ToolBridge>(), false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  CopilotSession session = std::move(*opened);
  const std::string session_id = session.id();
  std::shared_ptr<SessionShared> shared = session.shared();

  // Refresh: the CLI's model cache bypassed on the probe session.
  std::optional<CopilotError> refresh_error;
  {
    auto stepping = shared->step_lock->lock();
    auto step = co_await std::move(stepping);
    if (auto core = shared->live_core()) {
      auto refreshing = core->transport->send("session.model.list", json::serialize(json::object{{"skipCache", true}, {"sessionId", session_id}}));
      auto refreshed = co_await std::move(refreshing);
      if (!refreshed) refresh_error = CopilotError::sdk(refreshed.error().display());
    } else {
      refresh_error = CopilotError::sdk("the catalog probe session is no longer live");
    }
  }

  // Release: detach and delete whatever the other outcome, then report on the teardown watch.
  TeardownReport report;
  if (auto core = shared->take_core()) {
    auto detaching = core->transport->send("session.detach", opening_params(session_id));
    if (auto detached = co_await std::move(detaching); !detached) report.disconnect = detached.error().display();
    auto deleting = core->transport->send("session.delete", opening_params(session_id));
    if (auto deleted = co_await std::move(deleting); !deleted) report.delete_session = deleted.error().display();
  }
  unsubscribe_session_events(session_id);
  shared->set_state({CopilotSessionState::Deleted{}});
  shared->teardown_tx.send_replace(report);
  session.disarm();  // released here; a probe cut off before this point is torn down by its drop
  if (report.disconnect)
    OW_LOG_WARN(kClientLogTarget, "catalog probe session disconnect failed", {"session_id", session_id}, {"error", *report.disconnect});
  if (refresh_error && report.delete_session)
    co_return std::unexpected(CopilotError::sdk("catalog refresh failed: " + refresh_error->display() +
                                                "; ephemeral session delete_session also failed: " + *report.delete_session));
  if (refresh_error) co_return std::unexpected(CopilotError::sdk("catalog refresh failed: " + refresh_error->display()));
  if (report.delete_session)
    co_return std::unexpected(CopilotError::sdk("catalog probe session delete_session failed: " + *report.delete_session));

  auto listing = request("models.list", "{}");
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(CopilotError::sdk(listed.error().display()));
  auto result = parse(*listed);
  const json::object* object = result ? result->if_object() : nullptr;
  const json::value* models = object ? object->if_contains("models") : nullptr;
  if (!models || !models->is_array()) co_return std::unexpected(CopilotError::sdk("models.list answered without a \"models\" array"));
  std::vector<json::value> out(models->as_array().begin(), models->as_array().end());
  if (const json::value* tiers = object->if_contains("auto"); tiers && !tiers->is_null()) {
    auto first_auto = std::find_if(out.begin(), out.end(), [](const json::value& model) {
      const json::object* entry = model.if_object();
      const json::value* id = entry ? entry->if_contains("id") : nullptr;
      return id && id->is_string() && id->as_string() == "auto";
    });
    if (first_auto != out.end() && first_auto->is_object()) first_auto->as_object()["autoTiers"] = *tiers;
  }
  co_return Result(std::move(out));
}

}  // namespace ow::copilot
