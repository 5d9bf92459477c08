// The lsp tool's symbol listings, renames (previewed, or applied through the workspace-edit
// applier after write authorization) and vetted custom requests. Each call routes its file,
// leases the server from the session's pool and sends one request (one per detected server for
// workspace symbols); documents are opened from disk for the one request and closed again.
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>

#include "base/json_schema/json_text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/tools/lsp/lsp_edit_applier.hpp"
#include "daemon/tools/lsp/lsp_text.hpp"
#include "daemon/tools/lsp/lsp_tool.hpp"
#include "daemon/tools/lsp/lsp_tool_shared.hpp"
#include "lsp/client.hpp"
#include "lsp/edit.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tools::lsp {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace edit = ow::lsp::edit;
using ow::lsp::LspError;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct RoutedDocument {
  ow::lsp::RoutedServer route;
  fs::path path;
  std::string text;
  bool needs_approval = false;
  std::string digest;
  ow::lsp::LspPosition position;   // when one was asked for
};

ow::lsp::ServerOverrides current_overrides(const std::shared_ptr<const LspToolServices>& services) {
  const std::shared_ptr<const config::Config> config = services->config ? services->config() : nullptr;
  return lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
}

std::chrono::nanoseconds remaining_budget(SteadyClock::time_point deadline) {
  return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - SteadyClock::now()));
}

// Routing, reading and (when asked) the position, before any server is contacted.
std::expected<RoutedDocument, core::ToolOutput> route_document(const std::shared_ptr<const LspToolServices>& services,
                                                               const core::ToolContext& context, const std::string& file,
                                                               std::string_view label,
                                                               const ow::lsp::ServerOverrides& overrides,
                                                               const std::optional<ow::lsp::PositionRequest>& position) {
  FileRouting routing = route_lsp_file(*services, context, file, label, overrides);
  auto& resolved = routing.resolved;
  auto& route = routing.route;
  if (!route) return std::unexpected(lsp_error_output(context.tool_name_prefix, route.error(), file));
  if (!resolved) return std::unexpected(core::tool_error(resolved.error()));
  auto text = read_lsp_document(context, *resolved);
  if (!text) return std::unexpected(core::tool_error(text.error()));
  RoutedDocument d{std::move(*route), std::move(*resolved), std::move(*text), false, {}, {}};
  if (position) {
    auto resolved_position = ow::lsp::resolve_position(d.text, *position);
    if (!resolved_position) return std::unexpected(lsp_error_output(context.tool_name_prefix, resolved_position.error(), file));
    d.position = *resolved_position;
  }
  d.needs_approval = launch_needs_approval(d.route, overrides, context.project_root);
  d.digest = launch_command_digest(d.route.launch_command, d.route.selection.args);
  return d;
}

// The jobs below are started from plain functions, never built inside a coroutine: gcc 12
// frees a coroutine's lambda captures twice (docs/HACKING.md, toolchain traps).
rt::JoinHandle<std::expected<RoutedDocument, core::ToolOutput>> start_route(
    std::shared_ptr<const LspToolServices> services, const core::ToolContext& context, std::string file,
    std::string label, ow::lsp::ServerOverrides overrides, std::optional<ow::lsp::PositionRequest> position) {
  auto job = [services = std::move(services), context = context, file = std::move(file), label = std::move(label),
              overrides = std::move(overrides), position = std::move(position)] {
    return route_document(services, context, file, label, overrides, position);
  };
  return rt::spawn_blocking(std::move(job), "lsp-prepare");
}

rt::JoinHandle<std::vector<ow::lsp::RoutedServer>> start_detect(fs::path root, ow::lsp::ServerOverrides overrides) {
  auto job = [root = std::move(root), overrides = std::move(overrides)] {
    const lsp_runtime::DaemonCatalogProbe probe;
    std::vector<ow::lsp::RoutedServer> routes;
    for (auto& selection : ow::lsp::detect_servers(root, probe, overrides)) {
      std::string command = ow::lsp::resolve_launch_command(selection, probe).value_or(selection.command);
      routes.push_back(ow::lsp::RoutedServer{std::move(selection), root, std::move(command)});
    }
    return routes;
  };
  return rt::spawn_blocking(std::move(job), "lsp-detect");
}

struct Document {
  std::string uri;
  std::string text;
};

using RequestResult = std::expected<std::optional<json::value>, LspError>;

// One request to the route's server; a failure of a request that reached the server goes to
// the pool's failure ledger.
RequestResult request_once(const std::shared_ptr<ow::lsp::pool::LspPool>& pool, const ow::lsp::RoutedServer& route,
                           const std::string& label, const std::string& method, const json::value& params,
                           const std::optional<Document>& document, SteadyClock::time_point deadline,
                           const ow::lsp::CallWatch& watch) {
  if (!pool) return std::unexpected(LspError::ShuttingDown{});
  auto lease = OW_TRY(pool->acquire(route.selection, route.root, route.launch_command, remaining_budget(deadline)));
  const ow::lsp::RequestSpec spec{label, method, params, remaining_budget(deadline)};
  auto answered = document ? lease->client()->call_with_document(spec, document->uri, document->text, std::nullopt, watch)
                           : lease->client()->call_with_content_modified_retry(spec, watch);
  if (!answered) {
    pool->record_request_failure(lease->key(), lease->generation(), answered.error(),
                                 ow::lsp::pool::operation_from_action_label(label));
    return std::unexpected(answered.error());
  }
  return std::move(answered->response.result);
}

rt::JoinHandle<RequestResult> start_request(std::shared_ptr<ow::lsp::pool::LspPool> pool, ow::lsp::RoutedServer route,
                                            std::string label, std::string method, json::value params,
                                            std::optional<Document> document, SteadyClock::time_point deadline,
                                            ow::lsp::CallWatch watch) {
  auto job = [pool = std::move(pool), route = std::move(route), label = std::move(label), method = std::move(method),
              params = std::move(params), document = std::move(document), deadline, watch = std::move(watch)] {
    return request_once(pool, route, label, method, params, document, deadline, watch);
  };
  return rt::spawn_blocking(std::move(job), "lsp-request");
}

// The file URIs of a definition answer: a Location, a list of them, or LocationLinks.
void collect_location_uris(const json::value& answer, std::vector<std::string>& out) {
  const auto one = [&](const json::value& location) {
    if (!location.is_object()) return;
    const json::object& o = location.as_object();
    const json::value* uri = o.if_contains("targetUri");
    if (!uri) uri = o.if_contains("uri");
    if (uri && uri->is_string() && std::ranges::find(out, std::string_view(uri->as_string())) == out.end())
      out.emplace_back(uri->as_string());
  };
  if (answer.is_array())
    for (const json::value& location : answer.as_array()) one(location);
  else
    one(answer);
}

// The files an edit set changes in place, in order, once each.
std::vector<std::string> edited_uris(const edit::EditSet& set) {
  std::vector<std::string> out;
  for (const edit::DocumentChange& change : set)
    if (const auto* e = std::get_if<edit::EditChange>(&change); e && std::ranges::find(out, e->uri) == out.end())
      out.push_back(e->uri);
  return out;
}

// A rename with every file it touches open beside the request's own, read from disk now: a
// server answering for a file from its index (clangd for a header it indexed before an earlier
// rename changed it) would otherwise leave that file out, or edit text that is no longer there.
// The symbol's declaration names the first such file; the answer names the rest, and when it
// names a file that was not open it is asked again with that one open too. A file the session
// may not read, or that is not a file URI, stays closed. The declaration is only a hint: a
// server that cannot answer it is asked the rename all the same.
RequestResult rename_with_files_open(const std::shared_ptr<ow::lsp::pool::LspPool>& pool,
                                     const ow::lsp::RoutedServer& route, const json::object& params,
                                     const Document& document, const core::ToolContext& context,
                                     SteadyClock::time_point deadline, const ow::lsp::CallWatch& watch) {
  if (!pool) return std::unexpected(LspError::ShuttingDown{});
  auto lease = OW_TRY(pool->acquire(route.selection, route.root, route.launch_command, remaining_budget(deadline)));
  ow::lsp::Client& client = *lease->client();

  std::vector<std::string> wanted;
  json::object at{{"textDocument", params.at("textDocument")}, {"position", params.at("position")}};
  // Half the budget at most, so that a server slow to answer the hint still gets the rename.
  const ow::lsp::RequestSpec definition{"definition", "textDocument/definition", at, remaining_budget(deadline) / 2};
  if (auto defined = client.call_with_document(definition, document.uri, document.text, std::nullopt, watch);
      defined && defined->response.result)
    collect_location_uris(*defined->response.result, wanted);

  std::vector<ow::lsp::Client::BesideDocument> beside;
  std::vector<std::string> tried{document.uri};
  const auto open_new = [&](const std::vector<std::string>& uris) {
    bool added = false;
    for (const std::string& uri : uris) {
      if (std::ranges::find(tried, uri) != tried.end()) continue;
      tried.push_back(uri);
      const std::optional<fs::path> path = ow::lsp::uri_to_path(uri);
      if (!path) continue;
      auto text = read_lsp_document(context, *path);
      if (!text) continue;
      beside.push_back({uri, std::move(*text)});
      added = true;
    }
    return added;
  };
  open_new(wanted);

  RequestResult result = std::unexpected(LspError::Cancelled{});
  for (int round = 0; round < 2; ++round) {
    const ow::lsp::RequestSpec spec{"rename", "textDocument/rename", params, remaining_budget(deadline)};
    auto answered = client.call_with_documents(spec, document.uri, document.text, beside, watch);
    if (!answered) {
      pool->record_request_failure(lease->key(), lease->generation(), answered.error(),
                                   ow::lsp::pool::operation_from_action_label("rename"));
      return std::unexpected(answered.error());
    }
    result = std::move(answered->response.result);
    if (!*result || (*result)->is_null()) break;
    auto parsed = edit::parse_workspace_edit(**result);
    if (!parsed || !open_new(edited_uris(*parsed))) break;
  }
  return result;
}

rt::JoinHandle<RequestResult> start_rename(std::shared_ptr<ow::lsp::pool::LspPool> pool, ow::lsp::RoutedServer route,
                                           json::object params, Document document, core::ToolContext context,
                                           SteadyClock::time_point deadline, ow::lsp::CallWatch watch) {
  auto job = [pool = std::move(pool), route = std::move(route), params = std::move(params),
              document = std::move(document), context = std::move(context), deadline, watch = std::move(watch)] {
    return rename_with_files_open(pool, route, params, document, context, deadline, watch);
  };
  return rt::spawn_blocking(std::move(job), "lsp-rename");
}

// The server hears of a rename on disk; a failure to tell it changes nothing.
rt::JoinHandle<void> start_did_rename(std::shared_ptr<ow::lsp::pool::LspPool> pool, ow::lsp::RoutedServer route,
                                      SteadyClock::time_point deadline, std::string old_uri, std::string new_uri) {
  auto job = [pool = std::move(pool), route = std::move(route), deadline, old_uri = std::move(old_uri),
              new_uri = std::move(new_uri)] {
    if (!pool) return;
    auto lease = pool->acquire(route.selection, route.root, route.launch_command, remaining_budget(deadline));
    if (lease) (void)(*lease)->client()->did_rename_files(old_uri, new_uri);
  };
  return rt::spawn_blocking(std::move(job), "lsp-did-rename");
}

json::value document_params(const std::string& uri) { return json::object{{"textDocument", json::object{{"uri", uri}}}}; }

std::string symbols_text(const RequestResult& result) {
  if (!*result || (**result).is_null()) return "No symbols found.";
  const auto symbols = flatten_document_symbols(&**result);
  if (symbols.empty()) return "No symbols found.";
  std::string text = "Found " + std::to_string(symbols.size()) + " symbol(s):\n";
  for (const auto& s : symbols) text += render_symbol_information(s) + "\n";
  return text;
}

// The turn's cancellation, and a flag the caller sets when it goes away.
struct Watch {
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  ow::lsp::CallWatch call;
  explicit Watch(const std::shared_ptr<core::TurnCancelSignal>& cancel) {
    if (cancel) call.cancelled = [cancel] { return cancel->is_cancelled(); };
    call.abandoned = [flag = abandoned] { return flag->load(); };
  }
};
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  bool done = false;
  ~AbandonOnExit() {
    if (!done) flag->store(true);
  }
};

core::ToolOutput internal(std::string_view what) {
  return core::tool_error(core::ToolError{core::ToolError::InternalError{std::string(what)}});
}

// The parsed edit of a rename answer, in map-mode order when it came from a `changes` map.
std::expected<edit::EditSet, LspError> parse_rename_edit(const json::value& result) {
  auto parsed = edit::parse_workspace_edit(result);
  if (!parsed) return parsed;
  const json::value* document_changes = result.is_object() ? result.as_object().if_contains("documentChanges") : nullptr;
  if (!document_changes || document_changes->is_null()) edit::map_mode_order(*parsed);
  return parsed;
}

}  // namespace

rt::Task<core::ToolOutput> LspTool::symbols(const LspInput& request, SteadyClock::time_point deadline,
                                           const core::ToolContext& context) const {
  const std::string prefix = context.tool_name_prefix;
  const ow::lsp::ServerOverrides overrides = current_overrides(services_);
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  Watch watch(context.cancel_signal);
  AbandonOnExit abandon{watch.abandoned};

  if (*request.file != "*") {
    const std::string file = *request.file;
    auto routing = start_route(services_, context, file, "symbols", overrides, std::nullopt);
    auto routed = co_await routing.join();
    if (!routed) co_return internal("lsp preparation failed");
    if (!*routed) co_return std::move(routed->error());
    RoutedDocument doc = std::move(**routed);
    if (doc.needs_approval)
      if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, request.file))
        co_return std::move(*refused);
    const std::string uri = ow::lsp::file_uri(doc.path);
    auto sending = start_request(pool, doc.route, "document-symbols", "textDocument/documentSymbol", document_params(uri),
                                 Document{uri, doc.text}, deadline, watch.call);
    auto answered = co_await sending.join();
    abandon.done = true;
    if (!answered) co_return internal("lsp request failed");
    if (!*answered) co_return lsp_error_output(prefix, answered->error(), file);
    co_return core::ToolOutput::success(symbols_text(*answered));
  }

  // Workspace mode: every detected server, one after another.
  if (!request.query || request.query->empty())
    co_return core::invalid_tool_input(prefix, kLspToolName, "workspace symbols mode (file: \"*\") requires `query`");
  auto detecting = start_detect(context.working_dir, overrides);
  auto detected = co_await detecting.join();
  if (!detected) co_return internal("lsp server detection failed");
  if (detected->empty())
    co_return core::ToolOutput::error(
        "No language servers detected in this workspace; workspace symbols need at least one detected server");

  const std::optional<std::string> no_file;
  const json::value query_params = json::object{{"query", *request.query}};
  std::string text;
  std::vector<std::pair<std::string, std::string>> notes;   // (server id, method)
  bool answered_any = false;
  for (const auto& route : *detected) {
    if (launch_needs_approval(route, overrides, context.project_root)) {
      const std::string digest = launch_command_digest(route.launch_command, route.selection.args);
      if (auto refused = co_await launch_gate(route, digest, deadline, context, no_file)) co_return std::move(*refused);
    }
    auto sending = start_request(pool, route, "workspace-symbols", "workspace/symbol", query_params, std::nullopt,
                                 deadline, watch.call);
    auto answered = co_await sending.join();
    if (!answered) co_return internal("lsp request failed");
    if (!*answered) {
      if (const auto* unsupported = answered->error().as<LspError::Unsupported>()) {
        notes.emplace_back(route.selection.id, unsupported->method.empty() ? "workspace/symbol" : unsupported->method);
        continue;
      }
      co_return lsp_error_output(prefix, answered->error(), no_file);
    }
    answered_any = true;
    const std::optional<json::value>& result = **answered;
    if (!result || !result->is_array() || result->as_array().empty()) continue;
    text += "## " + route.selection.id + " (" + std::to_string(result->as_array().size()) + " result(s))\n";
    for (const auto& symbol : result->as_array()) text += render_symbol_information(symbol) + "\n";
  }
  abandon.done = true;
  if (answered_any || notes.empty()) {
    if (text.empty()) text = "No symbols found.";
    if (!notes.empty() && !text.ends_with("\n")) text += "\n";
    for (const auto& note : notes)
      text += "Note: language server `" + note.first + "` does not support `" + note.second + "`.\n";
    co_return core::ToolOutput::success(std::move(text));
  }
  std::string joined_notes;
  for (const auto& note : notes)
    joined_notes += (joined_notes.empty() ? "" : "; ") + std::string("language server `") + note.first +
                    "` does not support `" + note.second + "`";
  co_return core::tool_error(core::ToolError{core::ToolError::Unavailable{
      joined_notes + ". Try `" + core::tool_display_name(prefix, "grep") + "` text search instead."}});
}

rt::Task<core::ToolOutput> LspTool::rename(const LspInput& request, SteadyClock::time_point deadline,
                                          const core::ToolContext& context) const {
  const std::string prefix = context.tool_name_prefix;
  const std::string file = *request.file;
  const ow::lsp::ServerOverrides overrides = current_overrides(services_);
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  Watch watch(context.cancel_signal);
  AbandonOnExit abandon{watch.abandoned};

  const ow::lsp::PositionRequest at{*request.line, request.symbol, true};
  auto routing = start_route(services_, context, file, "rename", overrides, at);
  auto routed = co_await routing.join();
  if (!routed) co_return internal("lsp preparation failed");
  if (!*routed) co_return std::move(routed->error());
  RoutedDocument doc = std::move(**routed);
  if (doc.needs_approval)
    if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, request.file))
      co_return std::move(*refused);

  const std::string uri = ow::lsp::file_uri(doc.path);
  json::object params;
  params["textDocument"] = json::object{{"uri", uri}};
  params["position"] = position_params(doc.position.line, doc.position.character);
  params["newName"] = *request.new_name;
  auto sending = start_rename(pool, doc.route, std::move(params), Document{uri, doc.text}, context, deadline, watch.call);
  auto answered = co_await sending.join();
  abandon.done = true;
  if (!answered) co_return internal("lsp request failed");
  if (!*answered) co_return lsp_error_output(prefix, answered->error(), file);
  if (!**answered || (**answered)->is_null()) co_return core::ToolOutput::success("No rename edits returned by the server.");
  auto parsed = parse_rename_edit(***answered);
  if (!parsed) co_return lsp_error_output(prefix, parsed.error(), file);

  if (!request.apply.value_or(false))
    co_return core::ToolOutput::success("Rename preview (no disk writes; pass apply: true to authorize and apply):\n" +
                                        edit::preview_edit_set(*parsed));
  auto handles = authorization_handles(context);
  if (!handles) co_return std::move(handles.error());
  EditApplicationRequest application{"lsp rename",          deadline, handles->authorization, handles->file_access,
                                     std::make_shared<const DaemonEditFsProbe>(), context.cancel_signal, {},
                                     std::move(*parsed)};
  auto applying = apply_workspace_edit(std::move(application));
  const ApplyOutcome outcome = co_await std::move(applying);
  switch (outcome.kind) {
    case ApplyOutcome::Kind::AllApplied:
      co_return core::ToolOutput::success("Applied rename edits:\n" + outcome.report.render());
    case ApplyOutcome::Kind::Stopped:
      co_return edit_failure_report("rename apply stopped on the first failure; report follows (applied/pending/failed)",
                                    outcome.report);
    case ApplyOutcome::Kind::Denied:
      co_return edit_failure_report(render_denial(outcome.report.denied), outcome.report);
    case ApplyOutcome::Kind::Failed:
      break;
  }
  co_return core::ToolOutput::error(outcome.message);
}

rt::Task<core::ToolOutput> LspTool::rename_file(const LspInput& request, SteadyClock::time_point deadline,
                                               const core::ToolContext& context) const {
  const std::string prefix = context.tool_name_prefix;
  const std::string file = *request.file;
  const ow::lsp::ServerOverrides overrides = current_overrides(services_);
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  const auto probe = std::make_shared<const DaemonEditFsProbe>();
  Watch watch(context.cancel_signal);
  AbandonOnExit abandon{watch.abandoned};

  auto routing = start_route(services_, context, file, "rename_file", overrides, std::nullopt);
  auto routed = co_await routing.join();
  if (!routed) co_return internal("lsp preparation failed");
  if (!*routed) co_return std::move(routed->error());
  RoutedDocument doc = std::move(**routed);
  const fs::path old_path = doc.path;
  if (!old_path.has_parent_path())
    co_return core::ToolOutput::error("rename_file could not determine the target's parent directory");
  const fs::path target = old_path.parent_path() / *request.new_name;
  const std::string old_shown = base::utf8_lossy(old_path.native());
  const std::string target_shown = base::utf8_lossy(target.native());
  if (probe->exists(target))
    co_return core::ToolOutput::error("rename_file destination already exists: " + target_shown + " (nothing was changed)");
  if (doc.needs_approval)
    if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, request.file))
      co_return std::move(*refused);

  const std::string old_uri = ow::lsp::file_uri(old_path);
  const std::string new_uri = ow::lsp::file_uri(target);
  json::array file_list;
  file_list.emplace_back(json::object{{"oldUri", old_uri}, {"newUri", new_uri}});
  json::object params;
  params["files"] = std::move(file_list);
  auto sending = start_request(pool, doc.route, "will-rename", "workspace/willRenameFiles", std::move(params),
                               std::nullopt, deadline, watch.call);
  auto answered = co_await sending.join();
  if (!answered) co_return internal("lsp request failed");
  if (!*answered) co_return lsp_error_output(prefix, answered->error(), file);

  std::expected<edit::EditSet, LspError> parsed = edit::EditSet{};
  if (**answered && !(**answered)->is_null()) parsed = parse_rename_edit(***answered);

  if (!request.apply.value_or(false)) {
    std::string text = "rename_file preview (no disk writes; pass apply: true to authorize and apply):\nrename " +
                       old_shown + " -> " + target_shown + "\n";
    if (!parsed) text += "willRename returned an unparseable WorkspaceEdit: " + parsed.error().display();
    else if (parsed->empty()) text += "willRename returned no edits to preview.";
    else text += "willRename edit preview:\n" + edit::preview_edit_set(*parsed);
    co_return core::ToolOutput::success(std::move(text));
  }
  if (!parsed)
    co_return core::ToolOutput::error("willRename returned an invalid WorkspaceEdit; no disk rename occurred: " +
                                      parsed.error().display());
  auto handles = authorization_handles(context);
  if (!handles) co_return std::move(handles.error());
  std::vector<fs::path> ends{old_path, target};
  EditApplicationRequest application{"lsp rename_file", deadline, handles->authorization, handles->file_access, probe,
                                     context.cancel_signal, ends, std::move(*parsed)};
  auto applying = apply_workspace_edit(std::move(application));
  const ApplyOutcome outcome = co_await std::move(applying);
  if (outcome.kind == ApplyOutcome::Kind::Denied)
    co_return edit_failure_report("willRename authorization was denied; the disk rename did NOT occur\n" +
                                      render_denial(outcome.report.denied),
                                  outcome.report);
  if (outcome.kind != ApplyOutcome::Kind::AllApplied) {
    std::string message = "willRename edit application failed; the disk rename did NOT occur";
    if (outcome.kind == ApplyOutcome::Kind::Failed) message += ": " + outcome.message;
    co_return edit_failure_report(std::move(message), apply_outcome_report(outcome));
  }

  // The rename itself is authorised once more, under the rules as they are now.
  const std::string label = "lsp rename_file";
  std::vector<std::string> end_texts{old_path.string(), target.string()};
  auto reauthorizing = authorize_paths(label, handles->authorization, std::move(end_texts));
  auto again = co_await std::move(reauthorizing);
  if (!again || !denied_paths(*again).empty())
    co_return edit_failure_report(
        "willRename edits were applied, but the file rename could not be re-authorized; the disk rename did NOT occur",
        outcome.report);

  auto renamed = handles->file_access->rename_no_replace(old_path.string(), target.string());
  if (!renamed) {
    const bool now_exists =
        std::holds_alternative<core::ToolError::DestinationExists>(renamed.error().v) || probe->exists(target);
    const std::string tail =
        " \xe2\x80\x94 the disk rename did NOT occur (any applied willRename edits are listed below and remain on disk)";
    if (now_exists)
      co_return edit_failure_report("rename_file destination now exists: " + target_shown + tail, outcome.report);
    co_return edit_failure_report("disk rename failed: " + renamed.error().display() + tail, outcome.report);
  }
  if (remaining_budget(deadline) > std::chrono::nanoseconds(0)) {
    auto notifying = start_did_rename(pool, doc.route, deadline, old_uri, new_uri);
    (void)co_await notifying.join();
  }
  abandon.done = true;
  co_return core::ToolOutput::success("Renamed " + old_shown + " -> " + target_shown);
}

rt::Task<core::ToolOutput> LspTool::custom_request(const LspInput& request, SteadyClock::time_point deadline,
                                                  const core::ToolContext& context) const {
  const std::string prefix = context.tool_name_prefix;
  const std::string file = *request.file;
  if (!request.payload)
    co_return core::invalid_tool_input(
        prefix, kLspToolName, "action \"custom_request\" requires `payload` = {method: string, params?: object}");
  auto payload = validate_custom_request_payload(prefix, *request.payload);
  if (!payload) co_return std::move(payload.error());
  const ow::lsp::ServerOverrides overrides = current_overrides(services_);
  std::shared_ptr<ow::lsp::pool::LspPool> pool = current_pool();
  Watch watch(context.cancel_signal);
  AbandonOnExit abandon{watch.abandoned};

  auto routing = start_route(services_, context, file, "custom_request", overrides, std::nullopt);
  auto routed = co_await routing.join();
  if (!routed) co_return internal("lsp preparation failed");
  if (!*routed) co_return std::move(routed->error());
  RoutedDocument doc = std::move(**routed);
  if (doc.needs_approval)
    if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, request.file))
      co_return std::move(*refused);
  const std::string uri = ow::lsp::file_uri(doc.path);
  auto sending = start_request(pool, doc.route, "custom-request", payload->method, payload->params,
                               Document{uri, doc.text}, deadline, watch.call);
  auto answered = co_await sending.join();
  abandon.done = true;
  if (!answered) co_return internal("lsp request failed");
  if (!*answered) co_return lsp_error_output(prefix, answered->error(), file);
  if (!**answered || (**answered)->is_null()) co_return core::ToolOutput::success("Custom request returned no result.");
  co_return core::ToolOutput::success("Custom request `" + payload->method + "` result:\n" +
                                      ow::json_schema::to_pretty_json(***answered));
}

}  // namespace ow::daemon::tools::lsp
