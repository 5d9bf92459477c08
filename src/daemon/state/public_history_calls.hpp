// The session's public history service called the way the daemon calls it: with the session's
// directory, id and credential inventory, the time read once from the runtime clock, and the
// file work on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/public_history/public_history_service.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {

class AppState;

// A new checkpoint of the session's durable history and its first page.
rt::Task<public_history::PageResult> capture_public_checkpoint(std::shared_ptr<AppState> state);
// The page a `next_page` token points at.
rt::Task<public_history::PageResult> public_page_for_token(std::shared_ptr<AppState> state, std::string token);
// One chunk of the session's attachment `artifact_id` from `offset`.
rt::Task<public_history::ChunkResult> public_attachment_chunk(std::shared_ptr<AppState> state,
                                                              core::PublicArtifactId artifact_id, std::uint64_t offset);

}  // namespace ow::daemon::state
