#include "daemon/routes/subagent_history.hpp"

#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/meta.hpp"
#include "core/content/content_block.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/load.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {
namespace {

httpd::Response error_body(int status, std::string_view code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::string(code), std::move(message), std::nullopt}));
}

// The entry as clients see it: an assistant's Copilot reasoning keeps its text, not its evidence.
core::Message served_entry(const core::Message& entry) {
  core::Message out = entry;
  if (auto* assistant = std::get_if<core::Message::Assistant>(&out.value))
    assistant->blocks = core::without_copilot_reasoning_evidence(assistant->blocks);
  return out;
}

struct SubagentHistoryQuery {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
constexpr std::array<QueryField<SubagentHistoryQuery>, 2> kSubagentHistoryQueryFields{{
    {"offset", nullptr, &SubagentHistoryQuery::offset},
    {"limit", nullptr, &SubagentHistoryQuery::limit},
}};

std::string optional_debug(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The whole file is read and parsed, so this runs on the blocking pool.
httpd::Response load_and_window(const std::filesystem::path& path, SubagentHistoryQuery query) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return SubagentHistoryError{SubagentHistoryError::NotFound{}}.into_response();
  auto loaded = history::load_history_snapshot_from_path(path);
  if (!loaded) return SubagentHistoryError{SubagentHistoryError::LoadFailed{loaded.error().display()}}.into_response();
  auto page = window_subagent_history(*loaded, query.offset, query.limit);
  if (!page) return page.error().into_response();
  return page->into_response();
}

}  // namespace

httpd::Response SubagentHistoryPage::into_response() const {
  httpd::Response response = httpd::Response::json(200, rl::to_json(entries));
  if (truncated) {
    // Filled in place: gcc 12 with the daemon's precompiled header reports a false
    // -Warray-bounds on a moved string here, depending on the unit the file is batched in.
    auto& header = response.headers.emplace_back();
    header.first.assign(kSubagentHistoryTruncatedHeader);
    header.second.assign("true");
  }
  return response;
}

httpd::Response SubagentHistoryError::into_response() const {
  if (const auto* invalid = std::get_if<InvalidWindow>(&v)) return error_body(400, "invalid_history_window", invalid->message);
  if (const auto* failed = std::get_if<LoadFailed>(&v))
    return error_body(500, "subagent_history_load_error", "failed to load subagent history: " + failed->error);
  return error_body(404, "subagent_not_found", "no history file found for the given subagent handle");
}

std::expected<SubagentHistoryPage, SubagentHistoryError> window_subagent_history(
    const std::vector<core::Message>& entries, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  const std::uint64_t n = entries.size();
  const std::uint64_t o = offset.value_or(0);
  if (n < o)
    return std::unexpected(
        SubagentHistoryError{SubagentHistoryError::InvalidWindow{"offset must not exceed subagent history length"}});
  SubagentHistoryPage page;
  if (limit) {
    const std::uint64_t end = o + std::min(*limit, n - o);
    for (std::uint64_t i = o; i < end; ++i) page.entries.push_back(served_entry(entries[i]));
    return page;
  }
  bool stopped = false;
  std::uint64_t bytes = 0;
  for (std::uint64_t i = o; i < n; ++i) {
    if (page.entries.size() >= kSubagentHistoryPageEntries) {
      stopped = true;
      break;
    }
    core::Message entry = served_entry(entries[i]);
    // An entry that cannot be written counts nothing here; the page's own write reports it.
    const auto text = rl::try_to_json(entry);
    const std::uint64_t size = text ? text->size() : 0;
    if (!page.entries.empty() && bytes + size > kSubagentHistoryPageBytes) {
      stopped = true;
      break;
    }
    page.entries.push_back(std::move(entry));
    bytes += size;
  }
  page.truncated = stopped || n - o >= kSubagentHistoryPageEntries || bytes >= kSubagentHistoryPageBytes;
  return page;
}

httpd::Task<httpd::Response> subagent_history(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string handle(request.param("handle"));
  request.span_fields.emplace_back("handle", debug_quoted(handle));
  auto query = extract_query(request, kSubagentHistoryQueryFields);
  if (!query) co_return std::move(query.error());
  request.span_fields.emplace_back("query", fmt::format("SubagentHistoryQuery {{ offset: {}, limit: {} }}",
                                                        optional_debug(query->offset), optional_debug(query->limit)));
  // The handle only names a file: every character but [A-Za-z0-9-] becomes '_', so it never
  // leaves the session directory.
  std::filesystem::path path = jobs::subagent_log_path(app->identity.sessions_root, app->session_id(), handle);
  auto load = rt::spawn_blocking([path = std::move(path), query = *query] { return load_and_window(path, query); },
                                 "subagent-history");
  auto joined = co_await load.join();
  if (!joined) {
    const std::string text = joined.error().is_panic() ? "task panicked: " + joined.error().message
                                                       : std::string("task was cancelled");
    co_return SubagentHistoryError{SubagentHistoryError::LoadFailed{text}}.into_response();
  }
  co_return std::move(*joined);
}

void describe_subagent_history(OperationDescription& operation) {
  auto query_parameter = [](std::string_view name, std::string_view description) {
    return boost::json::object{{"name", name},
                               {"in", "query"},
                               {"description", description},
                               {"required", false},
                               {"schema", boost::json::object{{"type", "integer"}, {"minimum", 0}}}};
  };
  operation.members["parameters"] = boost::json::array{
      boost::json::object{{"name", "handle"},
                          {"in", "path"},
                          {"description", "Subagent handle (e.g. `worker:thinker-name`)."},
                          {"required", true},
                          {"schema", boost::json::object{{"type", "string"}}}},
      query_parameter("offset",
                      "Message offset into the raw history; omitted means 0. Must not exceed the history length."),
      query_parameter("limit",
                      "Maximum messages to return. When omitted, the server applies its default page cap (bounded item "
                      "count and serialized page size) and sets the `X-Ostrawind-History-Truncated` response header "
                      "when that cap truncated the payload. Explicit windows never set the header."),
  };
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_array_response(operation, "200",
                          "Raw subagent message history. When `limit` is omitted the page is server-capped and carries "
                          "`X-Ostrawind-History-Truncated: true` when the cap truncated it; a single oversized first "
                          "message is still returned (never an empty page for non-empty history).",
                          rl::ops_of<core::Message>());
  add_json_response(operation, "400", "Invalid window: offset beyond the history length.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "404", "No history file for the given handle.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Failed to read subagent history.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
