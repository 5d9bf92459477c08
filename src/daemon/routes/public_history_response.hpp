// The answers the public history routes (GET /history with a checkpoint, GET /attachments/{id})
// share, and the attachment route's core with its chunk source passed in, so a test can hand it
// a stand-in for the session's service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/sync/sync_ids.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "httpd/server.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes {

// The error's status with an `ErrorBody` of its code and display text, no `retry_after_seconds`.
httpd::Response public_history_error_response(const public_history::PublicHistoryError& error);

using AttachmentChunkSource =
    std::function<rt::Task<public_history::ChunkResult>(core::PublicArtifactId artifact_id, std::uint64_t offset)>;

// GET /attachments/{artifact_id} for the session `session_id`: the query, the id (an invalid one
// answers 400 before `source` is asked), then the chunk or the service's error.
httpd::Task<httpd::Response> serve_attachment(httpd::Request& request, std::string session_id,
                                              AttachmentChunkSource source);

}  // namespace ow::daemon::routes
