#include "daemon/facet_registry/plan_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/tools/edit_anchor_diagnostics.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::facet_registry {
namespace {

namespace fs = std::filesystem;
using core::EditPlanError;
using core::ToolError;

constexpr std::string_view kPlanLogTarget = "ostrawind_daemon::facet_registry";
constexpr std::uint32_t kMaxPlanNumber = 4294967295u;
constexpr int kTempAttempts = 8;

PlanFileError plan_step_failure(int code, std::string_view step) {
  return PlanFileError{code, fmt::format("{}: {}", step, base::errno_text(code))};
}

bool blank_plan_text(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

std::string plan_path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::expected<void, PlanFileError> write_plan_bytes(base::FileSystem& sys, int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = sys.write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(plan_step_failure(errno, "write"));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_plan_directory(base::FileSystem& sys, const fs::path& dir) {
  const int fd = sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sys.fsync(fd);
  (void)sys.close(fd);
}

// What a listing of the plan directory found, after sweeping orphaned temporaries.
struct PlanDirScan {
  std::optional<std::uint32_t> highest;
};

std::expected<PlanDirScan, ToolError> scan_plan_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    OW_LOG_WARN(kPlanLogTarget, "write_plan_entry create_dir_all failed", {"path", plan_path_text(dir)}, {"err", ec.message()});
    return std::unexpected(ToolError{ToolError::EditFailed{}});
  }
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    const int code = errno;
    OW_LOG_WARN(kPlanLogTarget, "write_plan_entry read_dir failed", {"path", plan_path_text(dir)}, {"err", base::errno_text(code)});
    return std::unexpected(ToolError{ToolError::EditFailed{}});
  }
  PlanDirScan scan;
  std::vector<std::string> orphans;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) {
        const int code = errno;
        ::closedir(listing);
        OW_LOG_WARN(kPlanLogTarget, "write_plan_entry directory scan failed mid-iteration", {"path", plan_path_text(dir)},
                    {"err", base::errno_text(code)});
        return std::unexpected(ToolError{ToolError::EditFailed{}});
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !base::is_valid_utf8(name)) continue;
    if (is_orphan_plan_temp_name(name)) {
      orphans.emplace_back(name);
    } else if (is_plan_file_name(name)) {
      if (auto n = plan_file_number(name)) scan.highest = std::max(scan.highest.value_or(0), *n);
    }
  }
  ::closedir(listing);
  for (const std::string& name : orphans) {
    if (base::file_system().unlink((dir / name).c_str()) != 0) {
      const int code = errno;
      OW_LOG_DEBUG(kPlanLogTarget, "write_plan_entry orphan temp sweep failed", {"name", name}, {"err", base::errno_text(code)});
    }
  }
  return scan;
}

std::expected<std::string, std::string> read_plan_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::errno_text(errno));
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(base::errno_text(code));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Byte offsets of the non-overlapping occurrences of `needle`, the first `keep` of them, and
// their count. An empty needle matches at every character boundary.
struct PlanOccurrences {
  std::uint64_t count = 0;
  std::vector<std::size_t> first;
};

PlanOccurrences find_plan_occurrences(std::string_view text, std::string_view needle, std::size_t keep) {
  PlanOccurrences out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) break;
    ++out.count;
    if (out.first.size() < keep) out.first.push_back(at);
    if (!needle.empty()) {
      pos = at + needle.size();
      continue;
    }
    if (at == text.size()) break;
    std::size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    pos = next;
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> plan_file_number(std::string_view name) {
  if (name == "plan.md") return 1;
  if (!name.ends_with(".md")) return std::nullopt;
  name.remove_suffix(3);
  if (!name.starts_with("plan-")) return std::nullopt;
  name.remove_prefix(5);
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return value;
}

bool is_plan_file_name(std::string_view name) {
  return name == "plan.md" || (name.starts_with("plan-") && name.ends_with(".md") && name.size() >= 8);
}

std::string plan_file_name(std::uint32_t number) { return fmt::format("plan-{:03}.md", number); }

bool is_orphan_plan_temp_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  const std::size_t tmp = name.find(".tmp-");
  return tmp != std::string_view::npos && plan_file_number(name.substr(0, tmp)).has_value();
}

std::expected<void, PlanFileError> write_plan_file_atomic_blocking(const fs::path& path, std::string_view contents,
                                                                   PlanFileMode mode) {
  base::FileSystem& sys = base::file_system();
  const fs::path dir = path.has_parent_path() && !path.parent_path().empty() ? path.parent_path() : fs::path(".");
  const std::string base_name = path.has_filename() ? base::utf8_lossy(path.filename().native()) : "plan";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const long pid = static_cast<long>(::getpid());
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.tmp-{}-{}-{}", base_name, pid, nanos, attempt);
    fd = sys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(plan_step_failure(errno, "create temporary"));
  }
  if (fd < 0) return std::unexpected(PlanFileError{EEXIST, "write_plan_file_atomic: temp-name collisions exhausted"});
  auto fail = [&](PlanFileError error) -> std::expected<void, PlanFileError> {
    (void)sys.unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_plan_bytes(sys, fd, contents); !written) {
    (void)sys.close(fd);
    return fail(std::move(written.error()));
  }
  if (sys.fsync(fd) != 0) {
    const int code = errno;
    (void)sys.close(fd);
    return fail(plan_step_failure(code, "fsync"));
  }
  if (sys.close(fd) != 0) return fail(plan_step_failure(errno, "close"));
  if (mode == PlanFileMode::replace) {
    if (sys.rename(temp.c_str(), path.c_str()) != 0) return fail(plan_step_failure(errno, "rename"));
  } else {
    if (sys.link(temp.c_str(), path.c_str()) != 0) {
      PlanFileError error = plan_step_failure(errno, "link");
      error.target_exists = error.code == EEXIST;
      return fail(std::move(error));
    }
    (void)sys.unlink(temp.c_str());
  }
  sync_plan_directory(sys, dir);
  return {};
}

rt::Task<std::expected<void, PlanFileError>> write_plan_file_atomic(fs::path path, std::string contents,
                                                                    PlanFileMode mode) {
  auto handle = rt::spawn_blocking(
      [path = std::move(path), contents = std::move(contents), mode] {
        return write_plan_file_atomic_blocking(path, contents, mode);
      },
      "plan-file-write");
  auto joined = co_await handle.join();
  if (joined) co_return std::move(*joined);
  co_return std::unexpected(PlanFileError{EIO, "background task failed"});
}

fs::path PlanWriterImpl::plan_directory() const {
  if (parts_.plan_dir) return *parts_.plan_dir;
  return history::session_dir(parts_.sessions_root, parts_.session_id);
}

std::optional<fs::path> PlanWriterImpl::current_plan_path() const {
  const core::PlanEpoch epoch = parts_.epoch->get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty()) return std::nullopt;
  return fs::path(epoch.path);
}

rt::Task<std::expected<fs::path, ToolError>> PlanWriterImpl::write_plan_entry(std::string plan) {
  if (blank_plan_text(plan)) co_return std::unexpected(ToolError{ToolError::InvalidInput{}});
  // Held from the listing to the new epoch: two writes never pick the same number.
  auto serialised = co_await parts_.write_lock.lock();
  const fs::path dir = plan_directory();
  auto scan_job = rt::spawn_blocking([dir] { return scan_plan_directory(dir); }, "plan-dir-scan");
  auto scanned = co_await scan_job.join();
  if (!scanned) {
    OW_LOG_WARN(kPlanLogTarget, "write_plan_entry read_dir failed", {"path", plan_path_text(dir)}, {"err", "background task failed"});
    co_return std::unexpected(ToolError{ToolError::EditFailed{}});
  }
  if (!*scanned) co_return std::unexpected(std::move(scanned->error()));
  std::optional<std::uint32_t> highest = (*scanned)->highest;
  const core::PlanEpoch epoch = parts_.epoch->get();
  if (epoch.phase != core::PlanEpoch::Phase::none && !epoch.path.empty()) {
    const std::string name = base::utf8_lossy(fs::path(epoch.path).filename().native());
    if (auto n = plan_file_number(name)) highest = std::max(highest.value_or(0), *n);
  }
  fs::path target;
  for (;;) {
    if (highest == kMaxPlanNumber) {
      OW_LOG_WARN(kPlanLogTarget, "write_plan_entry aborted: plan-file numbering exhausted (u32::MAX)",
                  {"session_dir", plan_path_text(dir)});
      co_return std::unexpected(ToolError{ToolError::Unavailable{std::string(kPlanNumberingExhausted)}});
    }
    const std::uint32_t number = highest ? *highest + 1 : 1;
    target = dir / plan_file_name(number);
    auto written = co_await write_plan_file_atomic(target, plan, PlanFileMode::create);
    if (written) break;
    // Another writer outside this session's lock took the name: the next number.
    if (written.error().target_exists) {
      highest = number;
      continue;
    }
    OW_LOG_WARN(kPlanLogTarget, "write_plan_entry failed", {"path", plan_path_text(target)}, {"err", written.error().message});
    co_return std::unexpected(ToolError{ToolError::EditFailed{}});
  }
  parts_.epoch->with([&](core::PlanEpoch& current) {
    current = core::PlanEpoch{core::PlanEpoch::Phase::draft, plan_path_text(target), {}};
    if (!parts_.allowed_paths) return;
    if (auto granted = allowed_paths::grant_file(parts_.allowed_paths, target); !granted) {
      OW_LOG_WARN(kPlanLogTarget, "write_plan_entry could not pre-grant active plan file path",
                  {"err", granted.error().display()}, {"path", plan_path_text(target)});
    }
  });
  co_return target;
}

rt::Task<std::expected<fs::path, EditPlanError>> PlanWriterImpl::edit_plan_entry(std::string old_text,
                                                                                 std::string new_text) {
  // Held from the read to the write back: two edits never lose one another's change.
  auto serialised = co_await parts_.write_lock.lock();
  const core::PlanEpoch epoch = parts_.epoch->get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty())
    co_return std::unexpected(EditPlanError{EditPlanError::NoActivePlan{}});
  if (epoch.phase == core::PlanEpoch::Phase::sealed)
    co_return std::unexpected(EditPlanError{EditPlanError::PlanSealed{}});
  const fs::path path = epoch.path;
  auto handle = rt::spawn_blocking([path] { return read_plan_text(path); }, "plan-file-read");
  auto joined = co_await handle.join();
  std::expected<std::string, std::string> text =
      joined ? std::move(*joined) : std::expected<std::string, std::string>(std::unexpect, "background task failed");
  if (!text) {
    OW_LOG_WARN(kPlanLogTarget, "edit_plan_entry read failed", {"path", plan_path_text(path)}, {"err", text.error()});
    co_return std::unexpected(EditPlanError{EditPlanError::ReadFailed{}});
  }
  const PlanOccurrences found = find_plan_occurrences(*text, old_text, 8);
  if (found.count == 0) {
    co_return std::unexpected(
        EditPlanError{EditPlanError::OldStringNotFound{tools::plan_anchor_diagnostics(old_text, *text)}});
  }
  if (found.count > 1) {
    co_return std::unexpected(EditPlanError{EditPlanError::OldStringAmbiguous{
        found.count, tools::matching_lines_hint(found.first, static_cast<std::size_t>(found.count), *text)}});
  }
  std::string edited = *text;
  edited.replace(found.first.front(), old_text.size(), new_text);
  if (blank_plan_text(edited)) co_return std::unexpected(EditPlanError{EditPlanError::BlankResult{}});
  auto written = co_await write_plan_file_atomic(path, std::move(edited), PlanFileMode::replace);
  if (!written) {
    OW_LOG_WARN(kPlanLogTarget, "edit_plan_entry write failed", {"path", plan_path_text(path)}, {"err", written.error().message});
    co_return std::unexpected(EditPlanError{EditPlanError::WriteFailed{}});
  }
  co_return path;
}

}  // namespace ow::daemon::facet_registry
