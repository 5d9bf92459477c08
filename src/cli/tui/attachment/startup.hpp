// The hand-over from the command line to the running interface: `run` races the attach
// sequence against a SIGINT during start-up; `run_inner` checks the daemon, opens its event
// stream, starts the side tasks, hydrates the state, enters the terminal, runs the render loop
// and tears everything down again, printing how the interface ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/attachment/lease.hpp"
#include "client/daemon_transport.hpp"
#include "config/tui.hpp"
#include "core/ids/session_id.hpp"
#include "rt/runtime.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kStartupTarget = "ostrawind_cli::tui::attachment::startup";
inline constexpr std::string_view kTeardownTarget = "ostrawind_cli::tui::attachment::teardown";
inline constexpr std::string_view kLifecycleTarget = "ostrawind_tui_lifecycle";
inline constexpr std::string_view kStartupCancelledText = "TUI interrupted by SIGINT";

struct LiveSessionAttachment {
  ClaimedTuiLease lease;
  core::SessionId session_id;
  std::string base_url;
  std::string bearer_token;
  std::filesystem::path project_directory;
  std::vector<std::string> available_facets;
  std::string active_model;
  // Where the prompt history lives; none keeps it in memory only.
  std::optional<std::filesystem::path> data_path;
  std::optional<std::string> initial_prompt;
  std::optional<client::ProductionDaemonTransport> transport;
  std::optional<std::string> tui_log_path;
  // The sessions directory the session is retained in; none for a session attached remotely.
  std::optional<std::filesystem::path> local_sessions_dir;
  // Writes the interactive log's "attached" record once the terminal is entered.
  std::function<void()> emit_attached;
  bool announce_attach = false;
  bool terminate_on_startup_cancel = false;
};

enum class StartupClaimState : std::uint8_t { Starting = 0, ClaimedByRenderLoop = 1, Cancelled = 2, RenderLoopEnded = 3 };

// Succeeds after a clean teardown; otherwise the error's exact text.
using StartupResult = std::expected<void, std::string>;

rt::Task<StartupResult> run(rt::Runtime* runtime, std::optional<LiveSessionAttachment> attachment,
                            config::TuiConfig config);

// Component by component, so a trailing separator does not matter.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The checks of the health reply against the attachment, with their texts.
std::expected<void, std::string> check_health_reply(const core::HealthResponse& health, const core::SessionId& session_id,
                                                    const std::filesystem::path& project_directory);

// The stored preference unless the configuration sets `confirm-quit`.
bool effective_confirm_quit(const config::TuiConfig& config, bool stored);

}  // namespace ow::cli::tui
