#include "daemon/permissions/tool_path_metadata.hpp"

#include <array>

#include <boost/json.hpp>

#include "base/utf8.hpp"

namespace ow::daemon::permissions {
namespace {

std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > pos && text.substr(pos, end - pos) != ".") out.push_back(text.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

bool has_meta(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

}  // namespace

std::optional<std::string_view> tool_path_argument(std::string_view tool) {
  static constexpr std::array<std::string_view, 10> kTools{
      "file_read",          "file_write",         "file_delete", "file_edit_search_replace", "file_read_hashline",
      "file_edit_hashline", "flag_important",     "grep",        "pushd",                    "glob"};
  for (auto t : kTools)
    if (t == tool) return "path";
  return std::nullopt;
}

std::vector<std::string> raw_path_strings(const boost::json::value& input) {
  std::vector<std::string> out;
  const auto* object = input.if_object();
  const auto* path = object ? object->if_contains("path") : nullptr;
  if (!path) return out;
  if (const auto* s = path->if_string()) {
    out.emplace_back(s->data(), s->size());
  } else if (const auto* array = path->if_array()) {
    for (const auto& element : *array)
      if (const auto* e = element.if_string()) out.emplace_back(e->data(), e->size());
  }
  return out;
}

bool is_flag_important_remove(std::string_view tool, const boost::json::value& input) {
  if (tool != "flag_important") return false;
  const auto* object = input.if_object();
  const auto* remove = object ? object->if_contains("remove") : nullptr;
  return remove && remove->is_bool() && remove->get_bool();
}

GlobSearchSpec glob_search_spec(std::optional<std::string_view> path, std::string_view pattern) {
  if (path && !base::trim_unicode_whitespace(*path).empty()) return {std::string(*path), std::string(pattern)};
  const bool absolute = pattern.starts_with('/');
  const auto parts = split_components(pattern);
  GlobSearchSpec spec;
  std::size_t meta = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (has_meta(parts[i])) {
      meta = i;
      break;
    }
  if (meta < parts.size()) {
    if (meta > 0) {
      spec.root = join(parts, 0, meta, absolute);
      spec.pattern = join(parts, meta, parts.size(), false);
    } else if (absolute) {
      spec.root = "/";
      spec.pattern = join(parts, 0, parts.size(), false);
    } else {
      spec.pattern = join(parts, 0, parts.size(), false);
    }
  } else if (absolute) {
    spec.root = std::string(pattern);
    spec.pattern = parts.empty() ? std::string(".") : std::string(parts.back());
  } else if (parts.size() >= 2) {
    spec.root = join(parts, 0, parts.size() - 1, false);
    spec.pattern = std::string(parts.back());
  } else if (parts.size() == 1) {
    spec.pattern = std::string(parts.front());
  }
  if (spec.root.empty()) spec.root = ".";
  if (spec.pattern.empty()) spec.pattern = parts.empty() ? std::string(pattern) : std::string(parts.back());
  return spec;
}

std::vector<std::string> shell_exec_commands(const boost::json::value& input) {
  const auto* object = input.if_object();
  const auto* command = object ? object->if_contains("command") : nullptr;
  if (command && command->is_string()) return {std::string(command->get_string())};
  return {};
}

bool is_shell_tool(std::string_view tool) {
  return tool == "shell_exec" || tool == "shell_monitor" || tool == "shell_service";
}

}  // namespace ow::daemon::permissions
