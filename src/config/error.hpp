// How configuration loading reports problems: the one Error that ends a load, the
// ConfigDiagnostic a load survives (or the caller judges), and the three narrower outcomes of
// model admission, tool-loading checks and layer migration. Display texts are fixed English.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

namespace ow::config {

namespace error {

struct ExtensionCollision {
  std::filesystem::path dir;
  std::vector<std::string> found;   // file names, sorted
};
struct NoConfigFound {};
struct Parse {
  std::optional<std::filesystem::path> path;   // absent for the merged tree
  std::string source;                           // the underlying parse error's text
};
struct MissingEnvVar {
  std::string var;
  std::string path;   // a file path or a source label
};
struct MalformedSubstitution {
  std::string raw;
  std::string path;
};
struct CommandSubstitutionDisabled {
  std::string raw;
  std::string path;
};
struct CommandSubstitution {
  std::string raw;   // carried, not printed
  std::string reason;
  std::string path;
};
struct NegationTargetNotFound {
  std::string target;
  std::filesystem::path path;
};
struct MergeError {
  std::filesystem::path path;
  std::string reason;
};
struct ProviderApiTypeMismatch {
  std::string provider_name;
  std::string detail;
};
struct DuplicateProviderName {
  std::string name;
};
struct ProviderUrlIncludesApiVersion {
  std::string provider_name;
  std::string url;
};
struct UnknownModelProvider {
  std::string model;
  std::string provider;
};
struct UnknownDefaultModel {
  std::string model;
};
struct UnknownDefaultSmallModel {
  std::string name;
};
struct AutonomousRequiresDefaultSmallModel {};
struct MissingDefaultModel {};
struct LegacyModelsArray {
  std::string source_path;
  std::string detail;
};
struct McpServerNameInvalid {
  std::string name;
  std::string reason;
};
struct McpServerInvalidTimeout {
  std::string name;
  std::uint64_t value = 0;
};
struct McpServerInvalidAuth {
  std::string name;
  std::string detail;
};
struct TuiStatusLineUserOnly {
  std::filesystem::path path;
};
struct ProjectLayerModelsAndDefaultsForbidden {
  std::filesystem::path path;
};
struct ProjectLayerDataForbidden {
  std::filesystem::path path;
};
struct ProjectLayerUpdatesForbidden {
  std::filesystem::path path;
};
struct ProjectLayerTelemetryForbidden {
  std::filesystem::path path;
};
struct ProjectLayerPluginTrustForbidden {
  std::filesystem::path path;
};
struct ProjectLayerDiscoveryForbidden {
  std::filesystem::path path;
};
struct DiscoveryDirectoryInvalid {
  std::string key;
  std::string path;
  std::string reason;
};
struct ProjectLayerDisableContextClearForbidden {
  std::filesystem::path path;
};
struct ProjectLayerCacheWarmingForbidden {
  std::filesystem::path path;
};
struct ProjectLayerCacheWarmingRefreshLimitsForbidden {
  std::filesystem::path path;
};
struct ProjectLayerLspProtocolTraceForbidden {
  std::filesystem::path path;
};
struct TelemetryEndpointInvalid {
  std::string reason;
  std::string value;
};
struct MissingAutonomousPermissionMatcherConfig {};
struct UnknownClassifierProvider {
  std::string provider;
};
struct UnknownClassifierGroup {
  std::string group;
};
struct UnknownClassifierSelection {
  std::string label;
};
struct InvalidAuthoredRewrite {
  std::string kind;
  std::string old_name;
  std::string new_name;
  std::string reason;
};
struct EffectiveConfigInvalid {
  std::string diagnostics;
  bool authored_model_group_invalid = false;
};
struct Io {
  std::string message;   // the operating system's text, "No such file or directory (os error 2)"
};
// A project file may not weaken the user's safety: these two follow Io so that kinds 0 to 40
// keep their numbers.
struct ProjectLayerDefaultPermissionMatcherForbidden {
  std::filesystem::path path;
};
struct ProjectLayerProviderEndpointForbidden {
  std::string key;   // "providers.<name>.url" or "providers.<name>.headers"
  std::filesystem::path path;
};
// Trust roots and proxies decide where credentials may travel: the user's alone.
struct ProjectLayerTlsForbidden {
  std::filesystem::path path;
};
struct ProjectLayerProxyForbidden {
  std::string key;   // "daemon.web.http_proxy" or "daemon.web.https_proxy"
  std::filesystem::path path;
};
// The user's secret lists protect the user: a project may add to them, never take away.
struct ProjectLayerSecretListRemovalForbidden {
  std::string list;   // "permissions.secret_words" or "permissions.secret_files"
  std::filesystem::path path;
};

}  // namespace error

// The single error of a failed load; kinds in their fixed order.
struct Error {
  using Kinds = std::variant<
      error::ExtensionCollision, error::NoConfigFound, error::Parse, error::MissingEnvVar,
      error::MalformedSubstitution, error::CommandSubstitutionDisabled, error::CommandSubstitution,
      error::NegationTargetNotFound, error::MergeError, error::ProviderApiTypeMismatch, error::DuplicateProviderName,
      error::ProviderUrlIncludesApiVersion, error::UnknownModelProvider, error::UnknownDefaultModel,
      error::UnknownDefaultSmallModel, error::AutonomousRequiresDefaultSmallModel, error::MissingDefaultModel,
      error::LegacyModelsArray, error::McpServerNameInvalid, error::McpServerInvalidTimeout,
      error::McpServerInvalidAuth, error::TuiStatusLineUserOnly, error::ProjectLayerModelsAndDefaultsForbidden,
      error::ProjectLayerDataForbidden, error::ProjectLayerUpdatesForbidden, error::ProjectLayerTelemetryForbidden,
      error::ProjectLayerPluginTrustForbidden, error::ProjectLayerDiscoveryForbidden,
      error::DiscoveryDirectoryInvalid, error::ProjectLayerDisableContextClearForbidden,
      error::ProjectLayerCacheWarmingForbidden, error::ProjectLayerCacheWarmingRefreshLimitsForbidden,
      error::ProjectLayerLspProtocolTraceForbidden, error::TelemetryEndpointInvalid,
      error::MissingAutonomousPermissionMatcherConfig, error::UnknownClassifierProvider,
      error::UnknownClassifierGroup, error::UnknownClassifierSelection, error::InvalidAuthoredRewrite,
      error::EffectiveConfigInvalid, error::Io, error::ProjectLayerDefaultPermissionMatcherForbidden,
      error::ProjectLayerProviderEndpointForbidden, error::ProjectLayerTlsForbidden,
      error::ProjectLayerProxyForbidden, error::ProjectLayerSecretListRemovalForbidden>;
  Kinds v;
  // Where the fault sits when the kind's own text does not say it all: "in {file} at
  // {document path}, line {n}", or "at {document path}, line {n}" when the text names the file
  // (the line when the format has one). Shown in parentheses after the text; empty: unknown.
  std::string place;

  // Defined in error.cpp, so that a file copying load errors does not instantiate
  // these again. Built from a kind: Error{error::NoConfigFound{}}.
  Error() = default;
  template <class K>
    requires std::is_constructible_v<decltype(v), K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Error>)
  Error(K&& kind) : v(std::forward<K>(kind)) {}   // NOLINT: built from their kinds
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  std::size_t kind_index() const { return v.index(); }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&v);
  }
  std::string display() const;
  // The same error, with `where` as its place.
  Error&& at(std::string where) && {
    place = std::move(where);
    return std::move(*this);
  }
  // `Parse` reports its source, `Io` its I/O error; every other kind has no cause.
  std::optional<std::string> cause() const;
};

// One problem a load survives: a dotted key path, one sentence and a severity.
struct ConfigDiagnostic {
  enum class Severity : std::uint8_t { error, warning };
  std::string path;
  std::string message;
  Severity severity = Severity::error;

  static ConfigDiagnostic make(std::string path, std::string message) {
    return {std::move(path), std::move(message), Severity::error};
  }
  static ConfigDiagnostic warning(std::string path, std::string message) {
    return {std::move(path), std::move(message), Severity::warning};
  }
  bool is_error() const { return severity == Severity::error; }
  // A warning of the layer migration that an authored tier-root group beat a legacy default.
  bool is_config_precedence_warning() const;
  // "{path}: {message}", with "warning: " in front of a warning.
  std::string display() const;
  friend bool operator==(const ConfigDiagnostic&, const ConfigDiagnostic&) = default;
};

// A model that asks for native_deferred tool loading on an adapter that cannot serve it.
struct ConfigWarning {
  std::string model;
  std::string display() const;
  friend bool operator==(const ConfigWarning&, const ConfigWarning&) = default;
};

struct ModelAdmissionError {
  enum class Kind : std::uint8_t { provider_not_configured, eager_only_protocol };
  Kind kind = Kind::provider_not_configured;
  std::string model;
  std::string provider;
  std::string protocol;   // eager_only_protocol: the protocol's display name
  std::string display() const;
  friend bool operator==(const ModelAdmissionError&, const ModelAdmissionError&) = default;
};

// A layer written in an older shape that cannot be brought forward.
struct LayerMigrationError {
  std::filesystem::path source;
  std::string path;   // key path inside the file
  std::string message;
  std::string display() const;   // "{source}:{path}: {message}"
  friend bool operator==(const LayerMigrationError&, const LayerMigrationError&) = default;
};

}  // namespace ow::config
