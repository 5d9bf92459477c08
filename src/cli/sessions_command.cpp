#include "cli/sessions_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/report.hpp"
#include "cli/sessions_repair.hpp"
#include "cli/sessions_table.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_discovery.hpp"

namespace ow::cli {

namespace {

constexpr std::string_view kSessionsTarget = "ostrawind_cli::sessions";

CommandOutcome write_out(const std::expected<std::string, std::string>& text) {
  if (!text) return report(text.error());
  if (!base::write_all(STDOUT_FILENO, *text))
    return report("failed to write: " + base::FileError{"write", {}, errno}.os_message());
  return {};
}

CommandOutcome list_live(const std::filesystem::path& sessions_dir, const SessionsArgs& args) {
  std::vector<core::SessionRecord> records = daemon::registry::list_and_cleanup(sessions_dir);
  std::unique_ptr<rt::Runtime> runtime;
  for (const auto& record : records) {
    if (record.fenrock_managed) continue;
    auto built = attachment_detail::one_shot_runtime();
    if (built)
      runtime = std::move(*built);
    else
      OW_LOG_WARN(kSessionsTarget, "failed to build the runtime for the sessions listing's attachment probes",
                  {"err", built.error()});
    break;
  }
  std::vector<SessionListEntry> entries;
  entries.reserve(records.size());
  for (auto& record : records) {
    const AttachmentState state = listing_attachment_state(record, runtime.get());
    if (args.unattached && state != AttachmentState::unattached) continue;
    entries.push_back(SessionListEntry{std::move(record), state});
  }
  if (args.format != OutputFormat::human) return write_out(machine_document(entries, args.format));
  if (entries.empty()) return write_out(std::string("no live sessions\n"));
  return write_out(render_live_table(entries));
}

CommandOutcome list_all(const std::filesystem::path& sessions_dir, const SessionsArgs& args) {
  const auto sessions = daemon::session_discovery::discover_resumable_sessions(sessions_dir);
  if (args.format != OutputFormat::human) return write_out(machine_document(sessions, args.format));
  if (sessions.empty()) return write_out(std::string("no sessions found\n"));
  return write_out(render_all_table(sessions));
}

}  // namespace

int run_sessions_command(const SessionsArgs& args) {
  if (args.command) return run_sessions_repair(args);
  auto dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!dir) return eprint_report(report("failed to resolve sessions dir: " + dir.error().display()));
  return eprint_report(args.all ? list_all(*dir, args) : list_live(*dir, args));
}

}  // namespace ow::cli
