// From a daemon that exists to the terminal interface running against it: the session's
// authenticated client, the one-shot calls around attaching (each on its own current-thread
// runtime under a named deadline), the lease claim, `new`, `attach` and the hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_types.hpp"
#include "cli/new_command.hpp"
#include "cli/report.hpp"
#include "client/http_client.hpp"
#include "core/ids/session_record.hpp"
#include "core/wire/tui_attachment.hpp"

namespace ow::cli {

// "http://127.0.0.1:{port}".
std::string daemon_base_url(const core::SessionRecord& record);

// The token could not be read, or the client could not be built; the text is the display.
struct DaemonHttpSetupError {
  std::string message;
};

// "session {id} has no credential file path; cannot authenticate to daemon" or
// "failed to read daemon credential: {cause}". The token is never printed.
std::expected<std::string, std::string> read_session_bearer_token(const core::SessionRecord& record);
std::expected<client::HttpClient, DaemonHttpSetupError> authenticated_client_for_session(
    const core::SessionRecord& record);

// Seconds as the shortest float: 10 s is "10", 2.5 s is "2.5".
std::string format_timeout_seconds(std::chrono::nanoseconds duration);
// "{label}: timed out after {seconds} seconds".
std::string timeout_text(std::string_view label, std::chrono::nanoseconds deadline);
// The text plus "; the daemon may be waiting on an interactive confirmation that cannot be answered before attach".
ErrorReport append_new_override_confirmation_hint(ErrorReport report);

// A lease that was granted, with the identity it was claimed for.
struct ClaimedLease {
  core::TuiAttachClaimResponse response;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> process_start_token;
};

struct ClaimOutcome {
  struct Claimed {
    ClaimedLease lease;
  };
  struct Conflict {
    core::TuiAttachmentConflictResponse response;
  };
  // `unreachable` is the plain text of a daemon that could not be reached or used (set-up,
  // health without an answer, shutting down); otherwise a report.
  struct Failed {
    ErrorReport report;
    bool unreachable = false;
  };
  std::variant<Claimed, Conflict, Failed> v;
};

class TuiLeaseClaimer {
 public:
  virtual ~TuiLeaseClaimer() = default;
  virtual ClaimOutcome claim(const core::SessionRecord& record) = 0;
};

// Health (session and project checked), then the claim for this process; no retries.
class ProductionTuiLeaseClaimer final : public TuiLeaseClaimer {
 public:
  ClaimOutcome claim(const core::SessionRecord& record) override;
};

// Component by component, so "a/b" equals "a/b/".
bool same_project_path(const std::filesystem::path& a, const std::filesystem::path& b);

// "Session {id} already has an attached local TUI (pid {pid}[, {label}]). ..." and the
// `ostrawind new` hint, on standard error.
std::string already_attached_text(const core::SessionId& id, const core::TuiAttachmentSnapshot& holder);
void already_attached_message(const core::SessionId& id, const core::TuiAttachmentSnapshot& holder);

// Where the new-session overrides go; the HttpClient one in production.
class NewOverrideTransport {
 public:
  virtual ~NewOverrideTransport() = default;
  virtual client::Task<std::expected<bool, client::HttpError>> adventurous_handoff_toggle() = 0;
  virtual client::Task<std::expected<void, client::HttpError>> model(std::string name) = 0;
  virtual client::Task<std::expected<void, client::HttpError>> facet(std::string name) = 0;
};

struct NewOverrides {
  std::optional<std::string> model;
  std::optional<std::string> facet;
  bool adventurous_auto_approve_plan = false;
  bool any() const { return model || facet || adventurous_auto_approve_plan; }
};

// Toggle, model, facet, and model again after the facet when both are given; `NoChange` is
// success; each call under its 10 s deadline. Calls already made stay committed.
client::Task<CommandOutcome> apply_new_overrides(std::shared_ptr<NewOverrideTransport> transport, NewOverrides overrides);

std::shared_ptr<NewOverrideTransport> http_override_transport(client::HttpClient http);

// `new` after its spawn: the overrides, then the session line and first prompt of
// `--no-attach`, or the claim and the interface.
CommandOutcome finish_new_session(const SpawnedSession& spawned, const NewArgs& args);

// Both never fail their caller. The release is labelled "TUI lease release", the terminate
// "daemon terminate".
void release_lease_and_cleanup(const core::SessionRecord& record, const core::TuiAttachmentLeaseId& lease_id);
void terminate_daemon_best_effort(const core::SessionRecord& record);

// True when the session has no readable registry record.
bool session_record_missing(const std::filesystem::path& sessions_dir, const core::SessionId& id);

// Health under "continue live-session health check" with the caller's deadline.
std::expected<core::HealthResponse, ErrorReport> verify_live_session_health(const core::SessionRecord& record,
                                                                            std::chrono::nanoseconds deadline);

// What the interface is handed once the lease is held.
struct AttachParams {
  core::SessionRecord record;
  std::string base_url;
  ClaimedLease lease;
  TuiFacetCatalog facet_catalog;
  std::optional<std::string> first_prompt;
  config::TuiConfig tui;
  bool crash_reporting = true;   // the configuration's automatic_crash_reporting
  bool announce_attach = false;
  // Where the session's files are retained on this machine.
  std::optional<std::filesystem::path> sessions_dir;
};

// Runs the terminal interface over the claimed lease until it ends; its result is the command's.
CommandOutcome run_tui(const AttachParams& params);

// A resumed daemon: the claim and the interface; a held lease cleans the daemon up.
CommandOutcome finish_resumed_session(const SpawnedSession& spawned);

CommandOutcome dispatch_attach(const AttachArgs& args, const std::optional<std::filesystem::path>& config_dir);
CommandOutcome attach_live_session(const core::SessionId& id, const std::optional<std::filesystem::path>& sessions_dir,
                                   const std::optional<std::filesystem::path>& config_dir);

// The program started with no command: reuse this project's unattached daemon, or spawn one.
CommandOutcome start_default_session(const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli
