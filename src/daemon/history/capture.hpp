// The capture context a v1 record needs (facet, model, credential inventory, lineage): given
// by the caller or taken from the process-wide provider the daemon installs at start-up; and
// the one place that turns a message into a log line of either format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/message/message.hpp"
#include "core/state/public_blocks.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/sync/sync_ids.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/history/paths.hpp"
#include "session_history/attachment_minter.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::history {

struct SessionCapture {
  std::string facet;
  std::string model;
  std::shared_ptr<const core::CredentialInventory> credential_inventory;   // null: nothing to scrub
  core::SyncLineageId lineage;

  // Facet and model, provenance "captured", secret coverage "current_inventory".
  core::PublicAttributionV1 attribution() const;
};

// Yields the current capture, or nothing. Called with the slot locked, so it must neither
// append history nor install a provider.
using SessionCaptureProvider = std::function<std::optional<SessionCapture>()>;

// Installs the process-wide provider, replacing (and releasing) any earlier one; an empty
// function uninstalls.
void set_session_capture_provider(SessionCaptureProvider provider);

inline constexpr std::string_view kCaptureRefusal =
    "v1-format session write requires a capture context; refusing to write a raw Message into an envelope log";

// The explicit capture, else the installed provider's, else Blocking with kCaptureRefusal.
Result<SessionCapture> resolve_session_capture(const std::optional<SessionCapture>& explicit_capture);

// Appends one log line and its line feed to `out`: the message's compact JSON in a legacy log;
// in a v1 log the record captured now at `index` (attachments go through `minter`, whose first
// failure fails the line as AttachmentCapture). Nothing is appended on failure.
Result<void> append_history_line(std::string& out, SessionLogFormat format, session_history::StoreAttachmentMinter& minter,
                                 const core::Message& message, std::uint64_t index,
                                 const std::optional<SessionCapture>& capture);

// A record carried over from an existing log: its capture fields kept, its index replaced.
Result<void> append_record_line(std::string& out, const session_history::HistoryRecordV1& record);

// The current UTC time, from the current runtime's clock (the system clock on pool threads).
rl::Timestamp utc_now();

}  // namespace ow::daemon::history
