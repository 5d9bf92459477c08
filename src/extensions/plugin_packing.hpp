// The producing side of plugin packages: the author's declarations document, the resource files
// under a directory, and the writer that embeds both into the module as custom sections and wraps
// manifest and module into a package. The writer reads every package it makes back through the
// production scanner and reader, so it never hands out one the runtime would refuse.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/plugin_names.hpp"
#include "extensions/plugin_manifest.hpp"
#include "extensions/plugin_package.hpp"
#include "extensions/plugin_sections.hpp"

namespace ow::extensions {

// The largest entry the 11-digit octal size field of a tar header can hold.
inline constexpr std::uint64_t kTarEntrySizeMax = 8'589'934'591;

struct PluginPackingError {
  enum class Kind : std::uint8_t {
    InvalidDeclarationsJson, InvalidDeclarationField, UnsupportedDeclarationValue, DuplicateDeclarationField,
    DeclarationFieldTooLarge, InvalidVfsPath, VfsFileTooLarge, TooManyVfsFiles, VfsBudgetExceeded,
    DeclarationBudgetExceeded, InvalidWasm, ScannerRejected, ParserRejected, Io, InvalidSignatureBundle
  };
  Kind kind = Kind::Io;
  // The field name, or the resource path.
  std::string field;
  // The reader's error, the reason, or the operating system's message.
  std::string reason;
  std::optional<PluginDeclarationsErrorV1> scanner_error;
  std::optional<PluginPackageRejectionV1> parser_error;

  std::string display() const;
  friend bool operator==(const PluginPackingError&, const PluginPackingError&) = default;
};

// The checked declarations document.
struct PluginDeclarations {
  core::PluginNameV1 name;
  SemVer version;
  std::string description;
  std::vector<PluginCapabilityV1> capabilities;
  std::vector<PluginToolDeclarationV1> tools;
  std::optional<boost::json::value> config_schema;
  // Absent when the document has no "lifecycle".
  std::optional<bool> persist_across_clear;

  // The members are refused at every level when not known; the first failing check wins.
  static std::expected<PluginDeclarations, PluginPackingError> parse(std::string_view bytes);
};

// One resource file handed to the writer.
struct VfsFile {
  std::string path;   // the virtual path, "skills/review/SKILL.md"
  std::string bytes;
  friend bool operator==(const VfsFile&, const VfsFile&) = default;
};

// The regular files under `dir`, depth first with names in byte order; nothing when `dir` cannot
// be inspected. Symbolic links and other special files are passed over, so a link back into the
// tree cannot loop. Only reads. A file is read up to one byte past the per-file limit, which is
// all `pack_plugin` needs to refuse it.
std::expected<std::vector<VfsFile>, PluginPackingError> collect_vfs_files(const std::filesystem::path& dir);

// The unsigned package's bytes, built in memory; the same inputs give the same bytes.
std::expected<std::string, PluginPackingError> pack_plugin(std::string_view module,
                                                           const PluginDeclarations& declarations,
                                                           const std::vector<VfsFile>& files);

// The signed package: `package`'s manifest and module, unchanged, with `bundle` byte for byte as
// its Sigstore entry (one already there is replaced), so the digest stays the given package's.
// The bundle must have the shape the verifier needs: a certificate-bearing message signature
// and a Rekor inclusion proof with a signed checkpoint for each log entry. Its signature is not
// checked here.
std::expected<std::string, PluginPackingError> embed_signature(const PluginPackageV1& package,
                                                               std::string_view bundle);

}  // namespace ow::extensions
