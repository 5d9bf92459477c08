#include "cli/commands/plugin_dev/plugin_dev.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "extensions/plugin_manifest.hpp"
#include "extensions/plugin_package.hpp"
#include "extensions/plugin_sections.hpp"
#include "extensions/plugin_vfs.hpp"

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

 private:
  const PluginDevStreams& streams_;
};

std::expected<void, PluginDevError> verify(const pd::VerifyArgs& args, const Output& output) {
  auto bytes = read_package_file(args.file);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto package = extensions::parse_plugin_package_v1(*bytes);
  if (!package) return failure(Kind::invalid_package, package.error().display());
  bytes->clear();
  bytes->shrink_to_fit();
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
  // A signed package is never passed without its signature checked, and that check is not
  // part of this build.
  return message("verification failed: signature verification is not available in this build");
}

std::string_view subcommand_path(const pd::PluginDevCommand& command) {
  static constexpr std::string_view kNames[] = {"doctor", "sign", "verify", "build", "pack", "install", "add"};
  return kNames[command.index()];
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
  std::string path = "plugin-dev " + std::string(subcommand_path(args.command));
  return message("`ostrawind " + path + "` is not available in this build yet");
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
