#include "daemon/history/usage_sibling.hpp"

#include <sys/stat.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/staged_replacement.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"

namespace ow::daemon::history {

namespace {
constexpr std::string_view kUsageSiblingTarget = "ostrawind_daemon::history";
}

Result<void> write_usage_sibling(const std::filesystem::path& session_dir, std::uint64_t message_count,
                                 const usage::UsageSnapshot& usage,
                                 std::span<const usage::TurnUsageRecordV1> turn_history) {
  const std::filesystem::path target = usage_sibling_path(session_dir);
  const UsageSibling sibling{message_count, usage, {turn_history.begin(), turn_history.end()}};
  auto text = rl::try_to_json(sibling);
  if (!text) return std::unexpected(HistoryError(HistoryError::Serialize{text.error().what()}));
  // A cache, replaced atomically without syncs of its own (base/staged_replacement.hpp).
  if (auto r = base::StagedReplacement::replace(target, *text, 0600); !r)
    return std::unexpected(HistoryError::io(target, r.error()));
  return {};
}

rt::Task<Result<void>> write_usage_sibling_blocking(std::filesystem::path session_dir, std::uint64_t message_count,
                                                    usage::UsageSnapshot usage,
                                                    std::vector<usage::TurnUsageRecordV1> turn_history) {
  const std::filesystem::path log = log_path(session_dir);
  return run_leased_blocking(log, [=, turn_history = std::move(turn_history)]() -> Result<void> {
    if (auto r = ensure_session_dir(session_dir); !r) return r;
    return write_usage_sibling(session_dir, message_count, usage, turn_history);
  });
}

std::optional<UsageSiblingOwned> load_usage_sibling_with_history(const std::filesystem::path& session_dir,
                                                                  std::uint64_t loaded_messages) {
  const std::filesystem::path source = usage_sibling_path(session_dir);
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto bytes = base::read_file_nofollow(source);
  if (!bytes) {
    OW_LOG_WARN(kUsageSiblingTarget, "failed to read log.jsonl.usage", {"path", source.string()}, {"err", bytes.error().os_message()});
    return std::nullopt;
  }
  auto sibling = rl::try_from_json<UsageSiblingOwned>(*bytes);
  if (!sibling) {
    OW_LOG_WARN(kUsageSiblingTarget, "failed to parse log.jsonl.usage", {"path", source.string()}, {"err", sibling.error().display()});
    return std::nullopt;
  }
  if (sibling->message_count == loaded_messages) {
    if (loaded_messages == 0 || sibling->usage.has_input_occupancy_signal()) return std::move(*sibling);
    OW_LOG_WARN(kUsageSiblingTarget, "log.jsonl.usage has no input occupancy; discarding cached usage", {"path", source.string()});
    return std::nullopt;
  }
  const bool shrunk = sibling->message_count > loaded_messages;
  const std::uint64_t stale_by = shrunk ? sibling->message_count - loaded_messages : loaded_messages - sibling->message_count;
  OW_LOG_INFO(kUsageSiblingTarget, "log.jsonl.usage message_count mismatch; discarding cached usage", {"path", source.string()},
              {"cached", sibling->message_count}, {"actual", loaded_messages}, {"stale_by", stale_by},
              {"direction", shrunk ? "shrunk" : "grew"},
              {"hint", shrunk ? "history shrank after the usage sibling write (rewind or truncation invalidated the "
                                "usage baseline); cached seed discarded and estimation re-seeded"
                              : "history grew after the usage sibling write (startup dangling-tool repair or a late "
                                "shutdown-phase append); cached seed discarded and estimation re-seeded"});
  return std::nullopt;
}

}  // namespace ow::daemon::history
