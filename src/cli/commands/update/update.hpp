// `ostrawind update`: checks the signed update feed for a newer release of this executable.
// The updater (src/updater) verifies everything it reads; this command supplies the channel,
// the lock, the HTTPS fetch functions, the version comparison and the reports.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "cli/cli_types.hpp"
#include "updater/feed.hpp"

namespace ow::cli::commands::update {

// What the build fixes: the feed, its key, this program's version and its target ID.
struct UpdateSettings {
  std::string feed_url;     // the update feed's base URL (no trailing slash)
  std::string public_key;   // minisign public key text; empty: no trusted key
  std::string version;      // this program's version
  std::string target_id;    // "linux-amd64" or "linux-arm64"
  std::string codesign_team_id;   // the signer `codesign` must report; empty: no signature test
  // This build's values (src/build_settings); the test build reads its overrides there.
  static UpdateSettings of_build();
};

inline constexpr std::uint64_t kDocumentLimit = 262'144;
inline constexpr std::uint64_t kArchiveLimit = 1'073'741'824;


// Runs the command; true when `--check` found a newer release. The error is the text that
// follows "Error: ".
std::expected<bool, std::string> run(const UpdateArgs& args, const std::optional<std::filesystem::path>& config_dir,
                                     const UpdateSettings& settings);
// The command from dispatch: the exit status (0, 1 for an update found with --check, 2 on failure).
int run_command(const UpdateArgs& args, const std::optional<std::filesystem::path>& config_dir);

// Leading "v"/"V" removed, the last word of the text, "v"/"V" removed again, then SemVer 2.0.0;
// "failed to parse current version \"{}\": {}" otherwise.
std::expected<base::SemVer, std::string> parse_version(std::string_view text);
// Whether `candidate` orders after `current` (always, with `bypass`): SemVer precedence, then
// build metadata as a final tie-break.
bool is_newer_version(const base::SemVer& current, const base::SemVer& candidate, bool bypass);

}  // namespace ow::cli::commands::update
