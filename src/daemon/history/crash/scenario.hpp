// What the fault suite writes and how it judges what survived. Messages are numbered in their
// text so that a reloaded history shows at once whether it is a gap-free prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::history::crash {

inline const core::SessionId& crash_session_id() {
  static const core::SessionId id = *core::SessionId::parse("0k3a9z-crash");
  return id;
}

// Message n: a user turn "n=<n>", or with `image` an image reference "n=<n>.png" whose bytes
// become an attachment file.
core::Message numbered(std::uint64_t n, bool image);
std::optional<std::uint64_t> number_of(const core::Message& message);

// How the fixed scenario reaches its environment.
class ScenarioHooks {
 public:
  virtual ~ScenarioHooks() = default;
  // The next write to a log.jsonl writes half its bytes, then fails with ENOSPC.
  virtual void fail_next_log_write() = 0;
  // `messages` messages are durable and acknowledged.
  virtual void acknowledged(std::uint64_t messages) = 0;
};

// Creates the v1 session, appends (mixed batches, an image, usage side file), leaves a torn
// tail and loads it back (cutting it), forces a rollback, rewrites and appends again.
// Returns the failure text of an unexpected outcome, nothing on success.
std::optional<std::string> run_fixed_scenario(const std::filesystem::path& sessions_dir, ScenarioHooks& hooks);

struct Verdict {
  bool reopened = false;           // the store and its history loaded without error
  std::string error;               // why not, or what is wrong with the history
  std::uint64_t messages = 0;      // loaded
  bool torn_tail_seen = false;     // the log did not end in a line feed before the load
  bool tail_cut = false;           // and after the load it was the complete prefix
  std::uint64_t missing_attachments = 0;   // "available" attachments without their file
};

// Reopens the session the way a resuming daemon does (load_history, which cuts a torn tail)
// and checks that it holds messages 0..n-1 in order with indexes increasing.
Verdict verify_session(const std::filesystem::path& sessions_dir);

}  // namespace ow::daemon::history::crash
