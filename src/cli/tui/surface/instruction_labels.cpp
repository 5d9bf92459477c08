#include "cli/tui/surface/instruction_labels.hpp"

#include <filesystem>

#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

namespace fs = std::filesystem;

// The components of a path, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string label_under(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path);
  const std::vector<fs::path> base_parts = components(fs::path(base));
  const std::vector<fs::path> path_parts = components(fs::path(path));
  if (path_parts.size() < base_parts.size() || !std::equal(base_parts.begin(), base_parts.end(), path_parts.begin())) {
    return std::string(path);
  }
  fs::path rest;
  for (std::size_t i = base_parts.size(); i < path_parts.size(); ++i) rest /= path_parts[i];
  return rest.generic_string();
}

}  // namespace

std::string instruction_file_label(const CardRenderContext& context, std::string_view path) {
  const std::string_view base = context.view ? context.view->base_directory : std::string_view{};
  return tui_text::sanitize(label_under(base, path));
}

std::vector<std::string> instruction_lines(const ConversationView& view, const entry::AgentInstructions& instructions) {
  CardRenderContext context;
  context.view = &view;
  std::vector<std::string> out;
  out.reserve(instructions.paths.size());
  for (const std::string& path : instructions.paths) out.push_back(instruction_file_label(context, path));
  return out;
}

}  // namespace ow::cli::tui
