#include "daemon/compaction/orchestrator/carried_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "compaction_core/policy.hpp"
#include "core/message/text_util.hpp"

namespace ow::daemon::compaction {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kCarriedTarget = "ostrawind_daemon::compaction::orchestrator";

using base::errno_text;

std::expected<std::string, std::string> read_file_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<fs::path, std::string> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return out;
}

}  // namespace

std::expected<CarriedFiles, std::string> gather_carried_files(const CarriedFilesInputs& inputs) {
  CarriedFiles out;
  if (inputs.plan_path) {
    const fs::path& recorded = *inputs.plan_path;
    const fs::path plan = recorded.is_absolute() ? recorded : inputs.project_dir / recorded;
    std::expected<std::string, std::string> text = read_file_text(plan);
    if (!text) return std::unexpected("failed to read active plan file " + recorded.string() + ": " + text.error());
    if (core::is_blank(*text))
      return std::unexpected("active plan file " + recorded.string() + " is empty; compaction cannot carry the plan");
    std::expected<fs::path, std::string> resolved = canonical_path(plan);
    if (!resolved)
      return std::unexpected("failed to canonicalize active plan file " + recorded.string() + ": " + resolved.error());
    out.plan = ActivePlan{recorded, std::move(*text), std::move(*resolved)};
  }

  if (std::expected<fs::path, std::string> root = canonical_path(inputs.project_dir)) {
    out.project_root = std::move(*root);
  } else {
    OW_LOG_WARN(kCarriedTarget, "compaction: project root could not be canonicalized",
                {"path", inputs.project_dir.string()}, {"err", root.error()});
  }
  if (inputs.goal_path) {
    if (std::expected<fs::path, std::string> goal = canonical_path(*inputs.goal_path)) {
      out.goal_path = std::move(*goal);
    } else {
      OW_LOG_WARN(kCarriedTarget, "compaction: session goal path could not be canonicalized",
                  {"path", inputs.goal_path->string()}, {"err", goal.error()});
    }
  }

  const std::optional<fs::path> plan_canonical = out.plan ? std::optional<fs::path>(out.plan->canonical) : std::nullopt;
  for (const auto& [flagged, mode] : inputs.flags) {
    if (mode == core::FlagMode::referenced) {
      out.referenced.emplace_back(flagged);
      continue;
    }
    const fs::path written(flagged);
    const fs::path joined = written.is_absolute() ? written : inputs.project_dir / written;
    std::expected<fs::path, std::string> resolved = canonical_path(joined);
    if (resolved && plan_canonical && *resolved == *plan_canonical) continue;
    const bool allowed = resolved && compaction_core::flagged_included_path_allowed(*resolved, out.project_root,
                                                                                    plan_canonical, out.goal_path);
    if (!allowed) {
      OW_LOG_WARN(kCarriedTarget, "compaction: skipping flagged file outside project root", {"path", joined.string()});
      continue;
    }
    std::expected<std::string, std::string> text = read_file_text(joined);
    if (!text) {
      OW_LOG_WARN(kCarriedTarget, "compaction: could not read flagged file; skipping", {"path", joined.string()},
                  {"err", text.error()});
      continue;
    }
    const std::uint64_t size = text->size();
    out.included.push_back(core::IncludedFileEntry{written, std::move(*text), size});
  }
  return out;
}

}  // namespace ow::daemon::compaction
