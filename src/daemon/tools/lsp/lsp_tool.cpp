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
#include "base/json_schema/json_text.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/tools/lsp/lsp_text.hpp"
#include "daemon/tools/lsp/lsp_tool_shared.hpp"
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

FileRouting route_lsp_file(const LspToolServices& services, const core::ToolContext& context, const std::string& file,
                           std::string_view label, const ow::lsp::ServerOverrides& overrides) {
  const lsp_runtime::DaemonCatalogProbe probe;
  const fs::path given(file);
  auto resolved = services.resolve_read_path
                      ? services.resolve_read_path(context, file)
                      : std::expected<fs::path, core::ToolError>(given.is_relative() ? context.working_dir / given : given);
  const fs::path routed_file = resolved ? *resolved : given;
  auto route = lsp_runtime::route_file_for_project(context.project_root, context.working_dir, routed_file, label, probe,
                                                   overrides);
  return FileRouting{std::move(resolved), std::move(route)};
}

bool sleep_unless_cancelled(const ow::lsp::CallWatch& watch, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    if (watch.is_cancelled() || watch.is_abandoned()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::expected<std::string, core::ToolError> read_lsp_document(const core::ToolContext& context, const fs::path& path) {
  return read_text(context, path);
}

bool launch_needs_approval(const ow::lsp::RoutedServer& route, const ow::lsp::ServerOverrides& overrides,
                           const fs::path& project_root) {
  return project_controls_launch(route, overrides, project_root);
}

std::string launch_question(const ow::lsp::RoutedServer& route) {
  return approval_question(route.selection.id, command_line(route.launch_command, route.selection.args));
}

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
    : services_(std::move(services)), declined_(std::make_shared<Declined>()) {
  if (!services_->pool) {
    ow::lsp::pool::PoolConfig config = lsp_runtime::lsp_pool_config(nullptr);
    if (!services_->log_dir.empty()) config.stderr_log_dir = services_->log_dir;
    own_pool_ = ow::lsp::pool::LspPool::make(std::move(config));
  }
}

LspTool::~LspTool() {
  if (own_pool_) own_pool_->shutdown(lsp_runtime::shutdown_deadline(std::chrono::steady_clock::now()));
}

std::shared_ptr<ow::lsp::pool::LspPool> LspTool::current_pool() const {
  if (services_->pool)
    if (auto pool = services_->pool()) return pool;
  return own_pool_;
}

rt::Task<core::ToolDefinition> LspTool::definition() const {
  co_return core::ToolDefinition{std::string(kLspToolName), std::string(kDescription), input_schema(), std::nullopt,
                                 core::builtin_tool_examples(kLspToolName)};
}

rt::Task<std::optional<core::ToolOutput>> LspTool::launch_gate(const ow::lsp::RoutedServer& route, const std::string& digest,
                                                              SteadyClock::time_point deadline,
                                                              const core::ToolContext& context,
                                                              const std::optional<std::string>& file) const {
  const std::string prefix = context.tool_name_prefix;
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  const std::string line = command_line(route.launch_command, route.selection.args);
  const std::pair<std::string, std::string> key{route.selection.id, digest};
  bool approved = services_->approver && services_->approver->approved_in_store(key.first, key.second);
  if (!approved && pool) {
    // A refusal still in the negative cache answers without asking again.
    if (auto cached = pool->cached_failure(route.selection, route.root))
      co_return lsp_error_output(prefix, *cached, file);
  }
  bool said_no = false;   // an explicit answer, not a cancelled or unanswered question
  bool declined_before = false;
  if (!approved) {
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
        said_no = true;
        std::lock_guard lock(declined_->mutex);
        declined_->keys.insert(key);
      }
    }
  }
  if (!approved) {
    const LspError refused = not_approved(line);
    if (pool && (said_no || declined_before))
      pool->record_refused_launch(route.selection, route.root, route.launch_command,
                                  refused);
    co_return lsp_error_output(prefix, refused, file);
  }
  co_return std::nullopt;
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
  {
    const std::shared_ptr<const config::Config> now = services_->config ? services_->config() : nullptr;
    if (now && now->daemon && !now->daemon->lsp.enabled)
      co_return core::tool_error(core::ToolError{core::ToolError::Unavailable{
          "language servers are disabled: set daemon.lsp.enabled to true in the configuration to use them"}});
  }
  if (request.action == "status") co_return co_await status(context);
  if (request.action == "reload") co_return co_await reload(request.file, context);
  if (request.action == "capabilities") co_return co_await capabilities(request.file, context);
  if (request.action == "diagnostics") co_return co_await diagnostics(*request.file, context, deadline);
  if (request.action == "symbols") co_return co_await symbols(request, deadline, context);
  if (request.action == "rename") co_return co_await rename(request, deadline, context);
  if (request.action == "rename_file") co_return co_await rename_file(request, deadline, context);
  if (request.action == "custom_request") co_return co_await custom_request(request, deadline, context);
  if (!is_navigation_action(request.action))
    co_return core::tool_error(core::ToolError{core::ToolError::InternalError{
        "lsp action " + ow::lsp::debug_quoted(request.action) + " has no handler"}});

  const std::shared_ptr<const config::Config> config = services_->config ? services_->config() : nullptr;
  const ow::lsp::ServerOverrides overrides =
      lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
  const std::string file = *request.file;

  // Routing, reading and the position, before any server is contacted.
  // The job owns a copy of the context: an abandoned call does not wait for it.
  auto prepare = [services = services_, context = context, file, request,
                  overrides]() -> std::expected<Prepared, core::ToolOutput> {
    const std::string& prefix = context.tool_name_prefix;
    FileRouting routing = route_lsp_file(*services, context, file, request.action, overrides);
    auto& resolved = routing.resolved;
    auto& route = routing.route;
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

  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  if (prepared.needs_approval)
    if (auto refused = co_await launch_gate(prepared.route, prepared.digest, deadline, context, request.file))
      co_return std::move(*refused);

  // The server's work runs on the blocking pool; a caller that goes away flags it.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct AbandonOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    bool done = false;
    ~AbandonOnExit() {
      if (!done) flag->store(true);
    }
  } abandon_guard{abandoned};

  auto work = [prepared = std::move(prepared), request, file, prefix, deadline, abandoned,
               cancel = context.cancel_signal, pool]() -> core::ToolOutput {
    ow::lsp::CallWatch watch;
    if (cancel) watch.cancelled = [cancel] { return cancel->is_cancelled(); };
    watch.abandoned = [abandoned] { return abandoned->load(); };
    const auto remaining = [&] {
      return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - SteadyClock::now()));
    };
    if (remaining() == std::chrono::nanoseconds(0))
      return lsp_error_output(prefix, LspError::Timeout{std::chrono::nanoseconds(0)}, file);
    if (!pool) return core::tool_error(core::ToolError{core::ToolError::Unavailable{"the session has ended"}});

    auto lease = pool->acquire(prepared.route.selection, prepared.route.root, prepared.route.launch_command, remaining());
    if (!lease) return lsp_error_output(prefix, lease.error(), file);
    const ow::lsp::ClientHandle& handle = (*lease)->client();
    const auto record_failure = [&](const LspError& error) {
      pool->record_request_failure((*lease)->key(), (*lease)->generation(), error,
                                   ow::lsp::pool::operation_from_action_label(request.action));
    };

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
        record_failure(answered.error());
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
      if (!sleep_unless_cancelled(watch, now + std::min<SteadyClock::duration>(kTick, window_end - now))) {
        failure = lsp_error_output(prefix, LspError::Cancelled{}, file);
        break;
      }
    }
    lease->reset();   // the server stays in the pool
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


namespace {

std::string_view state_text(ow::lsp::pool::EntryState state) {
  switch (state) {
    case ow::lsp::pool::EntryState::spawning: return "spawning";
    case ow::lsp::pool::EntryState::active: return "running";
    case ow::lsp::pool::EntryState::retiring: return "retiring";
    case ow::lsp::pool::EntryState::failed: return "failed";
  }
  return "spawning";
}

struct StatusEntry {
  std::string server_id;
  std::string command;
  fs::path root;
  std::string status;
  std::optional<std::string> superseded_by;
  std::string source;
  bool root_marker_resolves = false;
  bool binary_resolves = false;
};

StatusEntry status_entry(const ow::lsp::CatalogSelection& selection, bool configured,
                         std::optional<std::string> superseded, const fs::path& root,
                         const std::vector<ow::lsp::pool::EntryView>& live, const ow::lsp::CatalogProbe& probe,
                         std::chrono::system_clock::time_point wall_now) {
  using ow::lsp::pool::EntryState;
  StatusEntry e{selection.id, selection.command, root, {}, std::move(superseded), configured ? "custom/config" : "builtin",
                false, false};
  for (const auto& marker : selection.root_markers)
    if (probe.root_marker_exists(root, marker)) {
      e.root_marker_resolves = true;
      break;
    }
  e.binary_resolves = ow::lsp::resolve_launch_command(selection, probe).has_value();
  const ow::lsp::pool::ServerKey key = ow::lsp::pool::ServerKey::make(selection.id, root);
  const ow::lsp::pool::EntryView* found = nullptr;
  for (const auto& entry : live)
    if (entry.key == key) found = &entry;
  // An expired negative cache no longer says anything about the server.
  if (found && found->state == EntryState::failed && (!found->failed_until || *found->failed_until <= wall_now))
    found = nullptr;
  if (found) {
    if (found->state == EntryState::failed)
      e.status = "negative-cached until " + ow::lsp::pool::system_time_debug(*found->failed_until) + ": " +
                 found->failure.value_or("");
    else
      e.status = std::string(state_text(found->state));
  } else if (e.root_marker_resolves && !e.binary_resolves) {
    e.status = "detected, binary missing \u2014 install " + selection.command + " to enable";
  } else if (e.root_marker_resolves) {
    e.status = "detected, not running (spawns on first use)";
  } else {
    e.status = "not detected (no root marker)";
  }
  std::size_t same_command = 0;
  bool mine_live = false;
  for (const auto& entry : live) {
    if (entry.state == EntryState::failed || entry.fingerprint.command != selection.command) continue;
    ++same_command;
    if (entry.key == key) mine_live = true;
  }
  const std::size_t more = same_command - (mine_live ? 1 : 0);
  if (more > 0) e.status += " (+" + std::to_string(more) + " more root(s) for this command)";
  return e;
}

}  // namespace

std::string capabilities_text(const std::string& server_id, const json::value& capabilities) {
  std::string text = "Cached capabilities for `" + server_id + "`:\n" + ow::json_schema::to_pretty_json(capabilities);
  constexpr std::size_t kCap = 8192;
  if (text.size() > kCap) {
    std::size_t cut = kCap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n(cached capabilities truncated)";
  }
  return text;
}

rt::Task<core::ToolOutput> LspTool::status(const core::ToolContext& context) const {
  const std::shared_ptr<const config::Config> config = services_->config ? services_->config() : nullptr;
  const ow::lsp::ServerOverrides overrides =
      lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  auto work = [pool, overrides, root = context.working_dir]() -> core::ToolOutput {
    const ow::lsp::pool::StatusView view = pool ? pool->status_view() : ow::lsp::pool::StatusView{};
    const lsp_runtime::DaemonCatalogProbe probe;
    const auto availability = ow::lsp::probe_catalog_availability(root, probe, overrides);
    const auto superseding = ow::lsp::superseded_by(availability);
    std::map<std::string, std::optional<std::string>> superseded;
    for (std::size_t i = 0; i < availability.size() && i < superseding.size(); ++i)
      superseded[availability[i].selection.id] = superseding[i];
    const auto superseded_of = [&](const std::string& id) -> std::optional<std::string> {
      auto it = superseded.find(id);
      return it == superseded.end() ? std::nullopt : it->second;
    };
    const auto wall_now = std::chrono::system_clock::now();
    std::vector<StatusEntry> entries;
    for (const auto& builtin : ow::lsp::builtin_servers()) {
      const auto* o = ow::lsp::override_for(overrides, builtin.id);
      entries.push_back(status_entry(ow::lsp::merge_server_override(builtin, o), o != nullptr, superseded_of(builtin.id),
                                     root, view.entries, probe, wall_now));
    }
    for (const auto& [id, entry] : overrides) {
      if (ow::lsp::is_builtin_id(id) || !entry.command) continue;
      entries.push_back(status_entry(ow::lsp::custom_selection(id, entry), true, superseded_of(id), root, view.entries,
                                     probe, wall_now));
    }
    std::vector<fs::path> roots;
    const auto root_index = [&](const fs::path& r) {
      for (std::size_t i = 0; i < roots.size(); ++i)
        if (roots[i] == r) return i + 1;
      roots.push_back(r);
      return roots.size();
    };
    std::string text = "Language server status (no servers were spawned):\n";
    for (const auto& e : entries) {
      text += "- " + e.server_id + " [" + e.source + "]: " + e.status + " (command `" + e.command + "`, cwd #" +
              std::to_string(root_index(e.root)) + ", root_marker_resolves=" + (e.root_marker_resolves ? "true" : "false") +
              ", binary_resolves=" + (e.binary_resolves ? "true" : "false") +
              (e.superseded_by ? ", superseded_by=" + *e.superseded_by : std::string()) + ")\n";
    }
    for (std::size_t i = 0; i < roots.size(); ++i) text += "#" + std::to_string(i + 1) + " = " + roots[i].string() + "\n";
    std::vector<FailureGroup> groups;
    for (const auto& [identity, events] : view.failures) {
      FailureGroup group{identity.server_id(), identity.root(), {}};
      for (const auto& event : events)
        group.events.push_back(FailureEvent{base::Timestamp::from_system(event.occurred_at),
                                            std::string(ow::lsp::pool::as_str(event.kind)),
                                            std::string(ow::lsp::pool::as_str(event.phase))});
      groups.push_back(std::move(group));
    }
    text += recent_failures_block(std::move(groups));
    return core::ToolOutput::success(std::move(text));
  };
  auto joined = co_await rt::spawn_blocking(std::move(work), "lsp-status").join();
  if (!joined) co_return core::tool_error(core::ToolError{core::ToolError::InternalError{"lsp status failed"}});
  co_return std::move(*joined);
}

namespace {

// The file's server and root, as a navigation call would route them.
std::expected<ow::lsp::RoutedServer, core::ToolOutput> route_only(const std::shared_ptr<const LspToolServices>& services,
                                                                 const core::ToolContext& context, const std::string& file,
                                                                 std::string_view label,
                                                                 const ow::lsp::ServerOverrides& overrides) {
  FileRouting routing = route_lsp_file(*services, context, file, label, overrides);
  if (!routing.route) return std::unexpected(lsp_error_output(context.tool_name_prefix, routing.route.error(), file));
  return std::move(*routing.route);
}

}  // namespace

rt::Task<core::ToolOutput> LspTool::reload(const std::optional<std::string>& file, const core::ToolContext& context) const {
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  const std::shared_ptr<const config::Config> config = services_->config ? services_->config() : nullptr;
  const ow::lsp::ServerOverrides overrides =
      lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
  auto work = [services = services_, context = context, file, pool, overrides]() -> core::ToolOutput {
    if (file) {
      auto route = route_only(services, context, *file, "reload", overrides);
      if (!route) return std::move(route.error());
      if (pool) pool->reload(ow::lsp::pool::ServerKey::make(route->selection.id, route->root));
      return core::ToolOutput::success("Reload requested for server `" + route->selection.id +
                                       "` (negative cache cleared; running instance restarted through the bounded "
                                       "retirement path).");
    }
    if (pool) pool->reload(std::nullopt);
    return core::ToolOutput::success(
        "Reload requested for all language servers: negative caches cleared, running instances restarted.");
  };
  auto joined = co_await rt::spawn_blocking(std::move(work), "lsp-reload").join();
  if (!joined) co_return core::tool_error(core::ToolError{core::ToolError::InternalError{"lsp reload failed"}});
  co_return std::move(*joined);
}

rt::Task<core::ToolOutput> LspTool::capabilities(const std::optional<std::string>& file,
                                                const core::ToolContext& context) const {
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  const std::shared_ptr<const config::Config> config = services_->config ? services_->config() : nullptr;
  const ow::lsp::ServerOverrides overrides =
      lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
  auto work = [services = services_, context = context, file = file.value_or(""), pool, overrides]() -> core::ToolOutput {
    auto route = route_only(services, context, file, "capabilities", overrides);
    if (!route) return std::move(route.error());
    ow::lsp::ClientHandle client =
        pool ? pool->running_client(ow::lsp::pool::ServerKey::make(route->selection.id, route->root)) : nullptr;
    std::optional<json::value> cached = client ? client->initialize_capabilities() : std::nullopt;
    if (!cached)
      return core::ToolOutput::success("No cached capabilities for `" + route->selection.id +
                                       "`: the server is not running. Capabilities never spawn a server; run a "
                                       "navigation action for this file first.");
    return core::ToolOutput::success(capabilities_text(route->selection.id, *cached));
  };
  auto joined = co_await rt::spawn_blocking(std::move(work), "lsp-capabilities").join();
  if (!joined) co_return core::tool_error(core::ToolError{core::ToolError::InternalError{"lsp capabilities failed"}});
  co_return std::move(*joined);
}

}  // namespace ow::daemon::tools::lsp
