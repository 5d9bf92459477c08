#include "daemon/system_reminders/touched_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"

namespace ow::daemon::system_reminders {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kListedFiles = 20;

std::optional<std::int64_t> unix_nanos(const struct timespec& at) {
  if (at.tv_sec < 0) return std::nullopt;   // before the epoch
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(at.tv_sec), std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::int64_t>(at.tv_nsec), &nanos))
    return std::nullopt;
  return nanos;
}

bool is_name(const fs::path& component) {
  const std::string& text = component.native();
  return !text.empty() && text != "." && text != ".." && text != "/" && base::is_valid_utf8(text);
}

// `path` relative to `dir`, compared name by name; none when it does not lie within `dir`.
std::optional<fs::path> relative_within(const fs::path& path, const fs::path& dir) {
  auto at = path.begin();
  for (const fs::path& part : dir) {
    if (part.empty()) continue;   // a trailing separator
    if (at == path.end() || *at != part) return std::nullopt;
    ++at;
  }
  fs::path rest;
  for (; at != path.end(); ++at) rest /= *at;
  return rest;
}

}  // namespace

core::FileObservation observe_project_file(const fs::path& project_root, const fs::path& relative_path,
                                           core::DeniedAccessCache* denied) {
  const fs::path joined = project_root / relative_path;
  if (denied && denied->check(joined)) return {};
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0) {
    if ((errno == EACCES || errno == EPERM) && denied) denied->record(joined);
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  core::FileObservation seen;
  seen.exists = true;
  seen.len = static_cast<std::uint64_t>(st.st_size);
  seen.modified_unix_nanos = unix_nanos(st.st_mtim);
  return seen;
}

std::string pathbuf_to_project_string(const fs::path& path) {
  std::string out;
  for (const fs::path& component : path) {
    if (!is_name(component)) continue;
    if (!out.empty()) out += '/';
    out += component.native();
  }
  return out;
}

std::vector<core::StateDelta> resnapshot_touched_files(const fs::path& project_root,
                                                       std::map<std::string, core::FileObservation> touched,
                                                       core::DeniedAccessCache* denied) {
  std::vector<core::StateDelta> deltas;
  for (auto& [path, stored] : touched) {
    core::FileObservation now = observe_project_file(project_root, path, denied);
    if (now == stored) continue;
    deltas.push_back(core::StateDelta{core::StateDelta::FileTouched{pathbuf_to_project_string(path), std::move(now)}});
  }
  return deltas;
}

std::optional<TouchedFilesChanged> build_recently_touched_files_changed_message(const state::AppState& app,
                                                                                const fs::path& cwd,
                                                                                const fs::path& project_root) {
  const config::SystemReminderDefinition* definition =
      config::system_reminder_definition("recently-touched-files-changed");
  if (!definition) return std::nullopt;
  std::map<std::string, core::FileObservation> touched =
      app.session.session_state.with([](const core::DurableSessionState& s) { return s.touched_files; });
  if (touched.empty()) return std::nullopt;

  core::DeniedAccessCache* denied = app.guards.denied_access_cache.get();
  const fs::path working_dir = cwd.lexically_normal();
  std::vector<std::string> listed;
  std::size_t changed = 0;
  std::vector<core::StateDelta> deltas;
  for (auto& [path, stored] : touched) {
    const std::optional<fs::path> shown = relative_within((project_root / path).lexically_normal(), working_dir);
    if (!shown) continue;
    core::FileObservation now = observe_project_file(project_root, path, denied);
    if (now == stored) continue;
    ++changed;
    if (listed.size() < kListedFiles) listed.push_back(pathbuf_to_project_string(*shown));
    deltas.push_back(core::StateDelta{core::StateDelta::FileTouched{pathbuf_to_project_string(path), std::move(now)}});
  }
  if (changed == 0) return std::nullopt;

  std::string body =
      "Reminder: recently-touched-files-changed (Recently touched files changed)\n\n"
      "Files the agent recently read or edited changed outside the session before this turn.\n"
      "Re-read any listed file before relying on previously observed contents.\n\n"
      "Changed files:";
  for (const std::string& file : listed) body += "\n- " + file;
  if (changed > listed.size()) body += fmt::format("\n- ... {} more changed files omitted", changed - listed.size());
  return TouchedFilesChanged{
      reminder_from_definition(*definition, std::move(body), core::KnownSystemReminderReason::SessionStart{}),
      std::move(deltas)};
}

}  // namespace ow::daemon::system_reminders
