#include "core/tool/tool_paths.hpp"

#include <filesystem>

#include <boost/json/value.hpp>

#include "base/utf8.hpp"

namespace ow::core {

namespace fs = std::filesystem;

std::vector<std::string> raw_path_strings(const boost::json::value& input) {
  std::vector<std::string> out;
  const auto* object = input.if_object();
  if (object == nullptr) return out;
  const boost::json::value* path = object->if_contains("path");
  if (path == nullptr) return out;
  if (const auto* text = path->if_string()) {
    out.emplace_back(*text);
  } else if (const auto* list = path->if_array()) {
    for (const boost::json::value& item : *list) {
      if (const auto* element = item.if_string()) out.emplace_back(*element);
    }
  }
  return out;
}

namespace {

bool is_normal(const fs::path& component) {
  const std::string& text = component.native();
  return !text.empty() && text != "/" && text != "." && text != "..";
}

bool has_glob_character(const std::string& text) { return text.find_first_of("*?[{") != std::string::npos; }

std::string text_of(const fs::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace

GlobSearchSpec glob_search_spec(std::optional<std::string_view> root, std::string_view pattern) {
  if (root && !base::trim_unicode_whitespace(*root).empty()) return {std::string(*root), std::string(pattern)};
  const fs::path whole{std::string(pattern)};
  std::vector<fs::path> parts;
  for (const fs::path& component : whole) {
    if (!component.empty()) parts.push_back(component);
  }
  // Without a component of the pattern, its file name, or the whole pattern.
  auto pattern_or_name = [&](const fs::path& rest) {
    if (!rest.empty()) return text_of(rest);
    return whole.has_filename() ? text_of(whole.filename()) : std::string(pattern);
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_normal(parts[i]) || !has_glob_character(parts[i].native())) continue;
    fs::path before;
    fs::path rest;
    for (std::size_t j = 0; j < i; ++j) before /= parts[j];
    for (std::size_t j = i; j < parts.size(); ++j) rest /= parts[j];
    return {before.empty() ? std::string(".") : text_of(before), pattern_or_name(rest)};
  }
  if (whole.is_absolute()) return {std::string(pattern), whole.has_filename() ? text_of(whole.filename()) : "."};
  if (parts.size() >= 2) return {text_of(whole.parent_path()), pattern_or_name(whole.filename())};
  return {".", std::string(pattern)};
}

}  // namespace ow::core
