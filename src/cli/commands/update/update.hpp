// `ostrawind update`: checks the signed update feed for a newer release of this executable.
// The updater (src/updater) verifies everything it reads; this command supplies the channel,
// the lock, the HTTPS fetch functions, the version comparison and the reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "cli/cli_types.hpp"
#include "updater/download.hpp"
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

// The feed's HTTPS client on a current-thread runtime of its own. Each GET follows at most five
// redirects itself, so that the URL finally answered is known; a document announced above
// kDocumentLimit fails before its body is read. The fetch functions must not outlive it.
class UpdateNetwork {
 public:
  static std::expected<UpdateNetwork, std::string> open(std::string_view runtime_name,
                                                        std::chrono::milliseconds total_timeout);
  UpdateNetwork(UpdateNetwork&&) noexcept;
  UpdateNetwork& operator=(UpdateNetwork&&) noexcept;
  ~UpdateNetwork();
  // `overflow_is_network`: a body that grows past the limit is a network error rather than
  // "too large".
  updater::FetchFn document_fetch(std::chrono::milliseconds timeout, bool overflow_is_network) const;
  updater::ArchiveFetchFn archive_fetch() const;

 private:
  struct Impl;
  explicit UpdateNetwork(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};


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
