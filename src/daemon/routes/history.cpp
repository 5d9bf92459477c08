// GET /history: the session's transcript projection, or with `checkpoint` the scrubbed public
// export paged from a spooled checkpoint. Only reads; the export's capture writes its spool.
#include <limits>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/public_history.hpp"
#include "core/sync/client_token.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/protocol_error_response.hpp"
#include "daemon/routes/public_history_response.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/public_history_calls.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kHistoryTarget = "ostrawind_daemon::routes::history";

struct HistoryQuery {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> checkpoint;
};
constexpr std::array<QueryField<HistoryQuery>, 3> kHistoryQueryFields{{
    {"offset", nullptr, &HistoryQuery::offset},
    {"limit", nullptr, &HistoryQuery::limit},
    {"checkpoint", &HistoryQuery::checkpoint},
}};

httpd::Response error_body(std::uint16_t status, std::string_view code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::string(code), std::move(message), std::nullopt}));
}

httpd::Response page_answer(const state::HistoryPage& page) {
  httpd::Response response = httpd::Response::json(page.status, std::string());
  response.shared_body = page.body;
  return response;
}

// Pages of other revisions are stale, and a few windows of the current one are enough: the
// full transcript (what a client loads) and the pages it scrolls through.
constexpr std::size_t kKeptPages = 4;

// Under the log's lock only a snapshot is taken (no message copied), so a request never holds
// up an append however long the log; the projection and its JSON run on the blocking pool.
// Concurrent readers share one answer: one projection runs at a time under the pages' lock and
// the readers that waited for it get its bytes, so memory stays near one encoded copy of the
// history whatever the number of clients (each projection held its own copy before, and five
// hundred readers of an 8.5 MB history took gigabytes).
httpd::Task<httpd::Response> internal_history(std::shared_ptr<state::AppState> state, HistoryQuery query) {
  const auto& slots = state->session.session_history;
  auto pages = co_await state->session.history_pages.lock();
  // The revision is read with the log under one lock: it belongs to exactly what is projected.
  std::uint64_t revision = 0;
  history::HistoryLogSnapshot log = slots.messages->with([&](const history::HistoryLog& h) {
    revision = slots.mutation_counter->load();
    return h.snapshot();
  });
  for (const state::HistoryPage& page : *pages)
    if (page.revision == revision && page.offset == query.offset && page.limit == query.limit) co_return page_answer(page);
  auto project = [session = state->session_id(), revision,
                  started = base::Timestamp::from_unix_nanos(state->identity.start_time_ns->load()),
                  log = std::move(log), query]() -> state::HistoryPage {
    state::HistoryPage page{revision, query.offset, query.limit, 200, nullptr};
    auto snapshot = core::build_history_snapshot(session, revision, started, log.messages(), query.offset, query.limit);
    if (!snapshot) {
      page.status = 400;
      page.body = std::make_shared<const std::string>(
          rl::to_json(core::ErrorBody{std::string(snapshot.error().code()), std::string(snapshot.error().display()), std::nullopt}));
      return page;
    }
    page.body = std::make_shared<const std::string>(rl::to_json(*snapshot));
    return page;
  };
  auto handle = rt::spawn_blocking(std::move(project), "history-projection");
  auto joined = co_await handle.join();
  if (!joined) {
    const std::string text = joined.error().is_panic() ? "task panicked: " + joined.error().message
                                                       : std::string("task was cancelled");
    OW_LOG_WARN(kHistoryTarget, "history projection failed", {"error", text});
    co_return error_body(500, "internal_error", "history projection failed: " + text);
  }
  std::erase_if(*pages, [&](const state::HistoryPage& page) { return page.revision != revision; });
  if (pages->size() >= kKeptPages) pages->erase(pages->begin());
  pages->push_back(std::move(*joined));
  co_return page_answer(pages->back());
}

httpd::Response public_answer(const public_history::PageResult& page) {
  if (page) return httpd::Response::json(200, rl::to_json(*page));
  return public_history_error_response(page.error());
}

}  // namespace

httpd::Response public_history_error_response(const public_history::PublicHistoryError& error) {
  return error_body(error.status(), error.code(), error.display());
}

httpd::Task<httpd::Response> history(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  auto query = extract_query(request, kHistoryQueryFields);
  if (!query) co_return std::move(query.error());
  OW_LOG_DEBUG(kHistoryTarget, "history", {"session_id", state->session_id().as_str()},
              {"offset", query->offset ? std::to_string(*query->offset) : std::string("none")},
              {"limit", query->limit ? std::to_string(*query->limit) : std::string("none")},
              {"checkpoint", query->checkpoint ? std::string("present") : std::string("none")});
  if (!query->checkpoint) co_return co_await internal_history(state, std::move(*query));
  if (*query->checkpoint == "fresh") {
    auto page = co_await state::capture_public_checkpoint(state);
    co_return public_answer(page);
  }
  // Anything else, the empty text and "FRESH" included, is a continuation token.
  if (!core::OpaqueClientToken::parse(*query->checkpoint))
    co_return client_protocol_error_response(core::ClientProtocolError::Kind::InvalidCursor);
  auto page = co_await state::public_page_for_token(state, std::move(*query->checkpoint));
  co_return public_answer(page);
}

void describe_history(OperationDescription& operation) {
  auto parameter = [](std::string_view name, boost::json::object schema, std::string_view description) {
    return boost::json::object{
        {"name", name}, {"in", "query"}, {"description", description}, {"required", false}, {"schema", std::move(schema)}};
  };
  operation.members["parameters"] = boost::json::array{
      parameter("checkpoint", {{"type", "string"}},
                "When present, serves the immutable public history snapshot instead of the internal transcript "
                "projection. `fresh` captures a new checkpoint; any other value is a continuation token previously "
                "issued as `next_page`."),
      parameter("offset", {{"type", "integer"}, {"minimum", 0}}, "Projected item offset; omitted means 0."),
      parameter("limit", {{"type", "integer"}, {"minimum", 0}},
                "Maximum projected items to return; omitted means all remaining items."),
  };
  add_json_response(operation, "200", "Projected session transcript history.",
                    rl::ops_of<core::SessionHistorySnapshot>());
  add_json_response(operation, "400", "Invalid history window.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "History lock unavailable.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "503", "Daemon state temporarily unavailable.", rl::ops_of<core::ErrorBody>());
}

void describe_attachment(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{
      boost::json::object{{"name", "artifact_id"},
                          {"in", "path"},
                          {"description", "Opaque captured-artifact id minted at capture time."},
                          {"required", true},
                          {"schema", boost::json::object{{"type", "string"}}}},
      boost::json::object{{"name", "offset"},
                          {"in", "query"},
                          {"description", "Byte offset for chunked retrieval; default 0."},
                          {"required", false},
                          {"schema", boost::json::object{{"type", "integer"}, {"minimum", 0}}}},
  };
  add_json_response(operation, "200",
                    "One bounded chunk of the captured attachment payload with offset/total metadata.",
                    rl::ops_of<core::PublicAttachmentChunkV1>());
  add_json_response(operation, "401", "Authentication required.", rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "404", "history_unavailable: unknown artifact for this session.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Backing storage failure.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
