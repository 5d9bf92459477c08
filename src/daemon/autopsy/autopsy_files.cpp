#include "daemon/autopsy/autopsy_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/file_ops.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "daemon/history/atomic_files.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::autopsy {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kAutopsyFilesTarget = "ostrawind_daemon::autopsy";
constexpr std::string_view kPrefixes[] = {"provider_error-", "autopsy-", "invalid_tool_json-"};
constexpr std::string_view kSuffix = ".json";

std::string digest12(std::string_view text) {
  base::Blake3 hasher;
  hasher.update(text);
  return base::hex_encode(hasher.finish()).substr(0, 12);
}

std::expected<void, AutopsyWriteError> ensure_dir(const fs::path& dir) {
  auto created = base::create_directories_durably(dir, 0700);
  if (!created) return std::unexpected(AutopsyWriteError{AutopsyWriteError::Kind::io, created.error().display()});
  // An existing directory is tightened too: the files hold model output.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(AutopsyWriteError{AutopsyWriteError::Kind::io, base::FileError{"chmod", dir, errno}.display()});
  }
  return {};
}

bool is_candidate(std::string_view name) {
  if (!name.ends_with(kSuffix) || !base::is_valid_utf8(name)) return false;
  return std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The number after the last "-" (an optional "+", negatives count as 0), else the
// modification time; unreadable metadata counts as newest.
std::uint64_t age_key(const fs::path& path, std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  const std::size_t dash = stem.rfind('-');
  if (dash != std::string_view::npos) {
    std::string_view digits = stem.substr(dash + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (!digits.empty() && ec == std::errc{} && ptr == end) return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::numeric_limits<std::uint64_t>::max();
  const std::int64_t millis = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

void prune_logged(const fs::path& dir) {
  if (auto pruned = prune_old_autopsies(dir); !pruned) OW_LOG_WARN(kAutopsyFilesTarget, "autopsy pruning failed", {"err", pruned.error().message()});
}

}  // namespace

std::string AutopsyWriteError::display() const {
  switch (kind) {
    case Kind::io: return "autopsy I/O failed: " + detail;
    case Kind::atomic_write: return "autopsy atomic write failed: " + detail;
    case Kind::blocking_task: return "autopsy blocking task failed: " + detail;
  }
  return detail;
}

fs::path autopsies_dir(const fs::path& sessions_root, const core::SessionId& session_id) {
  return history::resolve_session_dir(sessions_root, session_id) / kAutopsiesDirName;
}

std::expected<fs::path, AutopsyWriteError> write_invalid_tool_json(const InvalidToolJson& input) {
  const fs::path dir = autopsies_dir(input.sessions_root, input.session_id);
  OW_TRY(ensure_dir(dir));
  std::string name = "invalid_tool_json-";
  name.append(input.session_id.as_str()).append("-").append(input.prompt_id.to_string()).append("-");
  name.append(std::to_string(base::now_utc().unix_millis())).append("-b").append(std::to_string(input.block_index));
  name.append("-").append(digest12(input.tool_name)).append("-").append(digest12(input.tool_use_id)).append(kSuffix);
  const fs::path path = dir / name;
  if (auto written = history::write_atomic_bytes(path, input.raw_input, 0600); !written)
    return std::unexpected(AutopsyWriteError{AutopsyWriteError::Kind::io, written.error().display()});
  OW_LOG_WARN(kAutopsyFilesTarget, "invalid tool JSON diagnostic written", {"path", path.string()},
              {"session_id", input.session_id.as_str()}, {"prompt_id", input.prompt_id.to_string()},
              {"block_index", input.block_index}, {"tool_name", input.tool_name},
              {"invalid_json_bytes", input.raw_input.size()});
  prune_logged(dir);
  return path;
}

rt::Task<std::expected<fs::path, AutopsyWriteError>> write_invalid_tool_json_blocking(InvalidToolJson input) {
  auto job = [input = std::move(input)] { return write_invalid_tool_json(input); };
  auto joined = co_await rt::spawn_blocking(std::move(job)).join();
  if (!joined) {
    std::string text = joined.error().is_cancelled() ? std::string("cancelled") : joined.error().message;
    co_return std::unexpected(AutopsyWriteError{AutopsyWriteError::Kind::blocking_task, std::move(text)});
  }
  co_return std::move(*joined);
}

std::expected<void, std::error_code> prune_old_autopsies(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_candidate(name)) continue;
    candidates.emplace_back(age_key(it->path(), name), std::move(name));
  }
  if (ec) return std::unexpected(ec);
  if (candidates.size() <= kKeptAutopsies) return {};
  std::ranges::sort(candidates);
  const std::size_t excess = candidates.size() - kKeptAutopsies;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ignored;
    fs::remove(dir / candidates[i].second, ignored);
  }
  return {};
}

}  // namespace ow::daemon::autopsy
