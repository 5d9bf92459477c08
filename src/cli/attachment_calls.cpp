// The daemon calls around attaching: the session's authenticated client, the lease claim, the
// overrides of `new` and its `--no-attach` first prompt, the best-effort release and
// terminate, and the health check of `continue`. Each call runs on a current-thread runtime of
// its own under a named deadline.
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/attachment_dispatch.hpp"
#include "cli/terminal_env.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "proc/start_token.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace attachment_detail {

std::expected<std::unique_ptr<rt::Runtime>, std::string> one_shot_runtime() {
  try {
    return std::make_unique<rt::Runtime>(
        rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-cli"});
  } catch (const std::exception& e) {
    return std::unexpected(std::string("failed to build the current-thread runtime: ") + e.what());
  }
}

bool write_stream(FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace attachment_detail

namespace {

using attachment_detail::kCallDeadline;
using attachment_detail::kNewHint;
using attachment_detail::kTarget;
using attachment_detail::one_shot_runtime;
using attachment_detail::run_with_deadline;
using attachment_detail::write_stream;

constexpr std::chrono::seconds kPromptDeadline{35};

// One best-effort request; never fails, warns in the log.
template <class Call>
void best_effort_request(const core::SessionRecord& record, std::string_view label, Call call) {
  std::optional<client::HttpClient> http;
  if (auto authed = authenticated_client_for_session(record)) {
    http.emplace(std::move(*authed));
  } else {
    OW_LOG_WARN(kTarget, "failed to build authenticated client for best-effort daemon cleanup; falling back to unauthenticated request",
                {"error", authed.error().message}, {"session_id", record.session_id.as_str()});
    write_stream(stderr, "warning: could not authenticate cleanup for session " + record.session_id.as_str() + " (pid " +
                             std::to_string(record.pid) + ", port " + std::to_string(record.port) +
                             "); attempted unauthenticated request. If it fails, terminate pid manually or re-attach and quit.\n");
    auto plain = client::HttpClient::new_(daemon_base_url(record));
    if (!plain) {
      OW_LOG_WARN(kTarget, "best-effort daemon HTTP request failed", {"error", plain.error()},
                  {"session_id", record.session_id.as_str()});
      return;
    }
    http.emplace(std::move(*plain));
  }
  auto runtime = one_shot_runtime();
  if (!runtime) return;
  auto result = run_with_deadline(**runtime, kCallDeadline, call(*http));
  std::optional<std::string> error;
  if (!result) {
    error = timeout_text(label, kCallDeadline);
  } else if (!*result) {
    error = result->error().display();
  }
  if (error)
    OW_LOG_WARN(kTarget, "best-effort daemon HTTP request failed", {"error", *error},
                {"session_id", record.session_id.as_str()});
}

class HttpOverrideTransport final : public NewOverrideTransport {
 public:
  explicit HttpOverrideTransport(client::HttpClient http) : http_(std::move(http)) {}
  client::Task<std::expected<bool, client::HttpError>> adventurous_handoff_toggle() override {
    OW_CO_TRY(auto answer, co_await http_.adventurous_handoff_toggle());
    co_return answer.enabled;
  }
  client::Task<std::expected<void, client::HttpError>> model(std::string name) override { return http_.model(std::move(name)); }
  client::Task<std::expected<void, client::HttpError>> facet(std::string name) override { return http_.facet(std::move(name)); }

 private:
  client::HttpClient http_;
};

// One override step: its label, its 10 s deadline and the hint on a time-out.
client::Task<std::expected<void, ErrorReport>> override_switch(client::Task<std::expected<void, client::HttpError>> call,
                                                               std::string label) {
  auto result = co_await rt::timeout_joined(std::chrono::duration_cast<rt::Duration>(kCallDeadline), std::move(call));
  if (!result)
    co_return std::unexpected(append_new_override_confirmation_hint(ErrorReport{timeout_text(label, kCallDeadline), false}));
  if (!*result) {
    if (std::holds_alternative<client::HttpError::NoChange>(result->error().v)) co_return std::expected<void, ErrorReport>();
    co_return std::unexpected(ErrorReport{label + ": " + result->error().display(), false});
  }
  co_return std::expected<void, ErrorReport>();
}

std::string first_line_holder(const core::TuiAttachmentSnapshot& holder) {
  std::string text = "(pid " + std::to_string(holder.active_pid);
  if (holder.active_terminal_label) text += ", " + *holder.active_terminal_label;
  return text + ")";
}

}  // namespace

std::string daemon_base_url(const core::SessionRecord& record) {
  return "http://127.0.0.1:" + std::to_string(record.port);
}

std::expected<std::string, std::string> read_session_bearer_token(const core::SessionRecord& record) {
  if (!record.credential_file_path)
    return std::unexpected("session " + record.session_id.as_str() + " has no credential file path; cannot authenticate to daemon");
  auto credential = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path);
  if (!credential) return std::unexpected("failed to read daemon credential: " + credential.error().display());
  return std::move(credential->token);
}

std::expected<client::HttpClient, DaemonHttpSetupError> authenticated_client_for_session(const core::SessionRecord& record) {
  auto token = read_session_bearer_token(record);
  if (!token) return std::unexpected(DaemonHttpSetupError{token.error()});
  auto http = client::HttpClient::with_bearer_token(daemon_base_url(record), *token);
  if (!http) return std::unexpected(DaemonHttpSetupError{"failed to build authenticated client: " + http.error()});
  return std::move(*http);
}

std::string format_timeout_seconds(std::chrono::nanoseconds duration) {
  const double seconds = static_cast<double>(duration.count() / 1'000'000'000) +
                         static_cast<double>(duration.count() % 1'000'000'000) / 1e9;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, end);
}

std::string timeout_text(std::string_view label, std::chrono::nanoseconds deadline) {
  return std::string(label) + ": timed out after " + format_timeout_seconds(deadline) + " seconds";
}

ErrorReport append_new_override_confirmation_hint(ErrorReport report) {
  report.message += "; the daemon may be waiting on an interactive confirmation that cannot be answered before attach";
  return report;
}

bool same_project_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  while (true) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

ClaimOutcome ProductionTuiLeaseClaimer::claim(const core::SessionRecord& record) {
  using Failed = ClaimOutcome::Failed;
  auto http = authenticated_client_for_session(record);
  if (!http) return {Failed{ErrorReport{http.error().message, false}, true}};
  auto runtime = one_shot_runtime();
  if (!runtime) return {Failed{ErrorReport{runtime.error(), false}, false}};

  auto health = run_with_deadline(**runtime, kCallDeadline, http->health());
  if (!health) return {Failed{ErrorReport{timeout_text("TUI lease health check", kCallDeadline), false}, false}};
  if (!*health)
    return {Failed{ErrorReport{"failed to verify daemon before attaching TUI: " + health->error().display(), false}, true}};
  const core::HealthResponse& reply = **health;
  if (reply.session_id.as_str() != record.session_id.as_str())
    return {Failed{ErrorReport{"daemon health session mismatch: registry expected " + record.session_id.as_str() +
                                   ", daemon reported " + reply.session_id.as_str(),
                               false},
                   false}};
  if (!same_project_path(record.project_path, reply.project_path))
    return {Failed{ErrorReport{"daemon health project path mismatch: registry expected " + record.project_path.string() +
                                   ", daemon reported " + reply.project_path.string(),
                               false},
                   false}};

  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::optional<std::uint64_t> token;
  if (auto own = proc::process_start_token(::getpid())) token = *own;
  core::TuiAttachClaimRequest request{
      .pid = pid, .process_start_token = token, .terminal_label = terminal_label_from_env_map(process_environment())};
  auto claimed = run_with_deadline(**runtime, kCallDeadline, http->claim_tui_attachment(request));
  if (!claimed) return {Failed{ErrorReport{timeout_text("TUI lease claim", kCallDeadline), false}, false}};
  if (!*claimed)
    return {Failed{ErrorReport{"failed to claim TUI attachment lease: " + claimed->error().display(), false}, false}};
  auto& outcome = (*claimed)->v;
  if (auto* lease = std::get_if<client::TuiAttachClaimOutcome::Claimed>(&outcome))
    return {ClaimOutcome::Claimed{ClaimedLease{lease->response, pid, token}}};
  if (auto* held = std::get_if<client::TuiAttachClaimOutcome::Conflict>(&outcome))
    return {ClaimOutcome::Conflict{held->response}};
  return {Failed{ErrorReport{"daemon shutdown has begun", false}, true}};
}

std::string already_attached_text(const core::SessionId& id, const core::TuiAttachmentSnapshot& holder) {
  return "Session " + id.as_str() + " already has an attached local TUI " + first_line_holder(holder) +
         ". Use that TUI, detach it with Ctrl+D, or close that terminal before attaching again.\n" + std::string(kNewHint);
}

void already_attached_message(const core::SessionId& id, const core::TuiAttachmentSnapshot& holder) {
  write_stream(stderr, already_attached_text(id, holder) + "\n");
}

client::Task<CommandOutcome> apply_new_overrides(std::shared_ptr<NewOverrideTransport> transport, NewOverrides overrides) {
  if (overrides.adventurous_auto_approve_plan) {
    constexpr std::string_view label = "--adventurously-auto-approve-plan";
    auto toggled = co_await rt::timeout_joined(std::chrono::duration_cast<rt::Duration>(kCallDeadline),
                                               transport->adventurous_handoff_toggle());
    if (!toggled)
      co_return std::unexpected(append_new_override_confirmation_hint(ErrorReport{timeout_text(label, kCallDeadline), false}));
    if (!*toggled) co_return report(std::string(label) + ": " + toggled->error().display());
    if (!**toggled) co_return report(std::string(label) + ": daemon reported the flag is off");
  }
  if (overrides.model) {
    OW_CO_TRY(std::ignore, co_await override_switch(transport->model(*overrides.model), "--model " + *overrides.model));
  }
  if (overrides.facet) {
    OW_CO_TRY(std::ignore, co_await override_switch(transport->facet(*overrides.facet), "--facet " + *overrides.facet));
  }
  if (overrides.model && overrides.facet) {
    // A facet switch may bring its own model; the one asked for is put back on top.
    OW_CO_TRY(std::ignore, co_await override_switch(transport->model(*overrides.model), "--model " + *overrides.model));
  }
  co_return CommandOutcome();
}

void release_lease_and_cleanup(const core::SessionRecord& record, const core::TuiAttachmentLeaseId& lease_id) {
  best_effort_request(record, "TUI lease release", [&](const client::HttpClient& http) {
    return [](client::HttpClient http, core::TuiAttachmentLeaseId id) -> rt::Task<std::expected<void, client::HttpError>> {
      co_return co_await http.release_tui_attachment(id);
    }(http, lease_id);
  });
}

void terminate_daemon_best_effort(const core::SessionRecord& record) {
  best_effort_request(record, "daemon terminate", [](const client::HttpClient& http) {
    return [](client::HttpClient http) -> rt::Task<std::expected<void, client::ClientError>> {
      co_return co_await http.terminate();
    }(http);
  });
}

bool session_record_missing(const fs::path& sessions_dir, const core::SessionId& id) {
  return !daemon::registry::read_for_session(sessions_dir, id).has_value();
}

std::expected<core::HealthResponse, ErrorReport> verify_live_session_health(const core::SessionRecord& record,
                                                                            std::chrono::nanoseconds deadline) {
  auto http = authenticated_client_for_session(record);
  if (!http) return std::unexpected(ErrorReport{http.error().message, false});
  auto runtime = one_shot_runtime();
  if (!runtime) return std::unexpected(ErrorReport{runtime.error(), false});
  auto health = run_with_deadline(**runtime, deadline, http->health());
  if (!health) return std::unexpected(ErrorReport{timeout_text("continue live-session health check", deadline), false});
  if (!*health) return std::unexpected(ErrorReport{health->error().display(), false});
  return std::move(**health);
}

std::shared_ptr<NewOverrideTransport> http_override_transport(client::HttpClient http) {
  return std::make_shared<HttpOverrideTransport>(std::move(http));
}

namespace attachment_detail {

void submit_first_prompt(const core::SessionRecord& record, const std::string& prompt) {
  std::string cause;
  auto http = authenticated_client_for_session(record);
  if (!http) {
    cause = http.error().message;
  } else if (auto runtime = one_shot_runtime(); !runtime) {
    cause = runtime.error();
  } else {
    core::PromptRequest request;
    request.content = prompt;
    auto accepted = run_with_deadline(**runtime, kPromptDeadline, http->prompt(std::move(request)));
    if (!accepted) {
      cause = timeout_text("prompt submission", kPromptDeadline);
    } else if (!*accepted) {
      cause = "failed to submit prompt: " + accepted->error().display();
    } else {
      return;
    }
  }
  // Standard error: standard output holds only the session line.
  write_stream(stderr, "warning: prompt submission did not complete: " + cause + "; the daemon may still be processing it\n");
}

}  // namespace attachment_detail

}  // namespace ow::cli
