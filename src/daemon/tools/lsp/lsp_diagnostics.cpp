#include "daemon/tools/lsp/lsp_diagnostics.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/char_glob.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/tools/glob.hpp"
#include "daemon/tools/lsp/lsp_text.hpp"
#include "daemon/tools/lsp/lsp_tool.hpp"
#include "daemon/tools/lsp/lsp_tool_shared.hpp"
#include "lsp/client.hpp"
#include "lsp/diagnostics.hpp"
#include "lsp/position.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tools::lsp {

using namespace ow::rl;
OW_RL_DEFINE(DiagnosticsStatus,
  string_enum<DiagnosticsStatus>("DiagnosticsStatus",
    value(DiagnosticsStatus::complete, "complete"), value(DiagnosticsStatus::partial, "partial"),
    value(DiagnosticsStatus::timed_out, "timed_out"), value(DiagnosticsStatus::unavailable, "unavailable")))
OW_RL_DEFINE(DiagnosticPosition,
  record<DiagnosticPosition>("DiagnosticPosition",
    field<&DiagnosticPosition::line>("line"),
    field<&DiagnosticPosition::character>("character")))
OW_RL_DEFINE(DiagnosticRange,
  record<DiagnosticRange>("DiagnosticRange",
    field<&DiagnosticRange::start>("start"),
    field<&DiagnosticRange::end>("end")))
OW_RL_DEFINE(DiagnosticObject,
  record<DiagnosticObject>("DiagnosticObject",
    field<&DiagnosticObject::range>("range"),
    field<&DiagnosticObject::severity>("severity"),
    field<&DiagnosticObject::message>("message"),
    field<&DiagnosticObject::source>("source")))
OW_RL_DEFINE(TargetDiagnostics,
  record<TargetDiagnostics>("TargetDiagnostics",
    field<&TargetDiagnostics::target>("target"),
    field<&TargetDiagnostics::status>("status"),
    field<&TargetDiagnostics::diagnostics>("diagnostics"),
    field<&TargetDiagnostics::truncated>("truncated")))
OW_RL_DEFINE(TargetSetStatus,
  record<TargetSetStatus>("TargetSetStatus",
    field<&TargetSetStatus::truncated>("truncated"),
    field<&TargetSetStatus::walk_exhausted>("walk_exhausted")))
OW_RL_DEFINE(DiagnosticsCollection,
  record<DiagnosticsCollection>("DiagnosticsCollection",
    field<&DiagnosticsCollection::targets>("targets"),
    field<&DiagnosticsCollection::target_set>("target_set")))

namespace json = boost::json;
namespace fs = std::filesystem;
using ow::lsp::LspError;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kDiagnosticsTick = std::chrono::milliseconds(250);
constexpr std::string_view kPartialWalkNote =
    "(diagnostics file set is partial: glob walk budget exhausted; results are partial)";

std::uint32_t u32_of(const json::value* v) {
  if (!v) return 0;
  if (v->is_uint64()) return v->as_uint64() <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v->as_uint64()) : 0;
  if (v->is_int64()) {
    const auto n = v->as_int64();
    return n >= 0 && n <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()) ? static_cast<std::uint32_t>(n) : 0;
  }
  return 0;
}

const json::object* object_member(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v ? v->if_object() : nullptr;
}

std::optional<ow::lsp::DiagnosticEntry> diagnostic_entry_of(const json::value& raw) {
  const auto* o = raw.if_object();
  if (!o) return std::nullopt;
  const auto* message = o->if_contains("message");
  if (!message || !message->is_string()) return std::nullopt;
  const auto* range = object_member(*o, "range");
  const auto* start = range ? object_member(*range, "start") : nullptr;
  const auto* end = range ? object_member(*range, "end") : nullptr;
  if (!start || !end) return std::nullopt;
  ow::lsp::DiagnosticEntry e;
  e.message = std::string(message->as_string());
  if (const auto* source = o->if_contains("source"); source && source->is_string())
    e.source = std::string(source->as_string());
  e.start_line = u32_of(start->if_contains("line"));
  e.start_character = u32_of(start->if_contains("character"));
  e.end_line = u32_of(end->if_contains("line"));
  e.end_character = u32_of(end->if_contains("character"));
  const std::uint32_t severity = u32_of(o->if_contains("severity"));
  e.severity = severity >= 1 && severity <= 4 ? static_cast<std::uint8_t>(severity - 1) : 2;
  return e;
}

std::string normalized_uri(std::string_view uri) {
  if (auto path = ow::lsp::uri_file_path(uri)) return std::move(*path);
  return std::string(uri);
}

std::optional<std::vector<json::value>> pull_items_of(const std::optional<json::value>& result) {
  if (!result || !result->is_object()) return std::nullopt;
  const auto* items = result->as_object().if_contains("items");
  if (!items || !items->is_array()) return std::nullopt;
  return std::vector<json::value>(items->as_array().begin(), items->as_array().end());
}

}  // namespace

bool is_diagnostics_glob(std::string_view file) { return file.find_first_of("*?[{") != std::string_view::npos; }

std::expected<DiagnosticsTargets, core::ToolOutput> glob_filtered_targets(std::string_view prefix,
                                                                          std::vector<std::string> candidates,
                                                                          TargetSetStatus walk, std::string_view pattern) {
  auto glob = core::CharGlobMatcher::make(pattern, false);
  if (!glob)
    return std::unexpected(core::invalid_tool_input(
        prefix, kLspToolName, "`file` " + ow::lsp::debug_quoted(pattern) + " is not a valid glob: " + glob.error().display()));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  DiagnosticsTargets out;
  std::size_t matched = 0;
  for (auto& candidate : candidates) {
    if (!glob->is_match(candidate)) continue;
    if (++matched <= kDiagnosticsMaxTargets) out.targets.push_back(std::move(candidate));
  }
  out.status.truncated = matched > kDiagnosticsMaxTargets || walk.truncated;
  out.status.walk_exhausted = walk.walk_exhausted;
  return out;
}

TargetDiagnostics target_diagnostics(std::string target, DiagnosticsStatus status, const std::vector<json::value>& raw) {
  std::vector<ow::lsp::DiagnosticEntry> entries;
  for (const auto& value : raw)
    if (auto entry = diagnostic_entry_of(value)) entries.push_back(std::move(*entry));
  auto [kept, truncated] = ow::lsp::normalize_diagnostics(std::move(entries), kDiagnosticsMaxPerTarget);
  TargetDiagnostics out{std::move(target), status, {}, truncated};
  for (auto& e : kept)
    out.diagnostics.push_back(DiagnosticObject{{{e.start_line, e.start_character}, {e.end_line, e.end_character}},
                                               static_cast<std::uint32_t>(e.severity) + 1, std::move(e.message),
                                               std::move(e.source)});
  return out;
}

TargetDiagnostics unavailable_diagnostics(std::string target) {
  return target_diagnostics(std::move(target), DiagnosticsStatus::unavailable, {});
}

std::optional<std::vector<json::value>> harvest_pushed_for_document(
    const std::vector<ow::lsp::PublishedDiagnostics>& snapshot, std::string_view document_uri) {
  const std::string wanted = normalized_uri(document_uri);
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
    if (normalized_uri(it->uri) == wanted) return it->diagnostics;
  return std::nullopt;
}

TargetDiagnostics diagnostics_after_analysis_wait_exhaustion(std::string target, bool pull_sent, bool pull_completed,
                                                             DiagnosticsStatus fallback,
                                                             const std::optional<std::vector<json::value>>& stash,
                                                             const std::optional<std::vector<json::value>>& harvested) {
  if (harvested)
    return target_diagnostics(std::move(target),
                              pull_sent && !pull_completed ? DiagnosticsStatus::partial : DiagnosticsStatus::complete,
                              *harvested);
  const DiagnosticsStatus status = pull_completed ? fallback : DiagnosticsStatus::timed_out;
  return target_diagnostics(std::move(target), status, stash ? *stash : std::vector<json::value>{});
}

std::string empty_diagnostics_targets_text(bool walk_exhausted) {
  std::string text = "No files matched the diagnostics target.";
  if (walk_exhausted) text += "\n" + std::string(kPartialWalkNote);
  return text;
}

std::string append_diagnostics_target_notices(std::string notes, bool truncated, bool walk_exhausted) {
  if (truncated)
    notes += "\n(diagnostics target capped at " + std::to_string(kDiagnosticsMaxTargets) + " files; more files matched)";
  if (walk_exhausted) notes += "\n" + std::string(kPartialWalkNote);
  return notes;
}

std::string render_diagnostics_collection(const DiagnosticsCollection& collection, const std::string& notes) {
  std::string text;
  try {
    text = rl::to_json(collection);
  } catch (const std::exception&) {
    text = "{}";
  }
  if (std::any_of(collection.targets.begin(), collection.targets.end(), [](const auto& t) { return t.truncated; }))
    text += "\n(diagnostics capped at " + std::to_string(kDiagnosticsMaxPerTarget) + " messages)";
  const auto first = notes.find_first_not_of('\n');
  if (first != std::string::npos) text += "\n" + notes.substr(first);
  return text;
}

namespace {

// One target once routed and read: the retrieval through the pool, on the blocking pool.
struct ReadyTarget {
  std::string target;
  ow::lsp::RoutedServer route;
  fs::path path;
  std::string text;
};

std::chrono::nanoseconds left_until(SteadyClock::time_point at) {
  return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(at - SteadyClock::now()));
}

std::optional<std::string> diagnostics_env_text(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

DiagnosticsStatus diagnostics_status_of(const LspError& error) {
  return error.as<LspError::Timeout>() ? DiagnosticsStatus::timed_out : DiagnosticsStatus::unavailable;
}

TargetDiagnostics retrieve_target_diagnostics(const ReadyTarget& ready, const std::shared_ptr<ow::lsp::pool::LspPool>& pool,
                           SteadyClock::time_point deadline, const ow::lsp::CallWatch& watch) {
  const std::string& target = ready.target;
  const AnalysisWindow window = analysis_window(std::chrono::duration_cast<std::chrono::milliseconds>(left_until(deadline)),
                                                diagnostics_env_text("OSTRAWIND_TEST_LSP_ANALYSIS_WAIT_MS"));
  const auto window_end = SteadyClock::now() + window.wait;
  if (left_until(std::min(deadline, window_end)) == std::chrono::nanoseconds(0))
    return target_diagnostics(target, DiagnosticsStatus::timed_out, {});
  if (!pool) return unavailable_diagnostics(target);

  auto lease = pool->acquire(ready.route.selection, ready.route.root, ready.route.launch_command, left_until(deadline));
  if (!lease) return target_diagnostics(target, diagnostics_status_of(lease.error()), {});
  const ow::lsp::ClientHandle handle = (*lease)->client();
  const auto record_failure = [&](const LspError& error) {
    pool->record_request_failure((*lease)->key(), (*lease)->generation(), error,
                                 ow::lsp::pool::FailureOperation::diagnostics);
  };
  const std::string uri = ow::lsp::file_uri(ready.path);
  auto cycle = handle->open_document(uri, ready.text, std::nullopt, watch);
  if (!cycle) {
    record_failure(cycle.error());
    return target_diagnostics(target, diagnostics_status_of(cycle.error()), {});
  }
  const json::value params = json::object{{"textDocument", json::object{{"uri", uri}}}};

  bool pull_enabled = handle->advertises_pull_diagnostics();
  bool pull_sent = false;
  bool pull_completed = false;
  std::optional<std::vector<json::value>> stash;
  const auto pushed = [&] { return harvest_pushed_for_document((*cycle)->diagnostics(), uri); };
  const auto found_status = [&] {
    return pull_sent && !pull_completed ? DiagnosticsStatus::partial : DiagnosticsStatus::complete;
  };

  std::expected<TargetDiagnostics, LspError> outcome = std::unexpected(LspError::Cancelled{});
  for (;;) {
    const auto limit = std::min(deadline, window_end);
    const auto left = left_until(limit);
    if (left == std::chrono::nanoseconds(0)) {
      if (window.budget_limited) outcome = std::unexpected(LspError::Timeout{std::chrono::nanoseconds(0)});
      else
        outcome = diagnostics_after_analysis_wait_exhaustion(target, pull_sent, pull_completed,
                                                             DiagnosticsStatus::complete, stash, pushed());
      break;
    }
    if (pull_enabled) {
      pull_sent = true;
      auto answered = handle->call_with_content_modified_retry(
          ow::lsp::RequestSpec{"diagnostics", "textDocument/diagnostic", params, left}, watch);
      if (answered) {
        pull_completed = true;
        auto from_push = harvest_pushed_for_document(answered->diagnostics, uri);
        auto items = pull_items_of(answered->response.result);
        if (from_push) {
          outcome = target_diagnostics(target, DiagnosticsStatus::complete, *from_push);
          break;
        }
        if (items && !items->empty()) {
          outcome = target_diagnostics(target, DiagnosticsStatus::complete, *items);
          break;
        }
        if (answered->nonempty_result_seen) {
          outcome = target_diagnostics(target, DiagnosticsStatus::complete, items.value_or(std::vector<json::value>{}));
          break;
        }
        stash = std::move(items);
      } else {
        const LspError& error = answered.error();
        const auto* server = error.as<LspError::ServerError>();
        if (error.as<LspError::Unsupported>() || (server && server->code == -32601)) {
          pull_enabled = false;
        } else if (error.as<LspError::Timeout>()) {
          if (SteadyClock::now() < window_end || window.budget_limited) {
            outcome = std::unexpected(error);
          } else {
            outcome = diagnostics_after_analysis_wait_exhaustion(target, pull_sent, pull_completed,
                                                                 DiagnosticsStatus::partial, stash, pushed());
          }
          break;
        } else {
          outcome = std::unexpected(error);
          break;
        }
      }
    }
    // Harvest what the server pushed; else wait one tick.
    if (auto found = pushed()) {
      outcome = target_diagnostics(target, found_status(), *found);
      break;
    }
    const auto now = SteadyClock::now();
    if (now >= window_end) {
      outcome = diagnostics_after_analysis_wait_exhaustion(target, pull_sent, pull_completed, DiagnosticsStatus::complete,
                                                           stash, pushed());
      break;
    }
    if (!sleep_unless_cancelled(watch, now + std::min<SteadyClock::duration>(kDiagnosticsTick, window_end - now))) {
      outcome = std::unexpected(LspError::Cancelled{});
      break;
    }
  }
  if (!outcome) record_failure(outcome.error());
  // Closed whatever the outcome; a server that cannot be told has been retired.
  if (auto closed = (*cycle)->close(); !closed) outcome = std::unexpected(LspError::DocumentCleanup{ow::lsp::LspErrorBox(closed.error())});
  cycle->reset();
  lease->reset();   // the server stays in the pool
  if (!outcome) return target_diagnostics(target, diagnostics_status_of(outcome.error()), {});
  return std::move(*outcome);
}

}  // namespace

rt::Task<core::ToolOutput> LspTool::diagnostics(std::string file, const core::ToolContext& context,
                                                SteadyClock::time_point deadline) const {
  const std::string prefix = context.tool_name_prefix;
  const auto walk_deadline = std::min(deadline, SteadyClock::now() + kDiagnosticsWalkWindow);
  const std::shared_ptr<const config::Config> config = services_->config ? services_->config() : nullptr;
  const ow::lsp::ServerOverrides overrides =
      lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);

  // The targets.
  DiagnosticsTargets targets;
  if (file == "*" || is_diagnostics_glob(file)) {
    const bool workspace = file == "*";
    auto walk = [root = context.project_root, no_go = context.no_go_dirs, denied = context.denied_access, workspace,
                 walk_deadline]() {
      return expand_workspace_file_set(root, no_go, denied,
                                       workspace ? std::optional<std::size_t>(kDiagnosticsMaxTargets) : std::nullopt,
                                       walk_deadline);
    };
    auto walked = co_await rt::spawn_blocking(std::move(walk), "lsp-diagnostics-walk").join();
    const std::string what = workspace ? "workspace" : "glob";
    if (!walked)
      co_return core::tool_error(core::ToolError{core::ToolError::InternalError{what + " expansion task failed: task did not complete"}});
    if (!*walked)
      co_return core::tool_error(core::ToolError{core::ToolError::InternalError{what + " expansion failed: " +
                                                                                walked->error().display()}});
    std::error_code ec;
    fs::path root = fs::canonical(context.project_root, ec);
    if (ec) root = context.project_root;
    std::vector<std::string> files;
    for (const auto& p : (*walked)->paths) files.push_back(p.is_absolute() ? p.string() : (root / p).string());
    const TargetSetStatus walk_status{(*walked)->truncated, (*walked)->budget_exhausted};
    if (workspace) {
      targets = DiagnosticsTargets{std::move(files), walk_status};
    } else {
      auto filtered = glob_filtered_targets(prefix, std::move(files), walk_status, file);
      if (!filtered) co_return std::move(filtered.error());
      targets = std::move(*filtered);
    }
  } else {
    targets.targets.push_back(file);
  }
  if (left_until(deadline) == std::chrono::nanoseconds(0))
    co_return core::ToolOutput::error(core::tool_display_name(prefix, kLspToolName) +
                                      " invocation deadline expired during diagnostics");
  if (targets.targets.empty()) co_return core::ToolOutput::success(empty_diagnostics_targets_text(targets.status.walk_exhausted));

  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct AbandonOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~AbandonOnExit() { flag->store(true); }
  } abandon_guard{abandoned};
  ow::lsp::CallWatch watch;
  if (auto cancel = context.cancel_signal) watch.cancelled = [cancel] { return cancel->is_cancelled(); };
  watch.abandoned = [abandoned] { return abandoned->load(); };

  DiagnosticsCollection collection;
  collection.target_set = targets.status;
  std::map<std::string, bool> launch_answers;   // server id -> approved, within this call
  for (std::size_t i = 0; i < targets.targets.size(); ++i) {
    const std::string& target = targets.targets[i];
    auto prepare = [services = services_, context = context, target,
                    overrides]() -> std::expected<std::optional<ReadyTarget>, core::ToolOutput> {
      FileRouting routing = route_lsp_file(*services, context, target, "diagnostics", overrides);
      auto& resolved = routing.resolved;
      auto& route = routing.route;
      if (!route) return std::optional<ReadyTarget>();
      if (!resolved) return std::unexpected(core::tool_error(resolved.error()));
      auto text = read_lsp_document(context, *resolved);
      if (!text) return std::unexpected(core::tool_error(text.error()));
      return std::optional<ReadyTarget>(ReadyTarget{target, std::move(*route), std::move(*resolved), std::move(*text)});
    };
    auto prepared = co_await rt::spawn_blocking(std::move(prepare), "lsp-diagnostics-prepare").join();
    if (!prepared) co_return core::tool_error(core::ToolError{core::ToolError::InternalError{"lsp preparation failed"}});
    if (!*prepared) co_return std::move(prepared->error());
    if (!**prepared) {
      collection.targets.push_back(unavailable_diagnostics(target));
      continue;
    }
    ReadyTarget ready = std::move(***prepared);
    if (left_until(deadline) == std::chrono::nanoseconds(0)) {
      for (std::size_t j = i; j < targets.targets.size(); ++j)
        collection.targets.push_back(target_diagnostics(targets.targets[j], DiagnosticsStatus::timed_out, {}));
      break;
    }
    // A server the project chose starts only once the developer approved it.
    if (launch_needs_approval(ready.route, overrides, context.project_root)) {
      const std::string digest = launch_command_digest(ready.route.launch_command, ready.route.selection.args);
      const std::string& id = ready.route.selection.id;
      bool approved = services_->approver && services_->approver->approved_in_store(id, digest);
      if (!approved) {
        if (auto it = launch_answers.find(id); it != launch_answers.end()) {
          approved = it->second;
        } else if (!(pool && pool->cached_failure(ready.route.selection, ready.route.root))) {
          const bool headless = context.non_interactive || (services_->headless && services_->headless());
          if (services_->approver && !headless) {
            const std::optional<bool> answer = co_await services_->approver->ask(
                id, digest, launch_question(ready.route),
                std::chrono::duration_cast<std::chrono::milliseconds>(left_until(deadline)), context.cancel_signal);
            approved = answer.value_or(false);
            launch_answers[id] = approved;
          }
        }
      }
      if (!approved) {
        collection.targets.push_back(unavailable_diagnostics(target));
        continue;
      }
    }
    auto work = [ready = std::move(ready), pool, deadline, watch]() { return retrieve_target_diagnostics(ready, pool, deadline, watch); };
    auto done = co_await rt::spawn_blocking(std::move(work), "lsp-diagnostics").join();
    collection.targets.push_back(done ? std::move(*done) : unavailable_diagnostics(target));
  }
  const std::string notes =
      append_diagnostics_target_notices({}, collection.target_set.truncated, collection.target_set.walk_exhausted);
  co_return core::ToolOutput::success(render_diagnostics_collection(collection, notes));
}

}  // namespace ow::daemon::tools::lsp
