#include "daemon/history/path_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::map<fs::path, HistoryPathActivity> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

struct Signal {
  Signal() : channel(rt::watch::channel<std::uint64_t>(0)) {}
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> channel;
};

const rt::watch::Sender<std::uint64_t>& signal_sender() {
  static Signal instance;
  return instance.channel.first;
}

void bump() {
  signal_sender().send_modify([](std::uint64_t& v) { ++v; });
}

// Whole components: /a/bc does not lie under /a/b.
bool lies_under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;   // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool session_busy(const fs::path& legacy, const fs::path& v1) {
  std::lock_guard lock(registry().mutex);
  for (const auto& [path, activity] : registry().entries)
    if ((activity.writers > 0 || activity.repair_active) && (lies_under(path, legacy) || lies_under(path, v1)))
      return true;
  return false;
}

}  // namespace

Result<fs::path> resolve_history_path(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(HistoryError::io(".", base::FileError{"getcwd", ".", ec.value()}));
    absolute = cwd / path;
  }
  std::vector<fs::path> missing;
  fs::path candidate = absolute;
  for (;;) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) {
      std::error_code ec;
      fs::path resolved = fs::canonical(candidate, ec);
      if (ec) return std::unexpected(HistoryError::io(candidate, base::FileError{"canonicalize", candidate, ec.value()}));
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
      return resolved;
    }
    const fs::path name = candidate.filename();
    if (name.empty() || name == "..")
      return std::unexpected(HistoryError::blocking(fmt::format("history path has no filename: {}", path.string())));
    missing.push_back(name);
    const fs::path parent = candidate.parent_path();
    if (parent == candidate || parent.empty())
      return std::unexpected(
          HistoryError::blocking(fmt::format("history path has no existing ancestor: {}", path.string())));
    candidate = parent;
  }
}

Result<HistoryPathLease> register_history_writer(const fs::path& path, bool repair) {
  auto resolved = OW_TRY(resolve_history_path(path));
  {
    std::lock_guard lock(registry().mutex);
    HistoryPathActivity& entry = registry().entries[resolved];
    if (repair) {
      if (entry.writers != 0 || entry.repair_active)
        return std::unexpected(HistoryError::blocking(
            fmt::format("history storage repair rejected while a live writer exists: {}", resolved.string())));
      entry.repair_active = true;
    } else {
      if (entry.repair_active)
        return std::unexpected(HistoryError::blocking(
            fmt::format("history writer rejected while storage repair is active: {}", resolved.string())));
      ++entry.writers;
    }
  }
  bump();
  return HistoryPathLease(std::move(resolved), repair);
}

Result<HistoryPathLease> HistoryPathLease::writer(const fs::path& path) { return register_history_writer(path, false); }
Result<HistoryPathLease> HistoryPathLease::repair(const fs::path& path) { return register_history_writer(path, true); }

HistoryPathLease::HistoryPathLease(HistoryPathLease&& other) noexcept
    : path_(std::move(other.path_)), repair_(other.repair_), live_(std::exchange(other.live_, false)) {}

HistoryPathLease& HistoryPathLease::operator=(HistoryPathLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    repair_ = other.repair_;
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

HistoryPathLease::~HistoryPathLease() { release(); }

void HistoryPathLease::release() {
  if (!live_) return;
  live_ = false;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().entries.find(path_);
    if (it != registry().entries.end()) {
      if (repair_)
        it->second.repair_active = false;
      else if (it->second.writers > 0)
        --it->second.writers;
      if (it->second.writers == 0 && !it->second.repair_active) registry().entries.erase(it);
    }
  }
  bump();
}

const rt::watch::Sender<std::uint64_t>& history_path_activity_changed() { return signal_sender(); }

HistoryPathActivity history_path_activity(const fs::path& resolved_path) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().entries.find(resolved_path);
  return it == registry().entries.end() ? HistoryPathActivity{} : it->second;
}

rt::Task<Result<void>> wait_for_history_session_idle(fs::path sessions_dir, core::SessionId id) {
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions_dir);
  OW_CO_TRY(auto legacy, resolve_history_path(roots.legacy_session(id)));
  OW_CO_TRY(auto v1, resolve_history_path(roots.v1_session(id)));
  auto receiver = history_path_activity_changed().subscribe();
  bool logged = false;
  for (;;) {
    if (!session_busy(legacy, v1)) co_return Result<void>{};
    if (!logged) {
      logged = true;
      OW_LOG_INFO("ostrawind_daemon::history", "shutdown: waiting for in-flight history writers before releasing session storage ownership",
                  {"session_id", id.as_str()});
    }
    if (auto changed = co_await receiver.changed(); !changed)
      co_return std::unexpected(HistoryError::blocking("history activity signal closed"));
  }
}

}  // namespace ow::daemon::history
