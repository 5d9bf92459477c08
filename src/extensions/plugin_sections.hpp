// What a plugin module declares in its reserved custom sections ("ostrawind." names): the
// capabilities it asks for, the tools it offers, its configuration schema, its lifecycle
// preference and its resource files. The module is read as a stream of sections, never
// instantiated; every count and size is checked before a payload is parsed or copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/catalog/plugin.hpp"
#include "core/event/event_types.hpp"
#include "extensions/plugin_config_validation.hpp"
#include "extensions/plugin_vfs.hpp"

namespace ow::extensions {

using PluginCapabilityV1 = core::Capability;
// "read_files", "write_files", ...
std::string_view capability_name(PluginCapabilityV1 capability);

inline constexpr std::size_t kMaxCustomSections = 4096;
inline constexpr std::size_t kDeclarationSectionMaxBytes = 1'048'576;
inline constexpr std::size_t kDeclarationTotalMaxBytes = 4'194'304;
inline constexpr std::size_t kToolDescriptionMaxBytes = 1024;
inline constexpr std::size_t kSectionNameInErrorMaxBytes = 128;

inline constexpr std::string_view kCapabilitiesSection = "ostrawind.capabilities.v1";
inline constexpr std::string_view kToolsSection = "ostrawind.tools.v1";
inline constexpr std::string_view kConfigSchemaSection = "ostrawind.config_schema.v1";
inline constexpr std::string_view kLifecycleSection = "ostrawind.lifecycle.v1";
inline constexpr std::string_view kHttpSection = "ostrawind.http.v1";
inline constexpr std::string_view kVfsFileSection = "ostrawind.vfs.file.v1";

struct PluginToolDeclarationV1 {
  core::PluginToolNameV1 name;
  std::string description;
  boost::json::value input_schema;
};

class PluginDeclarationsV1 {
 public:
  const std::vector<PluginCapabilityV1>& capabilities() const { return capabilities_; }
  const std::vector<PluginToolDeclarationV1>& tools() const { return tools_; }
  const std::vector<PluginVfsRecordV1>& vfs_records() const { return vfs_records_; }
  const std::optional<boost::json::value>& config_schema() const { return config_schema_; }
  bool persist_across_clear = false;

 private:
  friend class DeclarationScan;
  std::vector<PluginCapabilityV1> capabilities_;
  std::vector<PluginToolDeclarationV1> tools_;
  std::vector<PluginVfsRecordV1> vfs_records_;
  std::optional<boost::json::value> config_schema_;
};

struct PluginDeclarationsErrorV1 {
  enum class Kind : std::uint8_t {
    MalformedModule, TooManyCustomSections, DuplicateSection, UnknownReservedSection, SectionTooLarge,
    DeclarationBudgetExceeded, VfsFileTooLarge, VfsBudgetExceeded, TooManyVfsFiles, InvalidVfsSuffix, InvalidJson,
    InvalidCapabilities, InvalidTool, InvalidLifecycle, InvalidSchema, HttpRoutesNotDeclarable
  };
  Kind kind = Kind::MalformedModule;
  // The section name, the path or suffix, or the reason.
  std::string text;
  // A payload size, a running total, or a tool index.
  std::uint64_t count = 0;
  // The schema error of InvalidSchema.
  std::optional<PluginConfigValidationErrorV1> schema_error;
  std::string display() const;
  friend bool operator==(const PluginDeclarationsErrorV1&, const PluginDeclarationsErrorV1&) = default;
};

// Pure; may run on any thread.
std::expected<PluginDeclarationsV1, PluginDeclarationsErrorV1> scan_plugin_declarations_v1(std::string_view module);

}  // namespace ow::extensions
