#include "daemon/templating/local_resources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::templating {

namespace {

constexpr std::string_view kLocalResourcesTarget = "ostrawind_daemon::local_resources";
constexpr std::array<std::string_view, 8> kNotFileReferences = {"@@", "@:", "@skill:", "@s:", "@subagent:", "@a:", "@model:", "@m:"};

bool ends_bare_path(char32_t c) {
  return base::is_unicode_whitespace(c) || c == U'"' || c == U')' || c == U',' || c == U';' || c == U'<' || c == U'>' ||
         c == U'@' || c == U'\\' || c == U']' || c == U'}';
}

// The reference after the "@" at `at`, or nothing.
std::optional<RawLocalResourceRef> parse_after_at(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size() || text[i] == '@' || text[i] == ':') return std::nullopt;
  if (text[i] == '"') {
    std::string path;
    ++i;
    while (i < text.size()) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        std::size_t next = i + 1;
        core::next_code_point(text, next);
        path.append(text.substr(i + 1, next - i - 1));
        i = next;
        continue;
      }
      if (c == '"') {
        if (path.empty()) return std::nullopt;
        return RawLocalResourceRef{at, i + 1, std::move(path)};
      }
      path.push_back(c);
      ++i;
    }
    return std::nullopt;
  }
  std::size_t end = i;
  while (end < text.size()) {
    std::size_t next = end;
    if (ends_bare_path(core::next_code_point(text, next))) break;
    end = next;
  }
  if (end == i) return std::nullopt;
  return RawLocalResourceRef{at, end, std::string(text.substr(i, end - i))};
}

std::string brace_safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '{') {
      out += "{{ \"{\" }}";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_not_found(const core::ToolError& e) {
  return std::holds_alternative<core::ToolError::FileNotFound>(e.v) ||
         std::holds_alternative<core::ToolError::FileNotFoundPath>(e.v);
}

struct LocalResourceError {
  enum class Kind { IsDirectory, NotRegularFile, ReadFailure };
  Kind kind;
  std::string path;
  std::string root;
  std::string error;
  bool not_found = false;
  std::string display() const {
    switch (kind) {
      case Kind::IsDirectory:
        return fmt::format("local resource '{}' under {} is a directory; directory insertion is not supported", path, root);
      case Kind::NotRegularFile: return fmt::format("local resource '{}' under {} is not a regular file", path, root);
      case Kind::ReadFailure: return fmt::format("local resource '{}' could not be read under {}: {}", path, root, error);
    }
    return {};
  }
};

std::expected<std::string, LocalResourceError> expand_one(const RawLocalResourceRef& ref, const FilesystemOrigin& origin,
                                                          bool render_as_template) {
  const std::string root = base::utf8_lossy(origin.directory.native());
  auto read_failure = [&](const core::ToolError& e) {
    return std::unexpected(LocalResourceError{LocalResourceError::Kind::ReadFailure, ref.path, root, e.display(), is_not_found(e)});
  };
  auto resolved = project_fs::resolve_existing_path(origin.directory, ref.path);
  if (!resolved) return read_failure(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return std::unexpected(LocalResourceError{LocalResourceError::Kind::ReadFailure, ref.path, root,
                                              std::error_code(errno, std::generic_category()).message(), errno == ENOENT});
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(LocalResourceError{LocalResourceError::Kind::IsDirectory, ref.path, root, {}});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(LocalResourceError{LocalResourceError::Kind::NotRegularFile, ref.path, root, {}});
  }
  auto content = project_fs::read_to_string(origin.directory, ref.path);
  if (!content) return read_failure(content.error());
  std::string_view kept = truncate_at_char_boundary(*content, kLocalResourceMaxBytes);
  std::string path = escape_xml_text(ref.path);
  std::string body = escape_xml_text(kept);
  if (kept.size() < content->size()) body += "\n\n[Local resource content truncated at 65536 bytes.]";
  if (render_as_template) {
    path = brace_safe(path);
    body = brace_safe(body);
  }
  return "<local-resource>\n  <path>" + path + "</path>\n  <content>" + body + "</content>\n</local-resource>";
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string expand_plugin_local_resource_refs(std::string_view text, const services::PluginOrigin& origin,
                                              const services::PluginResourceCatalog& resources, bool escape_braces) {
  const std::vector<RawLocalResourceRef> refs = scan_raw_local_resource_refs(text);
  if (refs.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const RawLocalResourceRef& ref : refs) {
    out.append(text.substr(cursor, ref.start - cursor));
    cursor = ref.end;
    std::expected<std::string, std::string> content = [&]() -> std::expected<std::string, std::string> {
      auto location = OW_TRY(resources.resolve_relative(origin, ref.path));
      return resources.read_text_at(location);
    }();
    if (!content) {
      OW_LOG_INFO("ostrawind_daemon::plugin_resources",
                  "plugin local resource reference could not be expanded; leaving reference unexpanded",
                  {"plugin", origin.plugin}, {"path", ref.path}, {"error", content.error()});
      out.append(text.substr(ref.start, ref.end - ref.start));
      continue;
    }
    const std::string_view kept = truncate_at_char_boundary(*content, kLocalResourceMaxBytes);
    std::string path = escape_xml_text(ref.path);
    std::string body = escape_xml_text(kept);
    if (kept.size() < content->size()) body += "\n\n[Local resource content truncated at 65536 bytes.]";
    if (escape_braces) {
      path = brace_safe(path);
      body = brace_safe(body);
    }
    out += "<local-resource>\n  <path>" + path + "</path>\n  <content>" + body + "</content>\n</local-resource>";
  }
  out.append(text.substr(cursor));
  return out;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, base::floor_char_boundary(text, limit));
}

std::vector<RawLocalResourceRef> scan_raw_local_resource_refs(std::string_view text) {
  std::vector<RawLocalResourceRef> refs;
  bool line_start = true;
  bool fenced = false;
  bool inline_code = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (line_start) {
      std::size_t newline = text.find('\n', i);
      std::string_view line = text.substr(i, newline == std::string_view::npos ? std::string_view::npos : newline - i);
      if (base::trim_unicode_whitespace(line).starts_with("```")) {
        fenced = !fenced;
        i = newline == std::string_view::npos ? text.size() : newline + 1;
        continue;
      }
      line_start = false;
    }
    const char c = text[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (fenced) {
      ++i;
      continue;
    }
    if (c == '`') {
      inline_code = !inline_code;
      ++i;
      continue;
    }
    if (c == '{' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '%' || text[i + 1] == '#')) {
      const std::string_view close = text[i + 1] == '{' ? "}}" : text[i + 1] == '%' ? "%}" : "#}";
      std::size_t end = text.find(close, i + 2);
      if (end != std::string_view::npos) {
        i = end + 2;
        continue;
      }
    }
    if (c == '@' && !inline_code) {
      bool glued = false;
      if (i > 0) {
        std::size_t probe = base::floor_char_boundary(text, i - 1);
        glued = !base::is_unicode_whitespace(core::next_code_point(text, probe));
      }
      std::string_view rest = text.substr(i);
      bool typed = std::any_of(kNotFileReferences.begin(), kNotFileReferences.end(),
                               [rest](std::string_view p) { return rest.starts_with(p); });
      if (!glued && !typed) {
        if (auto ref = parse_after_at(text, i)) {
          i = ref->end;
          refs.push_back(std::move(*ref));
          continue;
        }
      }
    }
    ++i;
  }
  return refs;
}

std::optional<std::string> expand_local_resource_refs(std::string_view text, const std::optional<FilesystemOrigin>& origin,
                                                      bool render_as_template) {
  if (!origin) return std::nullopt;
  std::vector<RawLocalResourceRef> refs = scan_raw_local_resource_refs(text);
  if (refs.empty()) return std::nullopt;
  const std::string definition = base::utf8_lossy(origin->definition_file.native());
  const std::string root = base::utf8_lossy(origin->directory.native());
  std::string out;
  std::size_t copied = 0;
  for (const RawLocalResourceRef& ref : refs) {
    out.append(text.substr(copied, ref.start - copied));
    copied = ref.end;
    auto block = expand_one(ref, *origin, render_as_template);
    if (block) {
      out += *block;
      continue;
    }
    out.append(text.substr(ref.start, ref.end - ref.start));
    if (block.error().not_found) {
      OW_LOG_INFO(kLocalResourcesTarget, "local resource reference not found; leaving reference unexpanded", {"definition", definition},
                  {"root", root}, {"path", ref.path});
    } else {
      OW_LOG_WARN(kLocalResourcesTarget, "local resource reference could not be expanded; leaving reference unexpanded",
                  {"definition", definition}, {"root", root}, {"path", ref.path}, {"error", block.error().display()});
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace ow::daemon::templating
