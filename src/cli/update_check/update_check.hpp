// The check an interactive start makes for a newer release: at most once a day, before any
// daemon is spawned, it reads the signed feed, offers a newer version on the terminal, installs
// it on "y" and starts the updated program with the same arguments. Everything before the
// answer fails open: the session starts whatever went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"

namespace ow::cli::update_check {

inline constexpr std::string_view kTarget = "ostrawind_cli::update_check";
inline constexpr std::string_view kSkipVariable = "OSTRAWIND_SKIP_UPDATE_CHECK";
inline constexpr std::int64_t kCheckInterval = 86'400;       // seconds
inline constexpr std::int64_t kToleratedFuture = 604'800;    // seconds

// `update_check.json` in the data root.
struct UpdateCheckState {
  std::uint32_t schema_version = 1;
  std::string last_check;          // RFC 3339, UTC
  std::uint64_t highest_seq = 0;   // an older sequence floor, carried forward unchanged
  friend bool operator==(const UpdateCheckState&, const UpdateCheckState&) = default;
};
OW_RL_DECLARE(UpdateCheckState);

std::filesystem::path state_path(const std::filesystem::path& data_root);
// Compact JSON, written atomically at exactly 0600; the atomic writer's text on failure.
std::expected<void, std::string> save_state(const std::filesystem::path& path, const UpdateCheckState& state);
// None when the file is missing or does not parse.
std::optional<UpdateCheckState> load_state(const std::filesystem::path& path);

// Whether a record whose `last_check` reads `last_check` lets a check run `now`: an unreadable
// time, one a day or more ago, and one more than seven days ahead all do.
bool check_due(std::string_view last_check, base::Timestamp now);
// Yes only for a line whose trimmed, lower-cased text starts with "y".
bool answer_is_yes(std::string_view line);

// Returns an error only when the developer accepted an update and installing it failed; a
// successful update replaces the process and never returns. `interactive` false: no check.
std::expected<void, std::string> maybe_check_and_prompt(const std::optional<std::filesystem::path>& config_dir,
                                                        bool interactive);

}  // namespace ow::cli::update_check
