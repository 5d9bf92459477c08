// The lifecycle's work on packages and on the approvals file. Each job owns its inputs, runs
// synchronously on the blocking pool and returns one value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/global_blocks.hpp"
#include "extensions/plugin_approval.hpp"
#include "extensions/plugin_manifest.hpp"
#include "extensions/plugin_package.hpp"
#include "extensions/plugin_sections.hpp"
#include "extensions/plugin_verification.hpp"

namespace ow::daemon::plugin_lifecycle {

struct PreparedPluginCandidate {
  extensions::PluginPackageV1 package;
  std::optional<boost::json::object> configuration;
  std::vector<extensions::PluginCapabilityV1> declared_capabilities;   // sorted, each once
  extensions::PluginManifestV1 manifest;
  extensions::PluginDeclarationsV1 declarations;
  extensions::PluginVerificationOutcomeV1 verification;
};

struct PluginCandidateRejection {
  enum class Kind : std::uint8_t { package, verification };
  Kind kind = Kind::package;
  std::string message;
};

struct CandidatePreparationInput {
  std::string package_bytes;
  core::PluginNameV1 discovered_name;
  config::PluginTrustConfig trust;
  std::optional<boost::json::value> configured_value;
  std::shared_ptr<const extensions::PluginTrustRootV1> trust_root;
};

// Parse, manifest, name check, declarations, verification, configuration, in that order.
std::expected<PreparedPluginCandidate, PluginCandidateRejection> parse_verify_scan(CandidatePreparationInput input);

// Whole file; the reader enforces its limits. The OS error text on failure.
std::expected<std::string, std::string> read_package(const std::filesystem::path& path);

// None when the shared lock cannot be taken. A file that does not load counts as unreadable.
// `approved_digest`, when given, receives the digest of the plugin's record when there is one.
std::optional<extensions::ApprovalStatus> approval_check(
    const std::filesystem::path& approvals_path, const core::PluginNameV1& name,
    const extensions::PluginApprovalCandidateV1& candidate,
    std::optional<core::PluginPackageDigestV1>* approved_digest = nullptr);

// Under the exclusive lock: re-load (never overwriting a file that does not load), keep an
// identical approval as it is, else insert and save. Whether the file was written.
std::expected<bool, std::string> approval_save(const std::filesystem::path& approvals_path,
                                               const core::PluginNameV1& name,
                                               const extensions::PluginApprovalCandidateV1& candidate,
                                               extensions::PluginApprovalRecordV1 record);

}  // namespace ow::daemon::plugin_lifecycle
