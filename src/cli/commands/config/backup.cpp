// The file operations of configuration saves: backups with pruning, the atomic write and the
// private mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "cli/commands/config/config.hpp"

namespace ow::cli::commands::config_command {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupTarget = "ostrawind_cli::commands::config::backup";
constexpr std::size_t kKeptBackups = 10;

std::string backup_os_text(int error_number) {
  base::FileError e;
  e.error_number = error_number;
  return e.os_message();
}

bool is_backup_stamp(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i == 8) continue;
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string backup_file_name_of(const fs::path& path) {
  std::string name = path.filename().string();
  return name.empty() ? std::string("config") : name;
}

}  // namespace

bool config_content_differs(const std::optional<std::string>& old_content, std::string_view new_content) {
  return old_content && *old_content != new_content;
}

std::string backup_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

std::optional<BackupName> parse_backup_name(std::string_view file_name, std::string_view entry) {
  if (!entry.starts_with(file_name) || entry.size() <= file_name.size() || entry[file_name.size()] != '.') return std::nullopt;
  entry.remove_prefix(file_name.size() + 1);
  if (!entry.ends_with(".bak")) return std::nullopt;
  entry.remove_suffix(4);
  if (entry.size() < 16 || !is_backup_stamp(entry.substr(0, 16))) return std::nullopt;
  BackupName name{std::string(entry.substr(0, 16)), 1};
  entry.remove_prefix(16);
  if (entry.empty()) return name;
  if (entry.front() != '.') return std::nullopt;
  entry.remove_prefix(1);
  if (entry.empty() || entry.front() == '0') return std::nullopt;
  if (!std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
  if (error != std::errc() || end != entry.data() + entry.size() || n < 2) return std::nullopt;
  name.sequence = n;
  return name;
}

std::vector<std::string> backups_to_prune(std::string_view file_name, const std::vector<std::string>& entry_names) {
  std::vector<std::pair<BackupName, std::string>> candidates;
  for (const std::string& entry : entry_names)
    if (auto parsed = parse_backup_name(file_name, entry)) candidates.emplace_back(std::move(*parsed), entry);
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.first.stamp != b.first.stamp) return a.first.stamp > b.first.stamp;
    return a.first.sequence > b.first.sequence;
  });
  std::vector<std::string> doomed;
  for (std::size_t i = kKeptBackups; i < candidates.size(); ++i) doomed.push_back(std::move(candidates[i].second));
  return doomed;
}

std::expected<std::optional<fs::path>, std::string> archive_config_file(const fs::path& path,
                                                                       std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<fs::path>{};
  if (ec) return std::unexpected("failed to inspect config file " + path.string() + " before archive: " + backup_os_text(ec.value()));
  if (status.type() != fs::file_type::regular)
    return std::unexpected("config path " + path.string() + " exists but is not a file");

  const std::string name = backup_file_name_of(path);
  const std::string base = name + "." + backup_stamp(now);
  fs::path backup = path.parent_path() / (base + ".bak");
  for (std::uint32_t n = 2; fs::exists(backup, ec); ++n) backup = path.parent_path() / (base + "." + std::to_string(n) + ".bak");
  fs::copy_file(path, backup, fs::copy_options::none, ec);
  if (ec)
    return std::unexpected("failed to archive config file " + path.string() + " to " + backup.string() + ": " +
                           backup_os_text(ec.value()));
  OW_TRY(set_private_config_permissions(backup));

  const fs::path dir = path.parent_path();
  if (dir.empty() || path.filename().empty()) return std::optional<fs::path>(backup);
  std::vector<std::string> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    OW_LOG_WARN(kBackupTarget, "failed to read config directory for backup pruning", {"dir", dir.string()},
                {"error", backup_os_text(ec.value())});
    return std::optional<fs::path>(backup);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (it->is_regular_file(kind)) entries.push_back(it->path().filename().string());
  }
  for (const std::string& doomed : backups_to_prune(name, entries)) {
    std::error_code rm;
    fs::remove(dir / doomed, rm);
    if (rm)
      OW_LOG_WARN(kBackupTarget, "failed to remove old config backup", {"path", (dir / doomed).string()},
                  {"error", backup_os_text(rm.value())});
  }
  return std::optional<fs::path>(backup);
}

std::expected<void, std::string> set_private_config_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected("failed to set private config permissions on " + path.string() + ": " + backup_os_text(errno));
  return {};
}

std::expected<void, std::string> sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(backup_os_text(errno));
  auto flushed = base::full_flush(fd, path);
  ::close(fd);
  if (!flushed) return std::unexpected(flushed.error().os_message());
  return {};
}

std::expected<void, std::string> write_config_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("failed to create config directory " + parent.string() + ": " + backup_os_text(ec.value()));
  // The private sibling, its rename and the directory flush are the base library's.
  if (auto written = base::write_file_atomic_exact_mode(path, bytes, 0600); !written)
    return std::unexpected(written.error().display());
  return set_private_config_permissions(path);
}

}  // namespace ow::cli::commands::config_command
