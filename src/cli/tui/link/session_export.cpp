#include "cli/tui/link/session_export.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "export_session/export_session.hpp"
#include "rt/blocking.hpp"

namespace ow::cli::tui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "ostrawind_cli::tui::session_export";

rt::Task<void> export_task(TuiEventSender sender, core::SessionId session_id, fs::path sessions_dir, std::string label) {
  auto handle = rt::spawn_blocking(
      [session_id, sessions_dir = std::move(sessions_dir), label = std::move(label)] {
        return export_session_from_tui(sessions_dir, session_id, label);
      },
      "tui-session-export");
  auto joined = co_await handle.join();
  TuiExternalEvent::SessionExported exported;
  if (!joined) {
    exported = {true, export_worker_failure(joined.error())};
  } else if (!*joined) {
    exported = {true, std::move(joined->error())};
  } else {
    exported = {false, (*joined)->string()};
  }
  if (exported.is_error) OW_LOG_WARN(kLogTarget, "session export failed", {"err", exported.text});
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(exported)));
}

}  // namespace

std::expected<fs::path, std::string> export_session_from_tui(const fs::path& sessions_dir,
                                                             const core::SessionId& session_id, const std::string& label) {
  std::error_code ec;
  fs::path canonical = fs::canonical(sessions_dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to resolve local sessions directory: {} (os error {})", ec.message(), ec.value()));
  fs::path output = canonical / ("export-" + session_id.as_str() + "-" + label + ".html");
  export_session::ExportSessionArgs args{.session_id = session_id, .output_file = output, .sessions_dir = canonical,
                                         .force = false};
  if (auto ran = export_session::run(args); !ran) return std::unexpected(std::move(ran.error()));
  return output;
}

std::string export_time_label(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

std::string export_worker_failure(const rt::JoinError& error) {
  const std::string cause = error.is_panic() ? "task panicked: " + error.message : std::string("task was cancelled");
  return "export worker failed: " + cause;
}

void spawn_export_session(TaskHandles tasks, core::SessionId session_id, fs::path sessions_dir) {
  std::string label = export_time_label(std::chrono::system_clock::now());
  tasks.runtime.spawn(export_task(tasks.sender, std::move(session_id), std::move(sessions_dir), std::move(label)),
                      "tui-session-export");
}

}  // namespace ow::cli::tui
