// GET /attachments/{artifact_id}: one base64 chunk of an attachment of the public history
// export, read from the session directory. Only reads; the router's span line is its only log.
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/public_history_response.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/public_history_calls.hpp"

namespace ow::daemon::routes {
namespace {

struct AttachmentQuery {
  std::optional<std::uint64_t> offset;
};
constexpr std::array<QueryField<AttachmentQuery>, 1> kAttachmentQueryFields{{
    {"offset", nullptr, &AttachmentQuery::offset},
}};

std::string query_debug(const AttachmentQuery& query) {
  return fmt::format("AttachmentQuery {{ offset: {} }}",
                     query.offset ? "Some(" + std::to_string(*query.offset) + ")" : std::string("None"));
}

// Made outside a coroutine: gcc 12 frees the captures of a lambda built inside one and stored in
// a std::function twice.
AttachmentChunkSource session_chunk_source(std::shared_ptr<state::AppState> state) {
  return [state = std::move(state)](core::PublicArtifactId id, std::uint64_t offset) {
    return state::public_attachment_chunk(state, id, offset);
  };
}

}  // namespace

httpd::Task<httpd::Response> serve_attachment(httpd::Request& request, std::string session_id,
                                              AttachmentChunkSource source) {
  const std::string text(request.param("artifact_id"));
  auto query = extract_query(request, kAttachmentQueryFields);
  if (!query) co_return std::move(query.error());
  request.span_fields.emplace_back("artifact_id", debug_quoted(text));
  request.span_fields.emplace_back("query", query_debug(*query));
  request.span_fields.emplace_back("session_id", std::move(session_id));
  auto id = core::PublicArtifactId::parse(text);
  if (!id)
    co_return httpd::Response::json(400, rl::to_json(core::ErrorBody{"invalid_artifact_id",
                                                                     "artifact id must be an opaque id minted by the daemon",
                                                                     std::nullopt}));
  auto read = source(*id, query->offset.value_or(0));
  auto chunk = co_await std::move(read);
  if (!chunk) co_return public_history_error_response(chunk.error());
  co_return httpd::Response::json(200, rl::to_json(*chunk));
}

httpd::Task<httpd::Response> attachment(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  std::string session_id(state->session_id().as_str());
  AttachmentChunkSource source = session_chunk_source(state);
  auto served = serve_attachment(request, std::move(session_id), std::move(source));
  co_return co_await std::move(served);
}

}  // namespace ow::daemon::routes
