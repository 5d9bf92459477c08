// The lsp tool's symbol listings, renames (previewed, or applied through the workspace-edit
// applier after write authorization) and vetted custom requests. Each call routes its file,
// leases the server from the session's pool and sends one request (one per detected server for
// workspace symbols); documents are opened from disk for the one request and closed again.
#include <boost/json.hpp>

#include <atomic>

#include "base/json_schema/json_text.hpp"
#include "base/utf8.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/tools/lsp/lsp_edit_applier.hpp"
#include "daemon/tools/lsp/lsp_text.hpp"
#include "daemon/tools/lsp/lsp_tool.hpp"
#include "daemon/tools/lsp/lsp_tool_internal.hpp"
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
};

ow::lsp::ServerOverrides current_overrides(const std::shared_ptr<const LspToolServices>& services) {
  const std::shared_ptr<const config::Config> config = services->config ? services->config() : nullptr;
  return lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
}

std::chrono::nanoseconds remaining_budget(SteadyClock::time_point deadline) {
  return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - SteadyClock::now()));
}

// Routing and reading, before any server is contacted.
std::expected<RoutedDocument, core::ToolOutput> route_document(const std::shared_ptr<const LspToolServices>& services,
                                                               const core::ToolContext& context, const std::string& file,
                                                               std::string_view label,
                                                               const ow::lsp::ServerOverrides& overrides) {
  const lsp_runtime::DaemonCatalogProbe probe;
  const fs::path given(file);
  auto resolved = services->resolve_read_path
                      ? services->resolve_read_path(context, file)
                      : std::expected<fs::path, core::ToolError>(given.is_relative() ? context.working_dir / given : given);
  const fs::path routed_file = resolved ? *resolved : given;
  auto route = lsp_runtime::route_file_for_project(context.project_root, context.working_dir, routed_file, label, probe,
                                                   overrides);
  if (!route) return std::unexpected(lsp_error_output(context.tool_name_prefix, route.error(), file));
  if (!resolved) return std::unexpected(core::tool_error(resolved.error()));
  auto text = read_lsp_document(context, *resolved);
  if (!text) return std::unexpected(core::tool_error(text.error()));
  RoutedDocument d{std::move(*route), std::move(*resolved), std::move(*text), false, {}};
  d.needs_approval = launch_needs_approval(d.route, overrides, context.project_root);
  d.digest = launch_command_digest(d.route.launch_command, d.route.selection.args);
  return d;
}

struct Document {
  std::string uri;
  std::string text;
};

// One request to the route's server; a failure of a request that reached the server goes to
// the pool's failure ledger.
std::expected<std::optional<json::value>, LspError> request_once(const std::shared_ptr<ow::lsp::pool::LspPool>& pool,
                                                                 const ow::lsp::RoutedServer& route, std::string label,
                                                                 std::string method, json::value params,
                                                                 const std::optional<Document>& document,
                                                                 SteadyClock::time_point deadline,
                                                                 const ow::lsp::CallWatch& watch) {
  if (!pool) return std::unexpected(LspError::ShuttingDown{});
  auto lease = pool->acquire(route.selection, route.root, route.launch_command, remaining_budget(deadline));
  if (!lease) return std::unexpected(lease.error());
  const ow::lsp::RequestSpec spec{label, std::move(method), std::move(params), remaining_budget(deadline)};
  auto answered = document ? (*lease)->client()->call_with_document(spec, document->uri, document->text, std::nullopt, watch)
                           : (*lease)->client()->call_with_content_modified_retry(spec, watch);
  if (!answered) {
    pool->record_request_failure((*lease)->key(), (*lease)->generation(), answered.error(),
                                 ow::lsp::pool::operation_from_action_label(label));
    return std::unexpected(answered.error());
  }
  return std::move(answered->response.result);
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
    auto prepare = [services = services_, context = context, file, overrides] {
                        return route_document(services, context, file, "symbols", overrides);
                      };
    auto routed = co_await rt::spawn_blocking(std::move(prepare), "lsp-prepare").join();
    if (!routed) co_return internal("lsp preparation failed");
    if (!*routed) co_return std::move(routed->error());
    RoutedDocument doc = std::move(**routed);
    if (doc.needs_approval)
      if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, file)) co_return std::move(*refused);
    auto work = [doc = std::move(doc), pool, deadline, call = watch.call, prefix, file]() -> core::ToolOutput {
      const std::string uri = ow::lsp::file_uri(doc.path);
      auto result = request_once(pool, doc.route, "document-symbols", "textDocument/documentSymbol",
                                 json::object{{"textDocument", json::object{{"uri", uri}}}}, Document{uri, doc.text},
                                 deadline, call);
      if (!result) return lsp_error_output(prefix, result.error(), file);
      if (!*result || (*result)->is_null()) return core::ToolOutput::success("No symbols found.");
      const auto symbols = flatten_document_symbols(&**result);
      if (symbols.empty()) return core::ToolOutput::success("No symbols found.");
      std::string text = "Found " + std::to_string(symbols.size()) + " symbol(s):\n";
      for (const auto& s : symbols) text += render_symbol_information(s) + "\n";
      return core::ToolOutput::success(std::move(text));
    };
    auto joined = co_await rt::spawn_blocking(std::move(work), "lsp-symbols").join();
    abandon.done = true;
    if (!joined) co_return internal("lsp request failed");
    co_return std::move(*joined);
  }

  // Workspace mode: every detected server, one after another.
  if (!request.query || request.query->empty())
    co_return core::invalid_tool_input(prefix, kLspToolName, "workspace symbols mode (file: \"*\") requires `query`");
  const fs::path root = context.working_dir;
  auto detect = [root, overrides] {
                        const lsp_runtime::DaemonCatalogProbe probe;
                        std::vector<ow::lsp::RoutedServer> routes;
                        for (auto& selection : ow::lsp::detect_servers(root, probe, overrides)) {
                          std::string command =
                              ow::lsp::resolve_launch_command(selection, probe).value_or(selection.command);
                          routes.push_back(ow::lsp::RoutedServer{std::move(selection), root, std::move(command)});
                        }
                        return routes;
                      };
  auto detected = co_await rt::spawn_blocking(std::move(detect), "lsp-detect").join();
  if (!detected) co_return internal("lsp server detection failed");
  if (detected->empty())
    co_return core::ToolOutput::error(
        "No language servers detected in this workspace; workspace symbols need at least one detected server");

  std::string text;
  std::vector<std::pair<std::string, std::string>> notes;   // (server id, method)
  bool answered = false;
  for (const auto& route : *detected) {
    if (launch_needs_approval(route, overrides, context.project_root))
      if (auto refused = co_await launch_gate(route, launch_command_digest(route.launch_command, route.selection.args),
                                              deadline, context, std::nullopt))
        co_return std::move(*refused);
    auto work = [route, pool, deadline, call = watch.call, query = *request.query] {
      return request_once(pool, route, "workspace-symbols", "workspace/symbol", json::object{{"query", query}},
                          std::nullopt, deadline, call);
    };
    auto joined = co_await rt::spawn_blocking(std::move(work), "lsp-workspace-symbols").join();
    if (!joined) co_return internal("lsp request failed");
    if (!*joined) {
      if (const auto* unsupported = joined->error().as<LspError::Unsupported>()) {
        notes.emplace_back(route.selection.id, unsupported->method.empty() ? "workspace/symbol" : unsupported->method);
        continue;
      }
      co_return lsp_error_output(prefix, joined->error(), std::nullopt);
    }
    answered = true;
    const auto& result = **joined;
    if (!result || result->is_null() || !result->is_array() || result->as_array().empty()) continue;
    text += "## " + route.selection.id + " (" + std::to_string(result->as_array().size()) + " result(s))\n";
    for (const auto& s : result->as_array()) text += render_symbol_information(s) + "\n";
  }
  abandon.done = true;
  if (answered || notes.empty()) {
    if (text.empty()) text = "No symbols found.";
    if (!notes.empty()) {
      if (!text.ends_with("\n")) text += "\n";
      for (const auto& [id, method] : notes) text += "Note: language server `" + id + "` does not support `" + method + "`.\n";
    }
    co_return core::ToolOutput::success(std::move(text));
  }
  std::string joined_notes;
  for (const auto& [id, method] : notes)
    joined_notes += (joined_notes.empty() ? "" : "; ") + std::string("language server `") + id + "` does not support `" + method + "`";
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

  auto prepare = [services = services_, context = context, file, overrides, request]()
                        -> std::expected<std::pair<RoutedDocument, ow::lsp::LspPosition>, core::ToolOutput> {
                      auto doc = route_document(services, context, file, "rename", overrides);
                      if (!doc) return std::unexpected(std::move(doc.error()));
                      auto position = ow::lsp::resolve_position(doc->text, {*request.line, request.symbol, true});
                      if (!position) return std::unexpected(lsp_error_output(context.tool_name_prefix, position.error(), file));
                      return std::pair{std::move(*doc), *position};
                    };
  auto routed = co_await rt::spawn_blocking(std::move(prepare), "lsp-prepare").join();
  if (!routed) co_return internal("lsp preparation failed");
  if (!*routed) co_return std::move(routed->error());
  RoutedDocument doc = std::move((**routed).first);
  const ow::lsp::LspPosition position = (**routed).second;
  if (doc.needs_approval)
    if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, file)) co_return std::move(*refused);

  const std::string uri = ow::lsp::file_uri(doc.path);
  json::object params;
  params["textDocument"] = json::object{{"uri", uri}};
  params["position"] = position_params(position.line, position.character);
  params["newName"] = *request.new_name;
  auto send = [route = doc.route, pool, deadline, call = watch.call, params = json::value(std::move(params)),
                       document = Document{uri, doc.text}] {
                        return request_once(pool, route, "rename", "textDocument/rename", params, document, deadline, call);
                      };
  auto answered = co_await rt::spawn_blocking(std::move(send), "lsp-rename").join();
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
  const ApplyOutcome outcome = co_await apply_workspace_edit(EditApplicationRequest{
      "lsp rename", deadline, handles->authorization, handles->file_access, std::make_shared<const DaemonEditFsProbe>(),
      context.cancel_signal, {}, std::move(*parsed)});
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

  auto prepare = [services = services_, context = context, file, overrides] {
                      return route_document(services, context, file, "rename_file", overrides);
                    };
  auto routed = co_await rt::spawn_blocking(std::move(prepare), "lsp-prepare").join();
  if (!routed) co_return internal("lsp preparation failed");
  if (!*routed) co_return std::move(routed->error());
  RoutedDocument doc = std::move(**routed);
  const fs::path old_path = doc.path;
  if (!old_path.has_parent_path())
    co_return core::ToolOutput::error("rename_file could not determine the target's parent directory");
  const fs::path target = old_path.parent_path() / *request.new_name;
  if (probe->exists(target))
    co_return core::ToolOutput::error("rename_file destination already exists: " + base::utf8_lossy(target.native()) +
                                      " (nothing was changed)");
  if (doc.needs_approval)
    if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, file)) co_return std::move(*refused);

  const std::string old_uri = ow::lsp::file_uri(old_path);
  const std::string new_uri = ow::lsp::file_uri(target);
  json::array file_list;
  file_list.emplace_back(json::object{{"oldUri", old_uri}, {"newUri", new_uri}});
  const json::value files = std::move(file_list);
  auto send = [route = doc.route, pool, deadline, call = watch.call, files] {
                        return request_once(pool, route, "will-rename", "workspace/willRenameFiles",
                                            json::object{{"files", files}}, std::nullopt, deadline, call);
                      };
  auto answered = co_await rt::spawn_blocking(std::move(send), "lsp-will-rename").join();
  if (!answered) co_return internal("lsp request failed");
  if (!*answered) co_return lsp_error_output(prefix, answered->error(), file);

  std::expected<edit::EditSet, LspError> parsed = edit::EditSet{};
  if (**answered && !(**answered)->is_null()) parsed = parse_rename_edit(***answered);
  const std::string old_shown = base::utf8_lossy(old_path.native());
  const std::string target_shown = base::utf8_lossy(target.native());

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
  std::vector<fs::path> extra;
  extra.push_back(old_path);
  extra.push_back(target);
  const ApplyOutcome outcome = co_await apply_workspace_edit(EditApplicationRequest{
      "lsp rename_file", deadline, handles->authorization, handles->file_access, probe, context.cancel_signal,
      std::move(extra), std::move(*parsed)});
  if (outcome.kind == ApplyOutcome::Kind::Denied)
    co_return edit_failure_report("willRename authorization was denied; the disk rename did NOT occur\n" +
                                      render_denial(outcome.report.denied),
                                  outcome.report);
  if (outcome.kind != ApplyOutcome::Kind::AllApplied) {
    std::string message = "willRename edit application failed; the disk rename did NOT occur";
    if (outcome.kind == ApplyOutcome::Kind::Failed) message += ": " + outcome.message;
    co_return edit_failure_report(std::move(message), apply_outcome_report(outcome));
  }
  const std::string reauthorize_failed =
      "willRename edits were applied, but the file rename could not be re-authorized; the disk rename did NOT occur";
  std::vector<std::string> ends;
  ends.push_back(old_path.string());
  ends.push_back(target.string());
  auto again = co_await authorize_paths("lsp rename_file", handles->authorization, std::move(ends));
  if (!again || !denied_paths(*again).empty()) co_return edit_failure_report(reauthorize_failed, outcome.report);

  auto renamed = handles->file_access->rename_no_replace(old_path.string(), target.string());
  if (!renamed) {
    const bool now_exists = std::holds_alternative<core::ToolError::DestinationExists>(renamed.error().v) ||
                            probe->exists(target);
    const std::string tail = " \xe2\x80\x94 the disk rename did NOT occur (any applied willRename edits are listed below "
                             "and remain on disk)";
    if (now_exists)
      co_return edit_failure_report("rename_file destination now exists: " + target_shown + tail, outcome.report);
    co_return edit_failure_report("disk rename failed: " + renamed.error().display() + tail, outcome.report);
  }
  if (remaining_budget(deadline) > std::chrono::nanoseconds(0)) {
    // The server hears of the rename; a failure to tell it changes nothing on disk.
    auto notify = [route = doc.route, pool, deadline, old_uri, new_uri] {
          if (!pool) return;
          auto lease = pool->acquire(route.selection, route.root, route.launch_command, remaining_budget(deadline));
          if (lease) (void)(*lease)->client()->did_rename_files(old_uri, new_uri);
        };
    (void)co_await rt::spawn_blocking(std::move(notify), "lsp-did-rename").join();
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

  auto prepare = [services = services_, context = context, file, overrides] {
                      return route_document(services, context, file, "custom_request", overrides);
                    };
  auto routed = co_await rt::spawn_blocking(std::move(prepare), "lsp-prepare").join();
  if (!routed) co_return internal("lsp preparation failed");
  if (!*routed) co_return std::move(routed->error());
  RoutedDocument doc = std::move(**routed);
  if (doc.needs_approval)
    if (auto refused = co_await launch_gate(doc.route, doc.digest, deadline, context, file)) co_return std::move(*refused);
  const std::string uri = ow::lsp::file_uri(doc.path);
  auto send = [route = doc.route, pool, deadline, call = watch.call, method = payload->method,
                       params = payload->params, document = Document{uri, doc.text}] {
                        return request_once(pool, route, "custom-request", method, params, document, deadline, call);
                      };
  auto answered = co_await rt::spawn_blocking(std::move(send), "lsp-custom-request").join();
  abandon.done = true;
  if (!answered) co_return internal("lsp request failed");
  if (!*answered) co_return lsp_error_output(prefix, answered->error(), file);
  if (!**answered || (**answered)->is_null()) co_return core::ToolOutput::success("Custom request returned no result.");
  co_return core::ToolOutput::success("Custom request `" + payload->method + "` result:\n" +
                                      ow::json_schema::to_pretty_json(***answered));
}

}  // namespace ow::daemon::tools::lsp
