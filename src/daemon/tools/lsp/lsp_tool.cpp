#include "daemon/tools/lsp/lsp_tool.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/tools/lsp/lsp_text.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "lsp/catalog.hpp"
#include "lsp/client.hpp"
#include "lsp/position.hpp"
#include "lsp/trace.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::tools::lsp {
namespace json = boost::json;
namespace fs = std::filesystem;
using ow::lsp::LspError;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::tools::lsp";
constexpr auto kTick = std::chrono::milliseconds(250);

constexpr std::string_view kDescription =
    "Symbol-aware code navigation through language servers spawned on demand. Actions: diagnostics (file path, glob, "
    "or \"*\" for the workspace; each target reports a per-target status: complete (the server answered, including a "
    "genuinely empty result), partial (usable diagnostics alongside a collection failure), timed_out (no usable answer "
    "before the deadline), or unavailable (no server or no usable diagnostics capability), plus separate target-set "
    "truncation and walk-exhaustion flags), definition, type_definition, implementation, references, symbols (document "
    "mode via file, workspace mode via file: \"*\" + query), rename (preview by default; apply: true authorizes and "
    "applies the server's edits), rename_file (preview by default; apply: true authorizes and applies willRename edits "
    "plus the disk rename; an existing destination is never replaced \xe2\x80\x94 the rename refuses, and on "
    "filesystems that cannot guarantee that refusal it fails instead), status (lists servers, never spawns), reload, "
    "capabilities (cached initialize result, never spawns), custom_request (requests only). Single-server actions "
    "require `file`. Positions use 1-indexed `line` plus a `symbol` substring on that line (`name#N` selects an "
    "occurrence). Per-call stateless sync: the document is opened from disk, queried, and closed.";

const json::value& input_schema() {
  static const json::value schema = [] {
    json::array actions;
    for (auto a : lsp_actions()) actions.emplace_back(a);
    json::object properties;
    properties["action"] = json::object{
        {"type", "string"}, {"enum", actions}, {"description", "Navigation, rename, or orchestration action."}};
    properties["file"] = json::object{
        {"type", "string"},
        {"description",
         "Target file. Required for single-server actions; \"*\" selects the workspace for diagnostics and workspace "
         "symbols."}};
    properties["line"] =
        json::object{{"type", "integer"}, {"minimum", 1}, {"description", "1-indexed line of the target symbol."}};
    properties["symbol"] = json::object{
        {"type", "string"}, {"description", "Symbol substring on that line; `name#N` selects the Nth occurrence."}};
    properties["query"] =
        json::object{{"type", "string"}, {"description", "Workspace symbol query (workspace symbols mode)."}};
    properties["new_name"] = json::object{
        {"type", "string"}, {"description", "New symbol name (rename) or new file name (rename_file)."}};
    properties["apply"] = json::object{
        {"type", "boolean"},
        {"description",
         "Apply effects (default: preview only, no disk writes). rename applies the server's edits; rename_file "
         "applies willRename edits plus the disk rename after write authorization. Without apply, both render a "
         "preview and mutate nothing."}};
    properties["timeout_seconds"] =
        json::object{{"type", "integer"}, {"minimum", 1}, {"description", "Overall invocation budget in seconds."}};
    properties["payload"] = json::object{
        {"type", "object"},
        {"description",
         "custom_request payload: {method: string, params?: object}. Requests only; command-execution and "
         "$/-internal methods are rejected."}};
    return json::value(json::object{{"type", "object"},
                                    {"properties", std::move(properties)},
                                    {"required", json::array{"action"}},
                                    {"additionalProperties", false}});
  }();
  return schema;
}

std::optional<std::string> env_text(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::string method_of(std::string_view action) {
  if (action == "definition") return "textDocument/definition";
  if (action == "type_definition") return "textDocument/typeDefinition";
  if (action == "implementation") return "textDocument/implementation";
  return "textDocument/references";
}

// Everything a navigation call settles before a server is contacted.
struct Prepared {
  ow::lsp::RoutedServer route;
  fs::path path;
  std::string text;
  ow::lsp::LspPosition position;
  bool needs_approval = false;
  std::string digest;
};

bool inside(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto ci = c.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++ci) {
    if (ri->empty()) continue;
    if (ci == c.end() || *ci != *ri) return false;
  }
  return true;
}

// A launch a cloned repository could have chosen: configured by the project, or a program that
// lives inside it (directly, or through a PATH entry inside it).
bool project_controls_launch(const ow::lsp::RoutedServer& route, const ow::lsp::ServerOverrides& overrides,
                             const fs::path& project_root) {
  const auto* o = ow::lsp::override_for(overrides, route.selection.id);
  if (o && o->project_defined) return true;
  const fs::path command(route.launch_command);
  if (!command.parent_path().empty()) {
    if (command.is_relative()) return true;
    return inside(command, project_root);
  }
  for (const auto& dir : lsp_runtime::path_directories()) {
    if (!lsp_runtime::is_executable_file(dir / command)) continue;
    if (dir.is_relative()) return true;
    return inside(dir / command, project_root);
  }
  return false;
}

std::string command_line(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const auto& a : args) line += " " + a;
  return line;
}

std::string approval_question(const std::string& id, const std::string& line) {
  std::string shown = line;
  if (base::utf8_lossy(shown).size() > 200) {
    shown = shown.substr(0, base::floor_char_boundary(shown, 200)) + "...";
  }
  return "Start the language server '" + id + "'? It runs `" + shown + "` from the project with your rights.";
}

LspError not_approved(const std::string& line) {
  return LspError::Spawn{"language server command from the project was not approved: " + line};
}

std::expected<std::string, core::ToolError> read_text(const core::ToolContext& context, const fs::path& path) {
  const auto failed = [](std::string why) {
    return core::ToolError{core::ToolError::Unavailable{"could not read lsp document: " + why}};
  };
  std::string bytes;
  if (context.file_access) {
    auto file = context.file_access->open_existing_file(path.string());
    if (!file) return std::unexpected(failed(file.error().display()));
    std::vector<std::uint8_t> read;
    if (auto done = (*file)->read_to_end(read); !done) return std::unexpected(failed(done.error().message()));
    bytes.assign(read.begin(), read.end());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(failed(std::string(std::strerror(errno))));
    std::ostringstream out;
    out << in.rdbuf();
    bytes = out.str();
  }
  if (!base::is_valid_utf8(bytes)) return std::unexpected(failed("stream did not contain valid UTF-8"));
  return bytes;
}

class QuestionApprover final : public ProjectLaunchApprover {
 public:
  QuestionApprover(std::shared_ptr<daemon::launch_approvals::LaunchApprovalQuestions> questions,
                   std::optional<ow::launch_approvals::LaunchApprovalStore> store)
      : questions_(std::move(questions)), store_(std::move(store)) {}

  bool approved_in_store(const std::string& server_id, const std::string& digest) const override {
    {
      std::lock_guard lock(mutex_);
      if (approved_here_.contains({server_id, digest})) return true;
    }
    return store_ && store_->check(ow::launch_approvals::kLspServerKind, server_id, digest).approved();
  }

  rt::Task<std::optional<bool>> ask(std::string server_id, std::string digest, std::string question,
                                    std::chrono::milliseconds budget,
                                    std::shared_ptr<core::TurnCancelSignal> cancel) override {
    if (!questions_) co_return std::nullopt;
    auto asked = rt::spawn(questions_->request_launch_approval(std::string(ow::launch_approvals::kLspServerKind),
                                                               server_id, digest, std::move(question)),
                           "lsp-launch-approval");
    rt::AbortOnDrop stop_asking(asked.abort_handle());
    std::optional<rt::JoinHandle<void>> cancelled;
    std::optional<rt::AbortOnDrop> stop_watching;
    if (cancel) {
      cancelled.emplace(rt::spawn(wait_for_cancel(cancel), "lsp-approval-cancel"));
      stop_watching.emplace(cancelled->abort_handle());
    }
    std::optional<daemon::launch_approvals::LaunchApprovalOutcome> outcome;
    if (cancelled) {
      auto won = co_await rt::select_random(asked.on_join(), cancelled->on_join(), rt::on_sleep(budget));
      if (won.index() == 0 && std::get<0>(won)) outcome = std::move(*std::get<0>(won));
    } else {
      auto won = co_await rt::select_random(asked.on_join(), rt::on_sleep(budget));
      if (won.index() == 0 && std::get<0>(won)) outcome = std::move(*std::get<0>(won));
    }
    if (!outcome) co_return std::nullopt;
    if (outcome->kind == daemon::launch_approvals::LaunchApprovalOutcome::Kind::withdrawn) co_return std::nullopt;
    if (outcome->approved()) {
      std::lock_guard lock(mutex_);
      approved_here_.insert({server_id, digest});
    }
    co_return outcome->approved();
  }

 private:
  static rt::Task<void> wait_for_cancel(std::shared_ptr<core::TurnCancelSignal> cancel) { co_await cancel->wait_cancelled(); }

  std::shared_ptr<daemon::launch_approvals::LaunchApprovalQuestions> questions_;
  std::optional<ow::launch_approvals::LaunchApprovalStore> store_;
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> approved_here_;
};

}  // namespace

std::shared_ptr<ProjectLaunchApprover> question_approver(
    std::shared_ptr<daemon::launch_approvals::LaunchApprovalQuestions> questions,
    std::optional<ow::launch_approvals::LaunchApprovalStore> store) {
  return std::make_shared<QuestionApprover>(std::move(questions), std::move(store));
}

struct LspTool::Declined {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> keys;   // (server id, digest)
};

std::string launch_command_digest(const std::string& command, const std::vector<std::string>& args) {
  json::array list;
  for (const auto& a : args) list.emplace_back(a);
  json::object doc;
  doc["command"] = command;
  doc["args"] = std::move(list);
  return ow::launch_approvals::launch_digest(json::serialize(doc));
}

LspTool::LspTool(std::shared_ptr<const LspToolServices> services)
    : services_(std::move(services)), declined_(std::make_shared<Declined>()) {}
LspTool::~LspTool() = default;

rt::Task<core::ToolDefinition> LspTool::definition() const {
  co_return core::ToolDefinition{std::string(kLspToolName), std::string(kDescription), input_schema(), std::nullopt,
                                 core::builtin_tool_examples(kLspToolName)};
}

rt::Task<core::ToolOutput> LspTool::execute(json::value input, const core::ToolContext& context) const {
  const std::string prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<LspInput>(prefix, kLspToolName, input);
  if (!parsed) co_return std::move(parsed.error());
  const LspInput request = std::move(*parsed);
  const auto& actions = lsp_actions();
  if (std::find(actions.begin(), actions.end(), request.action) == actions.end()) {
    std::string list;
    for (auto a : actions) list += (list.empty() ? "" : ", ") + std::string(a);
    co_return core::invalid_tool_input(prefix, kLspToolName,
                                       "unknown action " + ow::lsp::debug_quoted(request.action) + "; expected one of " + list);
  }
  const auto deadline = SteadyClock::now() + context.deadline.value_or(std::chrono::seconds(120));
  if (auto refused = validate_common(prefix, request.action, request)) co_return std::move(*refused);
  if (!is_navigation_action(request.action)) {
    co_return core::tool_error(core::ToolError{core::ToolError::Unavailable{
        "action " + ow::lsp::debug_quoted(request.action) + " is not available in this build yet"}});
  }

  const std::shared_ptr<const config::Config> config = services_->config ? services_->config() : nullptr;
  const ow::lsp::ServerOverrides overrides =
      lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
  const std::string file = *request.file;

  // Routing, reading and the position, before any server is contacted.
  // The job owns a copy of the context: an abandoned call does not wait for it.
  auto prepare = [services = services_, context = context, file, request,
                  overrides]() -> std::expected<Prepared, core::ToolOutput> {
    const std::string& prefix = context.tool_name_prefix;
    const lsp_runtime::DaemonCatalogProbe probe;
    // Without the daemon's resolver a relative file is the working directory's.
    const fs::path given(file);
    auto resolved = services->resolve_read_path
                        ? services->resolve_read_path(context, file)
                        : std::expected<fs::path, core::ToolError>(given.is_relative() ? context.working_dir / given : given);
    fs::path routed_file = resolved ? *resolved : fs::path(file);
    auto route = lsp_runtime::route_file_for_project(context.project_root, context.working_dir, routed_file,
                                                     request.action, probe, overrides);
    if (!route) return std::unexpected(lsp_error_output(prefix, route.error(), file));
    if (!resolved) return std::unexpected(core::tool_error(resolved.error()));
    auto text = read_text(context, *resolved);
    if (!text) return std::unexpected(core::tool_error(text.error()));
    auto position = ow::lsp::resolve_position(*text, {*request.line, request.symbol, true});
    if (!position) return std::unexpected(lsp_error_output(prefix, position.error(), file));
    Prepared p{std::move(*route), std::move(*resolved), std::move(*text), *position, false, {}};
    p.needs_approval = project_controls_launch(p.route, overrides, context.project_root);
    p.digest = launch_command_digest(p.route.launch_command, p.route.selection.args);
    return p;
  };
  auto prepared_join = co_await rt::spawn_blocking(std::move(prepare), "lsp-prepare").join();
  if (!prepared_join) co_return core::tool_error(core::ToolError{core::ToolError::InternalError{"lsp preparation failed"}});
  if (!*prepared_join) co_return std::move(prepared_join->error());
  Prepared prepared = std::move(**prepared_join);

  if (prepared.needs_approval) {
    const std::string line = command_line(prepared.route.launch_command, prepared.route.selection.args);
    const std::pair<std::string, std::string> key{prepared.route.selection.id, prepared.digest};
    bool approved = services_->approver && services_->approver->approved_in_store(key.first, key.second);
    if (!approved) {
      bool declined_before = false;
      {
        std::lock_guard lock(declined_->mutex);
        declined_before = declined_->keys.contains(key);
      }
      const bool headless = context.non_interactive || (services_->headless && services_->headless());
      if (!declined_before && services_->approver && !headless) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const std::optional<bool> answer = co_await services_->approver->ask(
            key.first, key.second, approval_question(key.first, line), std::max(left, std::chrono::milliseconds(0)),
            context.cancel_signal);
        approved = answer.value_or(false);
        if (answer && !*answer) {
          std::lock_guard lock(declined_->mutex);
          declined_->keys.insert(key);
        }
      }
    }
    if (!approved) co_return lsp_error_output(prefix, not_approved(line), file);
  }

  // The server's work runs on the blocking pool; a caller that goes away flags it.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct AbandonOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    bool done = false;
    ~AbandonOnExit() {
      if (!done) flag->store(true);
    }
  } abandon_guard{abandoned};
  std::shared_ptr<lsp_trace::LspProtocolTraceFactory> factory =
      services_->trace_factory ? services_->trace_factory() : nullptr;

  auto work = [services = services_, prepared = std::move(prepared), request, file, prefix, deadline, abandoned,
               cancel = context.cancel_signal, factory]() -> core::ToolOutput {
    ow::lsp::CallWatch watch;
    if (cancel) watch.cancelled = [cancel] { return cancel->is_cancelled(); };
    watch.abandoned = [abandoned] { return abandoned->load(); };
    const auto remaining = [&] {
      return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - SteadyClock::now()));
    };
    if (remaining() == std::chrono::nanoseconds(0))
      return lsp_error_output(prefix, LspError::Timeout{std::chrono::nanoseconds(0)}, file);

    ow::lsp::ClientSpawnSpec spec;
    spec.server_id = prepared.route.selection.id;
    spec.command = prepared.route.launch_command;
    spec.args = prepared.route.selection.args;
    spec.root = prepared.route.root;
    spec.language_id = prepared.route.selection.language_id;
    if (!services->log_dir.empty()) spec.stderr_log = services->log_dir / ow::lsp::stderr_log_file_name(spec.server_id, spec.root);
    spec.initialization_options = prepared.route.selection.init_options;
    for (const auto& [k, v] : prepared.route.selection.settings_typed) spec.settings.emplace(k, v);
    std::shared_ptr<lsp_trace::TraceFileSink> sink;
    if (factory) {
      if (auto made = factory->sink_for(spec.server_id, spec.root)) {
        sink = std::shared_ptr<lsp_trace::TraceFileSink>(std::move(made->second));
        spec.trace.emplace(made->first, sink);
      }
    }
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining());
    spec.initialize_timeout = std::min(spec.initialize_timeout, std::max(left_ms, std::chrono::milliseconds(1)));

    auto client = ow::lsp::Client::spawn(std::move(spec), watch);
    if (!client) return lsp_error_output(prefix, client.error(), file);
    ow::lsp::ClientHandle handle = *client;

    const std::string uri = ow::lsp::file_uri(prepared.path);
    json::object params;
    params["textDocument"] = json::object{{"uri", uri}};
    params["position"] = position_params(prepared.position.line, prepared.position.character);
    if (request.action == "references") params["context"] = json::object{{"includeDeclaration", true}};

    const auto window_left = std::chrono::duration_cast<std::chrono::milliseconds>(remaining());
    const AnalysisWindow window = analysis_window(window_left, env_text("OSTRAWIND_TEST_LSP_ANALYSIS_WAIT_MS"));
    const auto window_end = SteadyClock::now() + window.wait;

    std::optional<json::value> final_result;
    std::optional<core::ToolOutput> failure;
    for (;;) {
      const auto limit_at = std::min(deadline, window_end);
      ow::lsp::RequestSpec call{request.action, method_of(request.action), params,
                                std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(limit_at - SteadyClock::now()))};
      auto answered = handle->call_with_document(call, uri, prepared.text, std::nullopt, watch);
      if (!answered) {
        if (answered.error().as<LspError::Timeout>() && SteadyClock::now() >= window_end && !window.budget_limited) break;
        failure = lsp_error_output(prefix, answered.error(), file);
        break;
      }
      final_result = answered->response.result;
      if (navigation_meaningful(final_result) || answered->nonempty_result_seen) break;
      // Still indexing: wait one tick and ask again, until the window ends.
      const auto now = SteadyClock::now();
      if (window.wait == std::chrono::milliseconds(0) || now >= window_end) break;
      if (watch.is_cancelled() || watch.is_abandoned()) {
        failure = lsp_error_output(prefix, LspError::Cancelled{}, file);
        break;
      }
      const auto sleep_until = now + std::min<SteadyClock::duration>(kTick, window_end - now);
      bool cancelled = false;
      while (SteadyClock::now() < sleep_until) {
        if (watch.is_cancelled() || watch.is_abandoned()) {
          cancelled = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (cancelled) {
        failure = lsp_error_output(prefix, LspError::Cancelled{}, file);
        break;
      }
    }
    handle->shutdown();
    handle.reset();
    if (failure) return std::move(*failure);
    const json::value* result = final_result ? &*final_result : nullptr;
    const auto locations = locations_from_result(result);
    if (locations.empty()) return core::ToolOutput::success(empty_result_text(request.action));
    std::string text = "Found " + std::to_string(locations.size()) + " result(s):\n";
    for (const auto& location : locations) text += render_location(location) + "\n";
    return core::ToolOutput::success(std::move(text));
  };
  auto joined = co_await rt::spawn_blocking(std::move(work), "lsp-navigation").join();
  abandon_guard.done = true;
  if (!joined) co_return core::tool_error(core::ToolError{core::ToolError::InternalError{"lsp request failed"}});
  co_return std::move(*joined);
}

}  // namespace ow::daemon::tools::lsp
