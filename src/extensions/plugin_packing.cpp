#include "extensions/plugin_packing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "extensions/plugin_config_validation.hpp"
#include "extensions/plugin_packing_raw.hpp"
#include "extensions/plugin_vfs.hpp"
#include "extensions/sigstore/bundle.hpp"

namespace ow::extensions {

namespace {

namespace json = boost::json;
using PackKind = PluginPackingError::Kind;

constexpr std::array<std::string_view, 8> kPackCapabilityNames{
    "read_files", "write_files", "network", "shell", "model_access", "session_state", "emit_message", "serve_http"};
constexpr std::array<std::string_view, 4> kResourceRoots{"skills", "facets", "subagents", "templates"};
constexpr std::string_view kResourceRootReason =
    "path must start with skills, facets, subagents, or templates and contain a resource";
constexpr std::size_t kDescriptionMaxChars = 512;

std::unexpected<PluginPackingError> packing_fail(PackKind kind, std::string field = {}, std::string reason = {}) {
  return std::unexpected(PluginPackingError{kind, std::move(field), std::move(reason), std::nullopt, std::nullopt});
}

std::string packing_os_error(int error_number) { return base::FileError{"", {}, error_number, 0, ""}.os_message(); }

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A resource path: a valid virtual path below one of the four resource directories.
std::expected<core::PluginVirtualPathV1, PluginPackingError> resource_path(std::string_view text) {
  auto path = core::PluginVirtualPathV1::make(text);
  if (!path) return packing_fail(PackKind::InvalidVfsPath, std::string(text), path.error().display());
  const auto components = path->components();
  if (components.size() < 2 ||
      std::find(kResourceRoots.begin(), kResourceRoots.end(), components.front()) == kResourceRoots.end())
    return packing_fail(PackKind::InvalidVfsPath, std::string(text), std::string(kResourceRootReason));
  return std::move(*path);
}

// ---- module sections ----------------------------------------------------------------------------

void append_leb128(std::string& out, std::uint64_t value) {
  do {
    auto byte = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
}

std::size_t leb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

void append_custom_section(std::string& module, std::string_view name, std::string_view payload) {
  module.push_back('\0');
  append_leb128(module, leb128_size(name.size()) + name.size() + payload.size());
  append_leb128(module, name.size());
  module.append(name);
  module.append(payload);
}

// ---- archive ------------------------------------------------------------------------------------

constexpr std::size_t kTarBlock = 512;

// Zero-padded octal in `width - 1` digits, then a NUL.
void write_octal_field(char* field, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

void write_tar_entry(std::string& archive, std::string_view name, std::string_view data) {
  std::array<char, kTarBlock> header{};
  std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::memcpy(header.data() + 100, "0000644", 8);
  write_octal_field(header.data() + 124, 12, data.size());
  std::memset(header.data() + 148, ' ', 8);
  header[156] = '0';
  std::memcpy(header.data() + 257, "ustar", 6);
  std::memcpy(header.data() + 263, "00", 2);
  std::uint32_t sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  write_octal_field(header.data() + 148, 7, sum);
  header[155] = ' ';
  archive.append(header.data(), header.size());
  archive.append(data);
  archive.append((kTarBlock - data.size() % kTarBlock) % kTarBlock, '\0');
}

// One gzip member: our fixed header (no name, no time, operating system "unknown"), a level 6
// deflate stream, then the CRC-32 and the length.
std::expected<std::string, PluginPackingError> gzip_member(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return packing_fail(PackKind::Io, {}, stream.msg != nullptr ? stream.msg : "deflateInit2 failed");
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.resize(10 + deflateBound(&stream, data.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(0);
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + 10);
  stream.avail_out = static_cast<uInt>(0);
  // avail_in and avail_out are 32-bit: feed both in slices.
  std::size_t in_left = data.size();
  std::size_t out_left = out.size() - 10;
  int status = Z_OK;
  constexpr std::size_t kSlice = 1u << 30;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && in_left > 0) {
      stream.avail_in = static_cast<uInt>(std::min(in_left, kSlice));
      in_left -= stream.avail_in;
    }
    if (stream.avail_out == 0) {
      if (out_left == 0) {
        deflateEnd(&stream);
        return packing_fail(PackKind::Io, {}, "deflate output exceeded its bound");
      }
      stream.avail_out = static_cast<uInt>(std::min(out_left, kSlice));
      out_left -= stream.avail_out;
    }
    status = deflate(&stream, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      std::string reason = stream.msg != nullptr ? stream.msg : fmt::format("deflate failed ({})", status);
      deflateEnd(&stream);
      return packing_fail(PackKind::Io, {}, std::move(reason));
    }
  }
  out.resize(10 + stream.total_out);
  deflateEnd(&stream);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(data.size() - done, kSlice);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(n));
    done += n;
  }
  const auto size = static_cast<std::uint32_t>(data.size());
  for (std::uint32_t value : {static_cast<std::uint32_t>(crc), size})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

std::string compact_json(const json::value& value) { return json::serialize(value); }

// ---- resource walk ------------------------------------------------------------------------------

class ResourceWalk {
 public:
  explicit ResourceWalk(std::vector<VfsFile>& out) : out_(out) {}

  std::expected<void, PluginPackingError> directory(const std::filesystem::path& dir, const std::string& relative) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return packing_fail(PackKind::Io, {}, packing_os_error(errno));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int listing_error = errno;
    ::closedir(handle);
    if (listing_error != 0) return packing_fail(PackKind::Io, {}, packing_os_error(listing_error));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::filesystem::path path = dir / name;
      const std::string child = relative.empty() ? name : relative + "/" + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return packing_fail(PackKind::Io, {}, packing_os_error(errno));
      if (S_ISDIR(st.st_mode)) {
        if (auto r = directory(path, child); !r) return r;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = file(path, child); !r) return r;
      }
    }
    return {};
  }

 private:
  std::expected<void, PluginPackingError> file(const std::filesystem::path& path, const std::string& relative) {
    const std::string text = base::utf8_lossy(relative);
    auto checked = OW_TRY(resource_path(text));
    auto fd = base::open_read_nofollow(path);
    if (!fd) return packing_fail(PackKind::Io, {}, fd.error().os_message());
    std::string bytes;
    constexpr std::size_t kReadLimit = kVfsFileMaxBytes + 1;
    std::array<char, 65536> buffer;
    while (bytes.size() < kReadLimit) {
      const ssize_t n = ::read(fd->get(), buffer.data(), std::min(buffer.size(), kReadLimit - bytes.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return packing_fail(PackKind::Io, {}, packing_os_error(errno));
      }
      if (n == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    out_.push_back({checked.as_str(), std::move(bytes)});
    return {};
  }

  std::vector<VfsFile>& out_;
};

}  // namespace

std::string PluginPackingError::display() const {
  switch (kind) {
    case PackKind::InvalidDeclarationsJson: return "plugin declarations are not valid JSON: " + reason;
    case PackKind::InvalidDeclarationField:
      return fmt::format("plugin declaration field {} is invalid: {}", quote_text(field), reason);
    case PackKind::UnsupportedDeclarationValue:
      return fmt::format("plugin declaration field {} has an unsupported value", quote_text(field));
    case PackKind::DuplicateDeclarationField:
      return fmt::format("plugin declaration field {} is duplicated", quote_text(field));
    case PackKind::DeclarationFieldTooLarge:
      return fmt::format("plugin declaration field {} exceeds its size limit", quote_text(field));
    case PackKind::InvalidVfsPath: return fmt::format("invalid VFS file path {}: {}", quote_text(field), reason);
    case PackKind::VfsFileTooLarge: return fmt::format("VFS file {} exceeds {} bytes", quote_text(field), kVfsFileMaxBytes);
    case PackKind::TooManyVfsFiles: return fmt::format("VFS files exceed {} files", kVfsMaxFiles);
    case PackKind::VfsBudgetExceeded: return fmt::format("VFS payloads exceed {} bytes", kVfsTotalMaxBytes);
    case PackKind::DeclarationBudgetExceeded: return "declaration sections exceed the published size budget";
    case PackKind::InvalidWasm: return "bundle wasm is not a valid wasm module: " + reason;
    case PackKind::ScannerRejected:
      return "generated declarations failed the production scanner: " +
             (scanner_error ? scanner_error->display() : std::string());
    case PackKind::ParserRejected:
      return "generated package failed the production parser: " +
             (parser_error ? parser_error->display() : std::string());
    case PackKind::Io: return "gzip/tar writer failed: " + reason;
    case PackKind::InvalidSignatureBundle: return "invalid signature bundle: " + reason;
  }
  return {};
}

std::expected<PluginDeclarations, PluginPackingError> PluginDeclarations::parse(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes))
    return packing_fail(PackKind::InvalidDeclarationsJson, {}, "invalid UTF-8 in the declarations text");
  auto raw = rl::try_from_json<RawDeclarations>(bytes);
  if (!raw) return packing_fail(PackKind::InvalidDeclarationsJson, {}, raw.error().display());

  PluginDeclarations out;
  auto name = core::PluginNameV1::make(raw->name);
  if (!name) return packing_fail(PackKind::InvalidDeclarationField, "name", name.error().display());
  out.name = std::move(*name);
  auto version = parse_semver(raw->version);
  if (!version)
    return packing_fail(PackKind::InvalidDeclarationField, "version",
                        "not a SemVer 2.0.0 version (major.minor.patch with optional pre-release and build metadata)");
  out.version = std::move(*version);
  if (code_points(raw->description) > kDescriptionMaxChars)
    return packing_fail(PackKind::DeclarationFieldTooLarge, "description");
  out.description = std::move(raw->description);

  const std::vector<std::string> capabilities = raw->capabilities.value_or(std::vector<std::string>{});
  if (std::any_of(capabilities.begin(), capabilities.end(), [](const std::string& c) { return c.empty(); }))
    return packing_fail(PackKind::UnsupportedDeclarationValue, "capabilities");
  for (const std::string& text : capabilities) {
    const auto* found = std::find(kPackCapabilityNames.begin(), kPackCapabilityNames.end(), text);
    if (found == kPackCapabilityNames.end()) return packing_fail(PackKind::UnsupportedDeclarationValue, "capabilities");
    const auto capability = static_cast<PluginCapabilityV1>(found - kPackCapabilityNames.begin());
    if (std::find(out.capabilities.begin(), out.capabilities.end(), capability) != out.capabilities.end())
      return packing_fail(PackKind::DuplicateDeclarationField, "capabilities");
    out.capabilities.push_back(capability);
  }

  for (RawTool& tool : raw->tools.value_or(std::vector<RawTool>{})) {
    auto tool_name = core::PluginToolNameV1::make(tool.name);
    if (!tool_name) return packing_fail(PackKind::InvalidDeclarationField, "tools.name", tool_name.error().display());
    if (tool.description.size() > kToolDescriptionMaxBytes)
      return packing_fail(PackKind::DeclarationFieldTooLarge, "tools.description");
    for (const PluginToolDeclarationV1& earlier : out.tools)
      if (earlier.name == *tool_name) return packing_fail(PackKind::DuplicateDeclarationField, "tools.name");
    json::value schema = tool.input_schema.value_or(json::value(nullptr));
    if (auto compiled = compile_plugin_schema_v1(schema); !compiled)
      return packing_fail(PackKind::InvalidDeclarationField, "tools.input_schema", compiled.error().display());
    out.tools.push_back({std::move(*tool_name), std::move(tool.description), std::move(schema)});
  }

  if (raw->config_schema) {
    if (auto compiled = compile_plugin_schema_v1(*raw->config_schema); !compiled)
      return packing_fail(PackKind::InvalidDeclarationField, "config_schema", compiled.error().display());
    out.config_schema = std::move(*raw->config_schema);
  }
  if (raw->lifecycle) out.persist_across_clear = raw->lifecycle->persist_across_clear;
  return out;
}

std::expected<std::vector<VfsFile>, PluginPackingError> collect_vfs_files(const std::filesystem::path& dir) {
  std::vector<VfsFile> out;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  ResourceWalk walk(out);
  OW_TRY(walk.directory(dir, ""));
  return out;
}

std::expected<std::string, PluginPackingError> pack_plugin(std::string_view module,
                                                           const PluginDeclarations& declarations,
                                                           const std::vector<VfsFile>& files) {
  if (files.size() > kVfsMaxFiles) return packing_fail(PackKind::TooManyVfsFiles);
  std::vector<std::pair<std::string, const VfsFile*>> sorted;
  sorted.reserve(files.size());
  for (const VfsFile& file : files) {
    auto path = OW_TRY(resource_path(file.path));
    if (file.bytes.size() > kVfsFileMaxBytes) return packing_fail(PackKind::VfsFileTooLarge, file.path);
    sorted.emplace_back(path.as_str(), &file);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t vfs_total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first == sorted[i - 1].first)
      return packing_fail(PackKind::DuplicateDeclarationField, "vfs path");
    vfs_total += sorted[i].second->bytes.size();
  }
  if (vfs_total > kVfsTotalMaxBytes) return packing_fail(PackKind::VfsBudgetExceeded);
  if (module.size() < 8 || module.substr(0, 4) != std::string_view("\0asm", 4))
    return packing_fail(PackKind::InvalidWasm, {}, "missing wasm magic/version header");

  // The declaration payloads.
  std::vector<std::pair<std::string_view, std::string>> sections;
  {
    json::array capabilities;
    for (PluginCapabilityV1 c : declarations.capabilities) capabilities.emplace_back(capability_name(c));
    sections.emplace_back(kCapabilitiesSection, compact_json(capabilities));
    json::array tools;
    for (const PluginToolDeclarationV1& tool : declarations.tools) {
      json::object entry;
      entry["name"] = tool.name.as_str();
      entry["description"] = tool.description;
      entry["input_schema"] = tool.input_schema;
      tools.emplace_back(std::move(entry));
    }
    sections.emplace_back(kToolsSection, compact_json(tools));
    if (declarations.config_schema) sections.emplace_back(kConfigSchemaSection, compact_json(*declarations.config_schema));
    if (declarations.persist_across_clear) {
      json::object lifecycle;
      lifecycle["persist_across_clear"] = *declarations.persist_across_clear;
      sections.emplace_back(kLifecycleSection, compact_json(lifecycle));
    }
  }
  std::size_t declaration_total = 0;
  for (const auto& [name, payload] : sections) {
    if (payload.size() > kDeclarationSectionMaxBytes) return packing_fail(PackKind::DeclarationBudgetExceeded);
    declaration_total += payload.size();
  }
  if (declaration_total > kDeclarationTotalMaxBytes) return packing_fail(PackKind::DeclarationBudgetExceeded);

  std::string bundle;
  bundle.reserve(module.size() + declaration_total + vfs_total + 64 * (sections.size() + sorted.size()));
  bundle.append(module);
  for (const auto& [name, payload] : sections) append_custom_section(bundle, name, payload);
  for (const auto& [path, file] : sorted)
    append_custom_section(bundle, std::string(kVfsFileSection) + ":" + path, file->bytes);

  if (auto scanned = scan_plugin_declarations_v1(bundle); !scanned) {
    PluginPackingError error{PackKind::ScannerRejected, {}, {}, std::move(scanned).error(), std::nullopt};
    return std::unexpected(std::move(error));
  }

  json::object manifest_object;
  manifest_object["name"] = declarations.name.as_str();
  manifest_object["version"] = declarations.version.text;
  manifest_object["description"] = declarations.description;
  const std::string manifest = compact_json(manifest_object);
  // The size field's 11 octal digits bound every entry.
  if (manifest.size() > kTarEntrySizeMax) return packing_fail(PackKind::DeclarationFieldTooLarge, "manifest");
  if (bundle.size() > kTarEntrySizeMax) return packing_fail(PackKind::DeclarationFieldTooLarge, "vfs path");

  std::string archive;
  archive.reserve(3 * kTarBlock + manifest.size() + bundle.size() + 2 * kTarBlock);
  write_tar_entry(archive, "manifest.json", manifest);
  write_tar_entry(archive, "bundle.wasm", bundle);
  std::string().swap(bundle);
  archive.append(2 * kTarBlock, '\0');
  auto package = gzip_member(archive);
  std::string().swap(archive);
  if (!package) return std::unexpected(std::move(package).error());

  auto parsed = parse_plugin_package_v1(*package);
  if (!parsed) {
    PluginPackingError error{PackKind::ParserRejected, {}, {}, std::nullopt, std::move(parsed).error()};
    return std::unexpected(std::move(error));
  }
  auto read_back = PluginManifestV1::parse(parsed->manifest_json());
  if (!read_back) return packing_fail(PackKind::InvalidDeclarationField, "manifest", read_back.error().display());
  const SemVer& v = read_back->version;
  const SemVer& d = declarations.version;
  if (read_back->name != declarations.name || v.major != d.major || v.minor != d.minor || v.patch != d.patch ||
      v.pre_release != d.pre_release || v.build != d.build)
    return packing_fail(PackKind::InvalidDeclarationField, "manifest", "identity projection mismatch");
  return std::move(*package);
}

std::expected<std::string, PluginPackingError> embed_signature(const PluginPackageV1& package,
                                                               std::string_view bundle) {
  const auto invalid = [](std::string_view reason) {
    return packing_fail(PackKind::InvalidSignatureBundle, {}, std::string(reason));
  };
  auto read = sigstore::read_bundle(bundle);
  if (!read && read.error() == sigstore::BundleReadError::not_utf8) return invalid("bundle is not UTF-8");
  if (!read) return invalid("bundle JSON is malformed");
  if (read->version == sigstore::BundleVersion::unknown) return invalid("unsupported bundle version");
  if (!sigstore::structurally_valid(*read)) return invalid("bundle must carry a valid Rekor inclusion proof and checkpoint");
  using Material = sigstore::SigstoreBundle::Material;
  if ((read->material != Material::certificate && read->material != Material::certificate_chain) ||
      read->content != sigstore::SigstoreBundle::Content::message_signature)
    return invalid("expected certificate-bearing messageSignature content");
  const auto blank = [](std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
  };
  const bool proven = !read->tlog_entries.empty() &&
                      std::all_of(read->tlog_entries.begin(), read->tlog_entries.end(), [&](const auto& entry) {
                        return entry.inclusion_proof && entry.inclusion_proof->checkpoint &&
                               !blank(*entry.inclusion_proof->checkpoint);
                      });
  if (!proven) return invalid("bundle must carry a Rekor inclusion proof and signed checkpoint");

  const std::string_view manifest = package.manifest_json();
  const std::string_view module = package.bundle_wasm();
  std::string archive;
  archive.reserve(5 * kTarBlock + manifest.size() + module.size() + bundle.size());
  write_tar_entry(archive, "manifest.json", manifest);
  write_tar_entry(archive, "bundle.wasm", module);
  write_tar_entry(archive, "sigstore.bundle.json", bundle);
  archive.append(2 * kTarBlock, '\0');
  auto signed_package = gzip_member(archive);
  std::string().swap(archive);
  if (!signed_package) return std::unexpected(std::move(signed_package).error());
  auto parsed = parse_plugin_package_v1(*signed_package);
  if (!parsed) {
    PluginPackingError error{PackKind::ParserRejected, {}, {}, std::nullopt, std::move(parsed).error()};
    return std::unexpected(std::move(error));
  }
  if (parsed->manifest_json() != manifest || parsed->bundle_wasm() != module || parsed->digest() != package.digest() ||
      parsed->sigstore_bundle_json() != std::optional<std::string_view>(bundle))
    return invalid("embedding changed the package identity payload");
  return std::move(*signed_package);
}

}  // namespace ow::extensions
