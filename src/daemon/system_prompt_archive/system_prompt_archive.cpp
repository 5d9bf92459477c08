#include "daemon/system_prompt_archive/system_prompt_archive.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/history/atomic_files.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::system_prompt_archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveTarget = "ostrawind_daemon::system_prompt_archive";
constexpr std::string_view kSubagentPrefix = "subagent-";
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The sequence number of an archived prompt's file name, or nothing for a name the archive
// did not write: "<seq>-<hash>.txt" or "subagent-<label>-<seq>-<hash>.txt".
std::optional<std::uint64_t> archived_sequence(std::string_view name) {
  if (!name.ends_with(".txt")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 4);
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view hash = stem.substr(dash + 1);
  if (hash.size() != 16 || !std::all_of(hash.begin(), hash.end(), is_hex_digit)) return std::nullopt;
  std::string_view number = stem.substr(0, dash);
  if (number.starts_with(kSubagentPrefix)) number = number.substr(number.rfind('-') + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  return value;
}

// One past the largest sequence number found in `dir`; 1 when there is none or the listing
// fails (what was read before a failure still counts).
std::uint64_t first_sequence(const fs::path& dir) {
  std::optional<std::uint64_t> largest;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto found = archived_sequence(base::utf8_lossy(it->path().filename().string()));
    if (found && (!largest || *found > *largest)) largest = found;
  }
  if (!largest) return 1;
  return *largest == kLargest ? kLargest : *largest + 1;
}

std::string file_name(const std::optional<std::string>& agent_key, std::uint64_t sequence, std::uint64_t hash) {
  if (!agent_key) return fmt::format("{}-{}.txt", sequence, format_prompt_hash(hash));
  return fmt::format("{}{}-{}-{}.txt", kSubagentPrefix, *agent_key, sequence, format_prompt_hash(hash));
}

// Process-wide and never destroyed: blocking-pool threads may still archive while the process
// exits. `by_session` remembers which archive a (sessions root, session id) resolved to, so that
// an attempt finds it again without touching the file system; a daemon's session directory does
// not move while it serves the session.
struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<SystemPromptArchive>> archives;
  std::map<std::pair<fs::path, std::string>, std::shared_ptr<SystemPromptArchive>> by_session;
};
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

std::shared_ptr<SystemPromptArchive> known_archive(const fs::path& sessions_dir, const core::SessionId& session_id) {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  const auto found = shared.by_session.find({sessions_dir, std::string(session_id.as_str())});
  return found == shared.by_session.end() ? nullptr : found->second;
}

void remember_archive(const fs::path& sessions_dir, const core::SessionId& session_id,
                      std::shared_ptr<SystemPromptArchive> archive) {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  shared.by_session[{sessions_dir, std::string(session_id.as_str())}] = std::move(archive);
}

rt::Task<void> nothing_to_archive() { co_return; }

rt::Task<void> record_on_blocking_pool(fs::path sessions_dir, core::SessionId session_id,
                                       std::optional<std::string> agent_key, std::uint64_t hash, std::string prompt) {
  auto job = [sessions_dir = std::move(sessions_dir), session_id = std::move(session_id),
              agent_key = std::move(agent_key), hash, prompt = std::move(prompt)] {
    auto archive = SystemPromptArchive::for_session(history::resolve_session_dir(sessions_dir, session_id), true);
    remember_archive(sessions_dir, session_id, archive);
    archive->write(agent_key, hash, prompt);
  };
  auto handle = rt::spawn_blocking(std::move(job), "system-prompt-archive");
  auto joined = co_await handle.join();
  if (!joined)
    OW_LOG_WARN(kArchiveTarget, "system prompt archive writer failed",
                {"error", joined.error().is_panic() ? joined.error().message : std::string("task was cancelled")});
}

}  // namespace

std::uint64_t prompt_xxh64(std::string_view prompt) { return XXH64(prompt.data(), prompt.size(), 0); }

std::string format_prompt_hash(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

std::string prompt_hash(std::string_view prompt) { return format_prompt_hash(prompt_xxh64(prompt)); }

std::shared_ptr<SystemPromptArchive> SystemPromptArchive::for_session(const fs::path& session_dir, bool enabled) {
  std::shared_ptr<SystemPromptArchive> archive;
  {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    std::shared_ptr<SystemPromptArchive>& slot = shared.archives[session_dir];
    if (!slot) slot = std::make_shared<SystemPromptArchive>(session_dir);
    archive = slot;
  }
  std::lock_guard lock(archive->mutex_);
  archive->enabled_ = enabled;
  return archive;
}

void SystemPromptArchive::write(const std::optional<std::string>& agent_key, std::uint64_t hash, std::string_view prompt) {
  // Held for the whole write: numbers are unique and files never replace each other.
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  if (auto last = last_hash_.find(agent_key); last != last_hash_.end() && last->second == hash) return;

  const fs::path dir = session_dir_ / kArchiveDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    OW_LOG_WARN(kArchiveTarget, "failed to create system prompt archive directory", {"path", dir.string()},
                {"error", base::FileError{"create_dir", dir, ec.value()}.display()});
    return;
  }

  if (!next_sequence_) next_sequence_ = first_sequence(dir);
  const std::uint64_t sequence = *next_sequence_;
  next_sequence_ = sequence == kLargest ? kLargest : sequence + 1;

  const fs::path path = dir / file_name(agent_key, sequence, hash);
  if (auto written = history::write_atomic_bytes(path, prompt, 0600); !written) {
    // Not remembered: the agent's next attempt tries again, under a new number.
    OW_LOG_WARN(kArchiveTarget, "failed to persist composed system prompt", {"path", path.string()},
                {"error", written.error().display()});
    return;
  }
  last_hash_[agent_key] = hash;
}

bool SystemPromptArchive::already_archived(const std::optional<std::string>& agent_key, std::uint64_t hash) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !enabled_) return false;
  const auto last = last_hash_.find(agent_key);
  return last != last_hash_.end() && last->second == hash;
}

rt::Task<void> SystemPromptArchive::record(const fs::path& sessions_dir, const core::SessionId& session_id,
                                           std::optional<std::string> agent_key, std::uint64_t hash,
                                           std::string_view prompt) {
  if (auto known = known_archive(sessions_dir, session_id); known && known->already_archived(agent_key, hash))
    return nothing_to_archive();
  return record_on_blocking_pool(sessions_dir, session_id, std::move(agent_key), hash, std::string(prompt));
}

}  // namespace ow::daemon::system_prompt_archive
