// A project's plugin approvals: one record per plugin of what the developer approved (the
// package digest, the granted capabilities, the lifecycle preference, the provenance and when).
// approvals.json is {"version": 1, "approvals": {name: record}}; the loader refuses anything
// else, and one bad record makes the whole file unusable. The writer pretty-prints with two
// spaces and replaces the file atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.hpp"
#include "base/timestamp.hpp"
#include "core/catalog/plugin.hpp"
#include "extensions/plugin_sections.hpp"
#include "extensions/plugin_verification.hpp"

namespace ow::extensions {

struct PluginLifecycleSnapshotV1 {
  bool persist_across_clear = false;
  friend bool operator==(const PluginLifecycleSnapshotV1&, const PluginLifecycleSnapshotV1&) = default;
};

// Sorted in capability order, each once.
std::vector<PluginCapabilityV1> sorted_capabilities(std::vector<PluginCapabilityV1> capabilities);

struct PluginApprovalCandidateV1 {
  core::PluginNameV1 plugin_name;
  core::PluginPackageDigestV1 package_digest;
  std::vector<PluginCapabilityV1> approved_capabilities;
  PluginLifecycleSnapshotV1 lifecycle;
  PluginProvenanceSnapshotV1 provenance;

  static PluginApprovalCandidateV1 make(core::PluginNameV1 name, core::PluginPackageDigestV1 digest,
                                        const PluginDeclarationsV1& declarations, PluginProvenanceSnapshotV1 provenance);
  static PluginApprovalCandidateV1 from_outcome(core::PluginNameV1 name, core::PluginPackageDigestV1 digest,
                                                const PluginDeclarationsV1& declarations,
                                                const PluginVerificationOutcomeV1& outcome);
  friend bool operator==(const PluginApprovalCandidateV1&, const PluginApprovalCandidateV1&) = default;
};

struct PluginApprovalRecordV1 {
  core::PluginNameV1 plugin_name;
  core::PluginPackageDigestV1 package_digest;
  std::vector<PluginCapabilityV1> approved_capabilities;
  PluginLifecycleSnapshotV1 lifecycle;
  PluginProvenanceSnapshotV1 provenance;
  base::Timestamp approved_at;

  static PluginApprovalRecordV1 from_candidate(PluginApprovalCandidateV1 candidate, base::Timestamp approved_at);
  friend bool operator==(const PluginApprovalRecordV1&, const PluginApprovalRecordV1&) = default;
};

class PluginApprovalFileV1 {
 public:
  const PluginApprovalRecordV1* get(const core::PluginNameV1& name) const;
  // Stored under its own name; the record it replaced, if any.
  std::optional<PluginApprovalRecordV1> insert(PluginApprovalRecordV1 record);
  const std::map<std::string, PluginApprovalRecordV1>& approvals() const { return approvals_; }
  friend bool operator==(const PluginApprovalFileV1&, const PluginApprovalFileV1&) = default;

 private:
  std::map<std::string, PluginApprovalRecordV1> approvals_;   // byte order of names
};

struct PluginApprovalLoadErrorV1 {
  enum class Kind : std::uint8_t { Read, UnsupportedVersion, Malformed, DuplicateRecord, InvalidKey, KeyMismatch,
                                   InvalidRecord };
  Kind kind = Kind::Malformed;
  std::string text;                          // the OS error, reader message or reason
  std::string key;                           // display key, unquoted
  std::string record_name;                   // KeyMismatch
  std::optional<std::uint64_t> found_version;  // UnsupportedVersion
  std::string display() const;
};

struct PluginApprovalSaveErrorV1 {
  enum class Kind : std::uint8_t { Serialize, Write };
  Kind kind = Kind::Write;
  std::string text;
  std::string display() const;
};

// A missing file loads as an empty one.
std::expected<PluginApprovalFileV1, PluginApprovalLoadErrorV1> load_plugin_approvals_v1(const std::filesystem::path& path);
std::expected<void, PluginApprovalSaveErrorV1> save_plugin_approvals_v1(const std::filesystem::path& path,
                                                                       const PluginApprovalFileV1& file);
// The file's text as the saver writes it.
std::string render_plugin_approvals_v1(const PluginApprovalFileV1& file);

enum class ApprovalStatus : std::uint8_t {
  NoRecord, InvalidOrLegacy, DigestChanged, IdentityChanged, CapabilitiesChanged, LifecycleChanged, ProvenanceChanged,
  Approved
};
// "no approval record", ..., "approved".
std::string_view approval_status_text(ApprovalStatus status);

struct ApprovalLookup {
  enum class Kind : std::uint8_t { Missing, Unreadable, Found };
  Kind kind = Kind::Missing;
  const PluginApprovalRecordV1* record = nullptr;
};

ApprovalStatus approval_status(const ApprovalLookup& lookup, const PluginApprovalCandidateV1& candidate);

}  // namespace ow::extensions
