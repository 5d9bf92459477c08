#include "daemon/plugin_lifecycle/plugin_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "extensions/plugin_approval_store.hpp"
#include "extensions/plugin_config_validation.hpp"

namespace ow::daemon::plugin_lifecycle {
namespace {

constexpr std::string_view kJobsTarget = "ostrawind_daemon::plugin_lifecycle";

std::unexpected<PluginCandidateRejection> reject_package(std::string message) {
  return std::unexpected(PluginCandidateRejection{PluginCandidateRejection::Kind::package, std::move(message)});
}

std::optional<boost::json::object> as_object(const boost::json::value& value) {
  if (const auto* object = value.if_object()) return *object;
  return std::nullopt;
}

}  // namespace

std::expected<PreparedPluginCandidate, PluginCandidateRejection> parse_verify_scan(CandidatePreparationInput input) {
  auto package = extensions::parse_plugin_package_v1(input.package_bytes);
  if (!package) return reject_package(package.error().display());
  input.package_bytes.clear();
  input.package_bytes.shrink_to_fit();
  auto manifest = extensions::PluginManifestV1::parse(package->manifest_json());
  if (!manifest) return reject_package(manifest.error().display());
  if (manifest->name != input.discovered_name)
    return reject_package("manifest name does not match the discovered plugin name");
  auto declarations = extensions::scan_plugin_declarations_v1(package->bundle_wasm());
  if (!declarations) return reject_package(declarations.error().display());
  static const extensions::PluginTrustRootV1 kNoRoot{};
  const extensions::PluginVerificationInputV1 verify_input{*package, input.discovered_name, input.trust,
                                                           input.trust_root ? *input.trust_root : kNoRoot, false};
  auto verified = extensions::verify_plugin_package_v1(verify_input);
  if (!verified)
    return std::unexpected(
        PluginCandidateRejection{PluginCandidateRejection::Kind::verification, verified.error().display()});

  std::optional<boost::json::object> configuration;
  if (input.configured_value) {
    if (const auto& schema = declarations->config_schema()) {
      auto compiled = extensions::compile_plugin_schema_v1(*schema);
      if (!compiled) return reject_package("plugin config schema rejected: " + compiled.error().display());
      if (auto valid = extensions::validate_plugin_config_v1(*compiled, *input.configured_value); !valid)
        return reject_package("plugin config rejected: " + valid.error().display());
    }
    configuration = as_object(*input.configured_value);
  }
  std::vector<extensions::PluginCapabilityV1> capabilities =
      extensions::sorted_capabilities(declarations->capabilities());
  return PreparedPluginCandidate{std::move(*package), std::move(configuration), std::move(capabilities),
                                 std::move(*manifest), std::move(*declarations), std::move(*verified)};
}

std::expected<std::string, std::string> read_package(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::FileError{"", {}, errno, 0, ""}.os_message());
  base::UniqueFd owned(fd);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::FileError{"", {}, errno, 0, ""}.os_message());
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<extensions::ApprovalStatus> approval_check(const std::filesystem::path& approvals_path,
                                                         const core::PluginNameV1& name,
                                                         const extensions::PluginApprovalCandidateV1& candidate,
                                                         std::optional<core::PluginPackageDigestV1>* approved_digest) {
  auto guard = extensions::PluginApprovalFileGuardV1::acquire_shared(approvals_path);
  if (!guard) return std::nullopt;
  auto file = extensions::load_plugin_approvals_v1(approvals_path);
  extensions::ApprovalLookup lookup;
  if (!file) {
    OW_LOG_WARN(kJobsTarget, "plugin approval file load failed; treating records as invalid-or-legacy",
                {"err", file.error().display()});
    lookup.kind = extensions::ApprovalLookup::Kind::Unreadable;
  } else if (const auto* record = file->get(name)) {
    lookup = {extensions::ApprovalLookup::Kind::Found, record};
    if (approved_digest) *approved_digest = record->package_digest;
  }
  return extensions::approval_status(lookup, candidate);
}

std::expected<bool, std::string> approval_save(const std::filesystem::path& approvals_path,
                                               const core::PluginNameV1& name,
                                               const extensions::PluginApprovalCandidateV1& candidate,
                                               extensions::PluginApprovalRecordV1 record) {
  auto guard = extensions::PluginApprovalFileGuardV1::acquire(approvals_path);
  if (!guard) return std::unexpected("file lock failed: " + guard.error().display());
  auto file = extensions::load_plugin_approvals_v1(approvals_path);
  if (!file) return std::unexpected("re-load failed: " + file.error().display());
  if (const auto* current = file->get(name);
      current && extensions::approval_status({extensions::ApprovalLookup::Kind::Found, current}, candidate) ==
                     extensions::ApprovalStatus::Approved)
    return false;
  file->insert(std::move(record));
  if (auto saved = extensions::save_plugin_approvals_v1(approvals_path, *file); !saved)
    return std::unexpected("save failed: " + saved.error().display());
  return true;
}

}  // namespace ow::daemon::plugin_lifecycle
