#include "cli/commands/plugin_dev/plugin_dev.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cli/commands/plugin_dev/tool_probes.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/environment.hpp"
#include "extensions/plugin_discovery.hpp"
#include "extensions/plugin_manifest.hpp"
#include "extensions/plugin_package.hpp"
#include "extensions/plugin_packing.hpp"
#include "extensions/plugin_sections.hpp"
#include "extensions/plugin_verification.hpp"
#include "extensions/plugin_vfs.hpp"

extern char** environ;

// Returns the error of a failed step from the enclosing function.
#define OW_PLUGIN_DEV_TRY(expr)                   \
  do {                                            \
    if (auto ow_step_ = (expr); !ow_step_) return ow_step_; \
  } while (false)

namespace ow::cli::commands::plugin_dev {

namespace {

namespace pd = ::ow::cli::plugin_dev;
using Kind = PluginDevError::Kind;

std::unexpected<PluginDevError> failure(Kind kind, std::string text, std::string path = {}) {
  return std::unexpected(PluginDevError{kind, std::move(text), std::move(path), {}});
}

std::unexpected<PluginDevError> message(std::string text) { return failure(Kind::message, std::move(text)); }

std::string os_error_text(int error_number) {
  return base::FileError{"", {}, error_number, 0, ""}.os_message();
}

// The file's bytes, reading one byte past the package cap at most: a bigger file is refused by
// the reader without being held in memory.
std::expected<std::string, PluginDevError> read_package_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(Kind::io, os_error_text(errno), path.string());
  base::UniqueFd owned(fd);
  std::string bytes;
  constexpr std::size_t kLimit = extensions::kCompressedPackageCap + 1;
  std::size_t filled = 0;
  bytes.resize(64 * 1024);
  while (filled < kLimit) {
    if (filled == bytes.size()) bytes.resize(std::min(kLimit, bytes.size() * 2));
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(Kind::io, os_error_text(errno), path.string());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

class Output {
 public:
  explicit Output(const PluginDevStreams& streams) : streams_(streams) {}
  std::expected<void, PluginDevError> out(std::string_view text) const {
    if (auto error = streams_.out(text)) return failure(Kind::io, *error, std::string(kStdStreamsPath));
    return {};
  }
  std::expected<void, PluginDevError> err(std::string_view text) const {
    if (auto error = streams_.err(text)) return failure(Kind::io, *error, std::string(kStdStreamsPath));
    return {};
  }

 private:
  const PluginDevStreams& streams_;
};

// The trust settings of the user layer alone: a project cannot pin its own publishers. No
// configuration file at all leaves the defaults (no pins, unsigned local packages refused).
std::expected<config::PluginTrustConfig, PluginDevError> user_trust_settings() {
  const std::optional<std::filesystem::path> dir = config::user_config_dir();
  if (!dir) return config::PluginTrustConfig{};
  auto loaded = config::load_from_files(*dir, std::nullopt);
  if (!loaded) {
    if (loaded.error().get_if<config::error::NoConfigFound>()) return config::PluginTrustConfig{};
    return failure(Kind::trust_configuration, loaded.error().display());
  }
  return loaded->plugin_trust.value_or(config::PluginTrustConfig{});
}

std::expected<void, PluginDevError> verify_signature(const extensions::PluginPackageV1& package,
                                                     const extensions::PluginManifestV1& manifest, const Output& output) {
  auto trust = OW_TRY(user_trust_settings());
  auto root = extensions::production_trusted_root();
  if (!root) return message("production trust root unavailable: " + root.error());
  const extensions::PluginVerificationInputV1 input{package, manifest.name, trust, *root, true};
  auto verified = extensions::verify_plugin_package_v1(input);
  if (!verified) return message("verification failed: " + verified.error().display());
  const auto* done = std::get_if<extensions::PluginVerificationOutcomeV1::Verified>(&verified->v);
  if (!done) return message("signed verification returned no verified signature");
  return output.out(fmt::format("PASS: signature verified (digest {}) signer={} issuer={}\n",
                                done->package_digest.to_hex_string(), done->provenance.identity(),
                                done->provenance.issuer()));
}

std::expected<void, PluginDevError> verify(const pd::VerifyArgs& args, const Output& output) {
  auto bytes = OW_TRY(read_package_file(args.file));
  auto package = extensions::parse_plugin_package_v1(bytes);
  if (!package) return failure(Kind::invalid_package, package.error().display());
  bytes.clear();
  bytes.shrink_to_fit();
  auto manifest = extensions::PluginManifestV1::parse(package->manifest_json());
  if (!manifest) return failure(Kind::invalid_manifest, manifest.error().display());
  auto declarations = extensions::scan_plugin_declarations_v1(package->bundle_wasm());
  if (!declarations) return failure(Kind::invalid_declarations, declarations.error().display());
  auto vfs = extensions::PluginVfsIndexV1::build(declarations->vfs_records());
  if (!vfs) return message("invalid plugin VFS: " + vfs.error().display());

  if (auto r = output.out(fmt::format("manifest: name={} version={}\n", manifest->name.as_str(),
                                      manifest->version.text));
      !r)
    return r;
  if (auto r = output.out(fmt::format("sections: capabilities={} tools={} config_schema={} lifecycle={} vfs={}\n",
                                      declarations->capabilities().size(), declarations->tools().size(),
                                      declarations->config_schema().has_value(),
                                      declarations->persist_across_clear, vfs->len()));
      !r)
    return r;

  if (!package->sigstore_bundle_json()) {
    if (args.require_signature) return message("signature required: package is unsigned");
    return output.out("PASS: package is structurally valid and unsigned (offline preflight only)\n");
  }
  return verify_signature(*package, *manifest, output);
}

std::unexpected<PluginDevError> io_failure(const std::filesystem::path& path, int error_number) {
  return failure(Kind::io, os_error_text(error_number), path.string());
}

std::unexpected<PluginDevError> tool_failure(ToolError error) {
  return std::unexpected(PluginDevError{Kind::tool, {}, {}, std::move(error)});
}

std::expected<std::filesystem::path, PluginDevError> project_dir(const std::optional<std::filesystem::path>& given) {
  auto dir = resolve_plugin_project_dir(given);
  if (!dir) return failure(Kind::io, dir.error().error, dir.error().path);
  return std::move(*dir);
}

std::expected<std::string, PluginDevError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure(path, errno);
  base::UniqueFd owned(fd);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(path, errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- doctor -------------------------------------------------------------------------------------

std::expected<void, PluginDevError> doctor(const Output& output) {
  bool failed = false;
  for (const ToolProbe& probe : probe_required_tools()) {
    const RequiredTool& tool = *probe.tool;
    if (!probe.found()) {
      OW_PLUGIN_DEV_TRY(output.out(fmt::format("{}: missing status=error ({}; see official install documentation)\n",
                                               tool.name, tool.install_hint)));
      failed = true;
      continue;
    }
    const std::string_view status = !probe.version                                            ? "error"
                                    : version_probe_matches(*probe.version, tool.tested_version) ? "ok"
                                                                                               : "warning";
    OW_PLUGIN_DEV_TRY(output.out(fmt::format("{}: found ({}) version={} expected={} status={}\n", tool.name,
                                             probe.path->string(), probe.version.value_or("unavailable"),
                                             tool.tested_version, status)));
    if (status == "warning") {
      OW_PLUGIN_DEV_TRY(output.err(fmt::format("warning: {} version does not exactly match {}; compatibility is "
                                               "untested ({})\n",
                                               tool.name, tool.tested_version, tool.install_hint)));
    } else if (status == "error") {
      OW_PLUGIN_DEV_TRY(output.err(fmt::format("error: {} version unavailable; expected {} ({})\n", tool.name,
                                               tool.tested_version, tool.install_hint)));
      failed = true;
    }
  }
  if (auto cosign = find_executable_on_path("cosign")) {
    OW_PLUGIN_DEV_TRY(output.out(fmt::format("cosign: found ({}) workflow=signing status=advisory\n", cosign->string())));
  } else {
    OW_PLUGIN_DEV_TRY(output.out(fmt::format("cosign: missing workflow=signing status=advisory ({})\n", sigstore_docs())));
  }
  OW_PLUGIN_DEV_TRY(output.err(fmt::format("note: {}; signing contacts public Sigstore services\n", kCompatibilityMatrix)));
  if (failed) return message("plugin-dev doctor found missing build tools; no tools were installed or downloaded");
  return {};
}

// ---- build --------------------------------------------------------------------------------------

std::string stderr_summary(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "(no stderr)";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Our environment with only PATH replaced.
std::vector<std::string> tool_environment(const std::string& path) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("PATH=")) environment.emplace_back(text);
  }
  environment.push_back("PATH=" + path);
  return environment;
}

std::expected<void, PluginDevError> run_tool(const ToolProbe& tool, const std::vector<std::string>& environment,
                                             const std::vector<std::string>& args) {
  const std::string name(tool.tool->name);
  auto run = run_captured(*tool.path, args, environment);
  if (!run) return tool_failure({ToolError::Kind::failed, name, {}, run.error(), run.error()});
  if (!run->status.success())
    return tool_failure({ToolError::Kind::failed, name, {}, describe_exit_status(run->status), stderr_summary(run->err)});
  return {};
}

// The tools' parent directories in table order, each once.
std::expected<std::string, PluginDevError> controlled_path(const std::vector<ToolProbe>& probes) {
  std::vector<std::string> dirs;
  for (const ToolProbe& probe : probes) {
    const std::filesystem::path& path = *probe.path;
    if (path.empty() || path == path.root_path()) return message(fmt::format("tool {} has no parent directory", probe.tool->name));
    std::string dir = path.parent_path().string();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  std::string joined;
  for (const std::string& dir : dirs) {
    if (dir.find(':') != std::string::npos)
      return message("failed to construct controlled tool PATH: path segment contains separator `:`");
    if (!joined.empty() || &dir != &dirs.front()) joined += ':';
    joined += dir;
  }
  return joined;
}

std::expected<void, PluginDevError> build(const pd::BuildArgs& args, const Output& output) {
  auto project = OW_TRY(project_dir(args.project));
  const std::vector<ToolProbe> probes = probe_required_tools();
  for (const ToolProbe& probe : probes)
    if (!probe.found())
      return tool_failure({ToolError::Kind::missing, std::string(probe.tool->name), std::string(probe.tool->install_hint),
                           {}, {}});
  for (const ToolProbe& probe : probes) {
    const RequiredTool& tool = *probe.tool;
    if (!probe.version || !version_probe_matches(*probe.version, tool.tested_version))
      OW_PLUGIN_DEV_TRY(output.err(fmt::format("warning: {} version probe did not match tested compatibility {}; "
                                               "continuing ({})\n",
                                               tool.name, tool.tested_version, tool.install_hint)));
  }
  auto path = OW_TRY(controlled_path(probes));
  const std::vector<std::string> environment = tool_environment(path);
  const auto tool = [&](std::string_view name) { return *std::find_if(probes.begin(), probes.end(), [&](const ToolProbe& p) {
    return p.tool->name == name;
  }); };

  const std::filesystem::path dist = project / "dist";
  std::error_code ec;
  std::filesystem::create_directories(dist, ec);
  if (ec) return io_failure(dist, ec.value());
  const std::string index_ts = (project / "src" / "index.ts").string();
  const std::string index_d_ts = (project / "src" / "index.d.ts").string();
  const std::string bundle_js = (dist / "bundle.js").string();
  const std::string raw_wasm = (dist / "bundle.raw.wasm").string();
  const std::string merged_wasm = (dist / "bundle.merged.wasm").string();
  const std::string bundle_wasm = (dist / "bundle.wasm").string();
  const std::pair<std::string_view, std::vector<std::string>> steps[] = {
      {"esbuild", {"--bundle", "--format=cjs", "--target=es2020", index_ts, "--outfile=" + bundle_js}},
      {"extism-js", {bundle_js, "-i", index_d_ts, "-o", raw_wasm}},
      {"wasm-merge", {raw_wasm, "extism", "-o", merged_wasm}},
      {"wasm-opt", {merged_wasm, "-o", bundle_wasm, "--strip-debug", "--vacuum"}},
  };
  for (const auto& [name, step_args] : steps) OW_PLUGIN_DEV_TRY(run_tool(tool(name), environment, step_args));
  return output.out(fmt::format("built {}\n", bundle_wasm));
}

// ---- add ----------------------------------------------------------------------------------------

bool single_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto lead = static_cast<unsigned char>(name[i]);
    char32_t cp = lead;
    std::size_t len = 1;
    if (lead >= 0xF0) {
      cp = lead & 0x07, len = 4;
    } else if (lead >= 0xE0) {
      cp = lead & 0x0F, len = 3;
    } else if (lead >= 0xC0) {
      cp = lead & 0x1F, len = 2;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (cp == '/' || cp == '\\' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

std::string fill(std::string_view templ, std::string_view name) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hole = templ.find("{}", at);
    out.append(templ.substr(at, hole - at));
    if (hole == std::string_view::npos) return out;
    out.append(name);
    at = hole + 2;
  }
}

std::expected<void, PluginDevError> add(const pd::AddArgs& args, const Output& output) {
  const std::string& name = args.resource.name;
  if (!single_component(name)) return message("resource name must be a single non-empty path component");
  auto project = OW_TRY(project_dir(args.resource.project));
  const std::filesystem::path resources = project / "resources";
  std::filesystem::path target;
  std::string_view templ;
  switch (args.kind) {
    case pd::AddKind::skill:
      target = resources / "skills" / name / "SKILL.md";
      templ = "---\nname: {}\ndescription: Describe this skill.\n---\n\n# {}\n\nWrite the skill instructions here.\n";
      break;
    case pd::AddKind::subagent:
      target = resources / "subagents" / (name + ".md");
      templ = "---\nname: {}\ndescription: Describe this subagent.\n---\n\nWrite the subagent instructions here.\n";
      break;
    case pd::AddKind::facet:
      target = resources / "facets" / (name + ".md");
      templ = "---\nname: {}\n---\n\nWrite the facet instructions here.\n";
      break;
    case pd::AddKind::template_:
      target = resources / "templates" / (name + ".md");
      templ = "Write the template here.\n";
      break;
  }
  const auto refuse = [&] { return message(fmt::format("refusing to overwrite existing resource {}", target.string())); };
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) return refuse();
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return io_failure(target.parent_path(), ec.value());
  // Created exclusively, so a file or link that appeared meanwhile is never written through.
  auto created = base::create_exclusive_nofollow(target, 0644);
  if (!created) {
    if (created.error().error_number == EEXIST) return refuse();
    return failure(Kind::io, created.error().os_message(), target.string());
  }
  const std::string content = fill(templ, name);
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  auto written = base::write_all(created->get(), std::span(data, content.size()), target);
  if (written) written = created->close(target);
  if (!written) {
    std::filesystem::remove(target, ec);
    return failure(Kind::io, written.error().os_message(), target.string());
  }
  return output.out(fmt::format("created {}\n", target.string()));
}

// ---- pack ---------------------------------------------------------------------------------------

std::expected<void, PluginDevError> pack(const pd::PackArgs& args, const Output& output) {
  auto project = OW_TRY(project_dir(args.project));
  auto document = OW_TRY(read_whole_file(project / "ostrawind.plugin.json"));
  auto declarations = extensions::PluginDeclarations::parse(document);
  if (!declarations) return failure(Kind::invalid_declarations, declarations.error().display());
  auto module = OW_TRY(read_whole_file(project / "dist" / "bundle.wasm"));
  auto files = extensions::collect_vfs_files(project / "resources");
  if (!files) return failure(Kind::invalid_declarations, files.error().display());
  auto package = extensions::pack_plugin(module, *declarations, *files);
  if (!package) return failure(Kind::invalid_declarations, package.error().display());
  // Replaced in one step: a failed write leaves the previous package, never half of one.
  if (auto written = base::write_file_atomic(args.out, *package, 0644); !written)
    return failure(Kind::io, written.error().os_message(), args.out.string());
  return output.out(fmt::format("packed {}\n", args.out.string()));
}

// ---- sign ---------------------------------------------------------------------------------------

// A fresh directory in the system's temporary area, removed with everything in it on every way out.
class SigningDirectory {
 public:
  static std::expected<SigningDirectory, PluginDevError> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "ostrawind-plugin-sign-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return io_failure(".", errno);
    return SigningDirectory(pattern);
  }
  SigningDirectory(SigningDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SigningDirectory(const SigningDirectory&) = delete;
  SigningDirectory& operator=(const SigningDirectory&) = delete;
  SigningDirectory& operator=(SigningDirectory&&) = delete;
  ~SigningDirectory() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SigningDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The input's name with one ".ow-plugin" and then one ".signed" taken off, and ".signed.ow-plugin"
// put on, beside the input.
std::filesystem::path signed_package_path(const std::filesystem::path& input) {
  std::string name = input.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) name = "plugin.ow-plugin";
  for (std::string_view suffix : {std::string_view(".ow-plugin"), std::string_view(".signed")})
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return input.parent_path() / (name + ".signed.ow-plugin");
}

std::expected<void, PluginDevError> sign(const pd::SignArgs& args, const Output& output) {
  auto bytes = OW_TRY(read_package_file(args.file));
  auto package = extensions::parse_plugin_package_v1(bytes);
  if (!package) return failure(Kind::invalid_package, package.error().display());
  bytes.clear();
  bytes.shrink_to_fit();
  auto framed = extensions::framed_plugin_input_v1(package->manifest_json(), package->bundle_wasm());
  if (!framed) return failure(Kind::invalid_package, framed.error().display());

  const std::optional<std::filesystem::path> cosign = find_executable_on_path("cosign");
  if (!cosign)
    return tool_failure({ToolError::Kind::missing, "cosign",
                         "install cosign from " + std::string(sigstore_docs()) +
                             "; plugin-dev never installs or downloads tools.",
                         {}, {}});
  auto directory = OW_TRY(SigningDirectory::create());
  const std::filesystem::path input = directory.path() / "framed-input.bin";
  const std::filesystem::path bundle_path = directory.path() / "sigstore.bundle.json";
  if (auto written = base::write_file_atomic(input, *framed, 0600); !written)
    return failure(Kind::io, written.error().os_message(), input.string());
  framed->clear();
  framed->shrink_to_fit();

  // Keyless signing needs the developer's own environment (browser, identity token, proxy).
  auto run = run_captured(*cosign, {"sign-blob", "--yes", "--bundle", bundle_path.string(), input.string()}, std::nullopt);
  if (!run) return tool_failure({ToolError::Kind::failed, "cosign", {}, run.error(), run.error()});
  if (!run->status.success())
    return tool_failure({ToolError::Kind::failed, "cosign", {}, describe_exit_status(run->status), stderr_summary(run->err)});
  auto bundle = OW_TRY(read_whole_file(bundle_path));
  auto signed_package = extensions::embed_signature(*package, bundle);
  if (!signed_package) {
    const extensions::PluginPackingError& error = signed_package.error();
    // The command's own prefix names the kind already.
    return failure(Kind::invalid_signature_bundle,
                   error.kind == extensions::PluginPackingError::Kind::InvalidSignatureBundle ? error.reason
                                                                                              : error.display());
  }

  const std::filesystem::path out = args.out ? *args.out : signed_package_path(args.file);
  if (!args.force) {
    if (out == args.file) return message("refusing to overwrite the input package; pass --force to replace it");
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0)
      return message(fmt::format("refusing to overwrite existing output {}; pass --force to replace it", out.string()));
  }
  // Moved into place only when complete: the output is the old file or the signed package.
  if (auto written = base::write_file_atomic(out, *signed_package, 0644); !written)
    return failure(Kind::io, written.error().os_message(), out.string());
  OW_PLUGIN_DEV_TRY(output.out(fmt::format("signed {}\n", out.string())));
  return output.out("signing contacted public Sigstore services via keyless cosign\n");
}

// ---- install ------------------------------------------------------------------------------------

std::expected<void, PluginDevError> install(const pd::InstallArgs& args, const Output& output) {
  auto project = OW_TRY(project_dir(args.project));
  const std::string file_name = args.file.filename().native();
  if (!base::is_valid_utf8(file_name)) return message("package filename is not valid UTF-8");
  auto bytes = OW_TRY(read_package_file(args.file));
  auto package = extensions::parse_plugin_package_v1(bytes);
  if (!package) return failure(Kind::invalid_package, package.error().display());
  auto manifest = extensions::PluginManifestV1::parse(package->manifest_json());
  if (!manifest) return failure(Kind::invalid_manifest, manifest.error().display());
  const std::string& name = manifest->name.as_str();
  const std::string plain = name + ".ow-plugin";
  const std::string signed_name = name + ".signed.ow-plugin";
  if (file_name != plain && file_name != signed_name)
    return message(fmt::format("package filename {} does not match manifest name; expected {} or {}",
                               extensions::quote_text(file_name), extensions::quote_text(plain),
                               extensions::quote_text(signed_name)));

  const std::optional<std::filesystem::path> config_dir = config::user_config_dir();
  if (!config_dir)
    return message("cannot resolve the user config directory; trusted plugin installation is unavailable");
  auto dir = extensions::plugin_install_dir(*config_dir, project);
  if (!dir) return message(dir.error().display());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return failure(Kind::io, os_error_text(ec.value()), dir->string());

  const std::filesystem::path target = *dir / plain;
  if (struct stat st {}; ::lstat(target.c_str(), &st) == 0) {
    auto existing = OW_TRY(read_package_file(target));
    if (auto parsed = extensions::parse_plugin_package_v1(existing); !parsed)
      return message("existing install is not a valid package: " + parsed.error().display());
    if (existing == bytes) return output.out(fmt::format("already installed {}\n", target.string()));
    if (!args.force)
      return message(fmt::format("refusing to overwrite existing different package {}; pass --force to replace it",
                                 target.string()));
  } else if (errno != ENOENT) {
    return io_failure(target, errno);
  }
  // Moved into place only when complete: the target is the old package or the new one.
  if (auto written = base::write_file_atomic(target, bytes, 0644); !written)
    return failure(Kind::io, written.error().os_message(), target.string());
  OW_PLUGIN_DEV_TRY(output.out(fmt::format("installed {}\n", target.string())));
  if (package->sigstore_bundle_json())
    return output.out("signed package installed: signature verification will run when the daemon loads it\n");
  return output.out(
      "unsigned-local package: set plugin_trust.allow_unsigned_local = true and approve it interactively on first load\n");
}

std::optional<std::string> write_fd(int fd, std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = base::write_all(fd, std::span(data, text.size()), kStdStreamsPath); !written)
    return written.error().os_message();
  return std::nullopt;
}

}  // namespace

std::string ToolError::display() const {
  if (kind == Kind::missing) return fmt::format("required tool {} is missing ({})", extensions::quote_text(tool), hint);
  return fmt::format("tool {} failed with {}: {}", extensions::quote_text(tool), status, error);
}

std::string PluginDevError::display() const {
  switch (kind) {
    case Kind::tool: return tool_error.display();
    case Kind::message: return text;
    case Kind::io: return fmt::format("I/O error at {}: {}", path, text);
    case Kind::invalid_package: return "invalid plugin package: " + text;
    case Kind::invalid_manifest: return "invalid plugin manifest: " + text;
    case Kind::invalid_declarations: return "invalid plugin declarations: " + text;
    case Kind::invalid_signature_bundle: return "invalid signature bundle: " + text;
    case Kind::trust_configuration: return "plugin trust configuration could not be loaded: " + text;
  }
  return text;
}

std::expected<void, PluginDevError> run_plugin_dev(const PluginDevArgs& args, const PluginDevStreams& streams) {
  const Output output(streams);
  if (const auto* v = std::get_if<pd::VerifyArgs>(&args.command)) return verify(*v, output);
  if (std::holds_alternative<pd::DoctorArgs>(args.command)) return doctor(output);
  if (const auto* b = std::get_if<pd::BuildArgs>(&args.command)) return build(*b, output);
  if (const auto* p = std::get_if<pd::PackArgs>(&args.command)) return pack(*p, output);
  if (const auto* a = std::get_if<pd::AddArgs>(&args.command)) return add(*a, output);
  if (const auto* i = std::get_if<pd::InstallArgs>(&args.command)) return install(*i, output);
  return sign(std::get<pd::SignArgs>(args.command), output);
}

CommandOutcome run(const PluginDevArgs& args) {
  // Both streams stay locked for the run, so nothing else in the process writes between its lines.
  ::flockfile(stdout);
  ::flockfile(stderr);
  const PluginDevStreams streams{[](std::string_view t) { return write_fd(STDOUT_FILENO, t); },
                                 [](std::string_view t) { return write_fd(STDERR_FILENO, t); }};
  auto done = run_plugin_dev(args, streams);
  ::funlockfile(stderr);
  ::funlockfile(stdout);
  if (!done) return report(done.error().display());
  return {};
}

}  // namespace ow::cli::commands::plugin_dev
