#include "extensions/plugin_approval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/random.hpp"
#include "base/record/json_tree.hpp"
#include "base/utf8.hpp"
#include "extensions/plugin_package.hpp"

namespace ow::extensions {
namespace {

using ApprovalLoadKind = PluginApprovalLoadErrorV1::Kind;

std::string approval_os_text(int error_number) { return base::FileError{"", {}, error_number, 0, ""}.os_message(); }

std::unexpected<PluginApprovalLoadErrorV1> load_fail(ApprovalLoadKind kind, std::string text, std::string key = {},
                                                     std::string record_name = {}) {
  return std::unexpected(PluginApprovalLoadErrorV1{kind, std::move(text), std::move(key), std::move(record_name), {}});
}

// The first 64 characters, with "…" after a longer name.
std::string display_key(std::string_view name) {
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < name.size() && chars < 64) {
    at += std::max<std::size_t>(1, base::decode_utf8_at(name, at).second);
    ++chars;
  }
  if (at >= name.size()) return std::string(name);
  return std::string(name.substr(0, at)) + "\u2026";
}

std::optional<PluginCapabilityV1> capability_from_name(std::string_view text) {
  for (std::size_t i = 0; i < 8; ++i) {
    const auto c = static_cast<PluginCapabilityV1>(i);
    if (capability_name(c) == text) return c;
  }
  return std::nullopt;
}

std::string_view kind_name(rl::NodeKind kind) {
  switch (kind) {
    case rl::NodeKind::null: return "null";
    case rl::NodeKind::boolean: return "a boolean";
    case rl::NodeKind::u64:
    case rl::NodeKind::i64:
    case rl::NodeKind::f64: return "a number";
    case rl::NodeKind::string: return "a string";
    case rl::NodeKind::array: return "an array";
    case rl::NodeKind::object: return "an object";
  }
  return "a value";
}

std::string expected_text(std::string_view field, std::string_view want, rl::NodeKind got) {
  return fmt::format("field `{}` must be {}, found {}", field, want, kind_name(got));
}

// A record as the file holds it; the reason on failure.
std::expected<PluginApprovalRecordV1, std::string> read_record(rl::JsonNode node) {
  if (node.kind() != rl::NodeKind::object) return std::unexpected("a record must be an object, found " + std::string(kind_name(node.kind())));
  static constexpr std::array<std::string_view, 6> kFields{"plugin_name", "package_digest", "approved_capabilities",
                                                          "lifecycle", "provenance", "approved_at"};
  std::array<std::optional<rl::JsonNode>, 6> values;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string_view key = node.key(i);
    const auto* found = std::find(kFields.begin(), kFields.end(), key);
    if (found == kFields.end()) return std::unexpected("unknown field `" + base::utf8_lossy(key) + "`");
    auto& slot = values[static_cast<std::size_t>(found - kFields.begin())];
    if (slot) return std::unexpected("duplicate field `" + std::string(key) + "`");
    slot = node.value(i);
  }
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!values[i]) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");

  PluginApprovalRecordV1 record;
  const rl::JsonNode name = *values[0];
  if (name.kind() != rl::NodeKind::string) return std::unexpected(expected_text("plugin_name", "a string", name.kind()));
  auto plugin = core::PluginNameV1::make(name.as_string());
  if (!plugin) return std::unexpected(plugin.error().display());
  record.plugin_name = std::move(*plugin);

  const rl::JsonNode digest = *values[1];
  if (digest.kind() != rl::NodeKind::string) return std::unexpected(expected_text("package_digest", "a string", digest.kind()));
  const std::string_view hex = digest.as_string();
  const bool lower_hex = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  auto parsed = lower_hex ? core::PluginPackageDigestV1::from_hex(hex) : std::unexpected(core::PluginPackageDigestError{});
  if (!parsed) return std::unexpected(std::string("package_digest must be 64 lower-case hexadecimal characters"));
  record.package_digest = *parsed;

  const rl::JsonNode caps = *values[2];
  if (caps.kind() != rl::NodeKind::array)
    return std::unexpected(expected_text("approved_capabilities", "an array", caps.kind()));
  for (std::size_t i = 0; i < caps.size(); ++i) {
    const rl::JsonNode element = caps.element(i);
    if (element.kind() != rl::NodeKind::string)
      return std::unexpected(expected_text("approved_capabilities", "an array of strings", element.kind()));
    auto capability = capability_from_name(element.as_string());
    if (!capability) return std::unexpected("unknown capability `" + base::utf8_lossy(element.as_string()) + "`");
    record.approved_capabilities.push_back(*capability);
  }

  const rl::JsonNode lifecycle = *values[3];
  if (lifecycle.kind() != rl::NodeKind::object) return std::unexpected(expected_text("lifecycle", "an object", lifecycle.kind()));
  if (lifecycle.size() != 1 || lifecycle.key(0) != "persist_across_clear")
    return std::unexpected(std::string("lifecycle must hold exactly the member `persist_across_clear`"));
  if (lifecycle.value(0).kind() != rl::NodeKind::boolean)
    return std::unexpected(expected_text("persist_across_clear", "a boolean", lifecycle.value(0).kind()));
  record.lifecycle.persist_across_clear = lifecycle.value(0).as_bool();

  auto provenance = provenance_snapshot_from_json(rl::dom_from_node(*values[4]));
  if (!provenance) return std::unexpected(std::move(provenance).error());
  record.provenance = std::move(*provenance);

  const rl::JsonNode at = *values[5];
  if (at.kind() != rl::NodeKind::string) return std::unexpected(expected_text("approved_at", "a string", at.kind()));
  auto when = base::parse_rfc3339(at.as_string());
  if (!when) return std::unexpected(std::string("approved_at is not an RFC 3339 date-time"));
  record.approved_at = *when;
  return record;
}

bool strictly_increasing(const std::vector<PluginCapabilityV1>& caps) {
  for (std::size_t i = 1; i < caps.size(); ++i)
    if (static_cast<int>(caps[i - 1]) >= static_cast<int>(caps[i])) return false;
  return true;
}

std::string json_string(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

std::unexpected<PluginApprovalSaveErrorV1> write_fail(std::string text) {
  return std::unexpected(PluginApprovalSaveErrorV1{PluginApprovalSaveErrorV1::Kind::Write, std::move(text)});
}

std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

std::vector<PluginCapabilityV1> sorted_capabilities(std::vector<PluginCapabilityV1> capabilities) {
  std::sort(capabilities.begin(), capabilities.end());
  capabilities.erase(std::unique(capabilities.begin(), capabilities.end()), capabilities.end());
  return capabilities;
}

PluginApprovalCandidateV1 PluginApprovalCandidateV1::make(core::PluginNameV1 name, core::PluginPackageDigestV1 digest,
                                                          const PluginDeclarationsV1& declarations,
                                                          PluginProvenanceSnapshotV1 provenance) {
  return {std::move(name), digest, sorted_capabilities(declarations.capabilities()),
          PluginLifecycleSnapshotV1{declarations.persist_across_clear}, std::move(provenance)};
}

PluginApprovalCandidateV1 PluginApprovalCandidateV1::from_outcome(core::PluginNameV1 name,
                                                                  core::PluginPackageDigestV1 digest,
                                                                  const PluginDeclarationsV1& declarations,
                                                                  const PluginVerificationOutcomeV1& outcome) {
  PluginProvenanceSnapshotV1 provenance;
  if (const VerifiedProvenance* verified = outcome.verified()) provenance = PluginProvenanceSnapshotV1::from_verified(*verified);
  return make(std::move(name), digest, declarations, std::move(provenance));
}

PluginApprovalRecordV1 PluginApprovalRecordV1::from_candidate(PluginApprovalCandidateV1 c, base::Timestamp approved_at) {
  return {std::move(c.plugin_name), c.package_digest, std::move(c.approved_capabilities), c.lifecycle,
          std::move(c.provenance), approved_at};
}

const PluginApprovalRecordV1* PluginApprovalFileV1::get(const core::PluginNameV1& name) const {
  auto it = approvals_.find(name.as_str());
  return it == approvals_.end() ? nullptr : &it->second;
}

std::optional<PluginApprovalRecordV1> PluginApprovalFileV1::insert(PluginApprovalRecordV1 record) {
  std::optional<PluginApprovalRecordV1> previous;
  const std::string key = record.plugin_name.as_str();
  if (auto it = approvals_.find(key); it != approvals_.end()) previous = std::move(it->second);
  approvals_.insert_or_assign(key, std::move(record));
  return previous;
}

std::string PluginApprovalLoadErrorV1::display() const {
  switch (kind) {
    case ApprovalLoadKind::Read: return "failed to read plugin approvals: " + text;
    case ApprovalLoadKind::UnsupportedVersion:
      return fmt::format("unsupported plugin approval file version {} (expected 1)",
                         found_version ? fmt::format("Some({})", *found_version) : std::string("None"));
    case ApprovalLoadKind::Malformed: return "malformed plugin approval file: " + text;
    case ApprovalLoadKind::DuplicateRecord: return "duplicate plugin approval record for " + quote_text(key);
    case ApprovalLoadKind::InvalidKey: return "invalid plugin name in approval map key: " + quote_text(key);
    case ApprovalLoadKind::KeyMismatch:
      return "approval map key " + quote_text(key) + " does not match record plugin name " + quote_text(record_name);
    case ApprovalLoadKind::InvalidRecord: return "invalid approval record for " + quote_text(key) + ": " + text;
  }
  return text;
}

std::string PluginApprovalSaveErrorV1::display() const {
  if (kind == Kind::Serialize) return "failed to serialize plugin approvals: " + text;
  return "atomic write failed: " + text;
}

std::expected<PluginApprovalFileV1, PluginApprovalLoadErrorV1> load_plugin_approvals_v1(const std::filesystem::path& path) {
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return PluginApprovalFileV1{};
      return load_fail(ApprovalLoadKind::Read, approval_os_text(errno));
    }
    base::UniqueFd owned(fd);
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return load_fail(ApprovalLoadKind::Read, approval_os_text(errno));
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (!base::is_valid_utf8(text)) return load_fail(ApprovalLoadKind::Read, "stream did not contain valid UTF-8");

  auto tree = rl::parse_json_text(text);
  if (!tree) return load_fail(ApprovalLoadKind::Malformed, tree.error().display());
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::object)
    return load_fail(ApprovalLoadKind::Malformed, "expected a JSON object, found " + std::string(kind_name(root.kind())));

  // The version decides how the rest is read.
  std::optional<rl::JsonNode> version;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) != "version") continue;
    if (version) return load_fail(ApprovalLoadKind::Malformed, "duplicate field `version`");
    version = root.value(i);
  }
  std::optional<std::uint64_t> found;
  if (version && !version->is_null()) {
    if (version->kind() != rl::NodeKind::u64)
      return load_fail(ApprovalLoadKind::Malformed, expected_text("version", "an unsigned integer or null", version->kind()));
    found = version->as_u64();
  }
  if (found != std::optional<std::uint64_t>(1)) {
    PluginApprovalLoadErrorV1 error{ApprovalLoadKind::UnsupportedVersion, {}, {}, {}, found};
    return std::unexpected(std::move(error));
  }

  std::optional<rl::JsonNode> approvals;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const std::string_view key = root.key(i);
    if (key == "version") continue;
    if (key != "approvals")
      return load_fail(ApprovalLoadKind::Malformed, "unknown field `" + base::utf8_lossy(key) + "`, expected `version` or `approvals`");
    if (approvals) return load_fail(ApprovalLoadKind::Malformed, "duplicate field `approvals`");
    approvals = root.value(i);
  }
  if (!approvals) return load_fail(ApprovalLoadKind::Malformed, "missing field `approvals`");
  if (approvals->kind() != rl::NodeKind::object)
    return load_fail(ApprovalLoadKind::Malformed, expected_text("approvals", "an object", approvals->kind()));

  PluginApprovalFileV1 file;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < approvals->size(); ++i) {
    const std::string_view member = approvals->key(i);
    const std::string shown = display_key(member);
    auto name = core::PluginNameV1::make(member);
    if (!name) return load_fail(ApprovalLoadKind::InvalidKey, {}, shown);
    if (!seen.insert(std::string(member)).second) return load_fail(ApprovalLoadKind::DuplicateRecord, {}, shown);
    auto record = read_record(approvals->value(i));
    if (!record) return load_fail(ApprovalLoadKind::InvalidRecord, std::move(record).error(), shown);
    if (!strictly_increasing(record->approved_capabilities))
      return load_fail(ApprovalLoadKind::InvalidRecord, "approved_capabilities must be sorted and deduplicated", shown);
    if (record->plugin_name != *name) return load_fail(ApprovalLoadKind::KeyMismatch, {}, shown, record->plugin_name.as_str());
    file.insert(std::move(*record));
  }
  return file;
}

std::string render_plugin_approvals_v1(const PluginApprovalFileV1& file) {
  std::string out = "{\n  \"version\": 1,\n  \"approvals\": ";
  if (file.approvals().empty()) {
    out += "{}\n}";
    return out;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [name, r] : file.approvals()) {
    if (!first) out += ",\n";
    first = false;
    out += "    " + json_string(name) + ": {\n";
    out += "      \"plugin_name\": " + json_string(r.plugin_name.as_str()) + ",\n";
    out += "      \"package_digest\": " + json_string(r.package_digest.to_hex_string()) + ",\n";
    out += "      \"approved_capabilities\": ";
    if (r.approved_capabilities.empty()) {
      out += "[],\n";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < r.approved_capabilities.size(); ++i) {
        out += "        " + json_string(capability_name(r.approved_capabilities[i]));
        out += i + 1 < r.approved_capabilities.size() ? ",\n" : "\n";
      }
      out += "      ],\n";
    }
    out += "      \"lifecycle\": {\n        \"persist_across_clear\": ";
    out += r.lifecycle.persist_across_clear ? "true" : "false";
    out += "\n      },\n";
    out += "      \"provenance\": ";
    if (r.provenance.unsigned_local()) {
      out += "\"unsignedLocal\",\n";
    } else {
      const auto& v = std::get<PluginProvenanceSnapshotV1::Verified>(r.provenance.v);
      out += "{\n        \"verified\": {\n          \"issuer\": " + json_string(v.issuer) + ",\n          \"identity\": " +
             json_string(v.identity) + "\n        }\n      },\n";
    }
    out += "      \"approved_at\": " + json_string(base::format_rfc3339(r.approved_at, base::TimestampStyle::zulu)) + "\n";
    out += "    }";
  }
  out += "\n  }\n}";
  return out;
}

std::expected<void, PluginApprovalSaveErrorV1> save_plugin_approvals_v1(const std::filesystem::path& path,
                                                                       const PluginApprovalFileV1& file) {
  const std::string text = render_plugin_approvals_v1(file);
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return write_fail(quote_text(path.string()) + " has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return write_fail(approval_os_text(ec.value()));
  if (!path.has_filename()) return write_fail(quote_text(path.string()) + " has no filename");

  const std::string temp_name = fmt::format("{}.tmp.{}.{}.{}.{:x}", path.filename().string(), ::getpid(),
                                            g_temp_counter.fetch_add(1),
                                            std::hash<std::thread::id>{}(std::this_thread::get_id()), base::random_u64());
  const std::filesystem::path temp = parent / temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return write_fail(approval_os_text(errno));
  {
    base::UniqueFd owned(fd);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto w = base::write_all(fd, std::span(data, text.size()), temp.string()); !w) {
      ::unlink(temp.c_str());
      return write_fail(w.error().os_message());
    }
    if (::fsync(fd) != 0) {
      const int e = errno;
      ::unlink(temp.c_str());
      return write_fail(approval_os_text(e));
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return write_fail(approval_os_text(e));
  }
  (void)base::sync_directory(parent);
  return {};
}

std::string_view approval_status_text(ApprovalStatus status) {
  switch (status) {
    case ApprovalStatus::NoRecord: return "no approval record";
    case ApprovalStatus::InvalidOrLegacy: return "invalid or legacy record";
    case ApprovalStatus::DigestChanged: return "package digest changed";
    case ApprovalStatus::IdentityChanged: return "plugin identity changed";
    case ApprovalStatus::CapabilitiesChanged: return "capabilities changed";
    case ApprovalStatus::LifecycleChanged: return "lifecycle changed";
    case ApprovalStatus::ProvenanceChanged: return "signer/provenance changed";
    case ApprovalStatus::Approved: return "approved";
  }
  return "approved";
}

ApprovalStatus approval_status(const ApprovalLookup& lookup, const PluginApprovalCandidateV1& candidate) {
  if (lookup.kind == ApprovalLookup::Kind::Missing || (lookup.kind == ApprovalLookup::Kind::Found && !lookup.record))
    return ApprovalStatus::NoRecord;
  if (lookup.kind == ApprovalLookup::Kind::Unreadable) return ApprovalStatus::InvalidOrLegacy;
  const PluginApprovalRecordV1& r = *lookup.record;
  if (r.package_digest.bytes() != candidate.package_digest.bytes()) return ApprovalStatus::DigestChanged;
  if (r.plugin_name != candidate.plugin_name) return ApprovalStatus::IdentityChanged;
  if (r.approved_capabilities != candidate.approved_capabilities) return ApprovalStatus::CapabilitiesChanged;
  if (r.lifecycle.persist_across_clear != candidate.lifecycle.persist_across_clear) return ApprovalStatus::LifecycleChanged;
  if (r.provenance != candidate.provenance) return ApprovalStatus::ProvenanceChanged;
  return ApprovalStatus::Approved;
}

}  // namespace ow::extensions
