#include "cli/commands/vfs.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/file_ops.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::cli::commands::vfs {
namespace tree = daemon::vfs;

std::expected<std::string, std::string> render(const VfsCommand& command) {
  if (const auto* cat = std::get_if<VfsCatArgs>(&command)) {
    auto text = tree::read_uri(cat->uri);
    if (!text) return std::unexpected(text.error().display());
    return std::move(*text);
  }
  const auto& ls = std::get<VfsLsArgs>(command);
  if (!ls.uri) return std::string(tree::kScheme) + "\n";  // the one scheme there is
  auto entries = tree::list_uri(*ls.uri);
  if (!entries) return std::unexpected(entries.error().display());
  std::string out;
  for (const tree::VfsEntry& entry : *entries) out += entry.name + (entry.is_dir ? "/\n" : "\n");
  return out;
}

CommandOutcome run(const VfsArgs& args) {
  auto text = render(args.command);
  if (!text) return report(text.error());
  if (!text->empty() && !write_all(STDOUT_FILENO, *text))
    return report("failed to write to stdout: " + base::FileError{"", {}, errno}.os_message());
  return {};
}

}  // namespace ow::cli::commands::vfs
