#include "daemon/agents_context/agents_md.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/log/log.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::agents_context {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentsMdTarget = "ostrawind_daemon::agents_md";

// One decoded character and where it starts.
struct Char {
  char32_t cp = 0;
  std::size_t at = 0;
  std::size_t len = 1;
};

// Invalid bytes decode one by one as U+FFFD, so the scan always advances.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = 0xFFFD;
    if (len == 0 || i + len > s.size()) {
      len = 1;
    } else if (len == 1) {
      cp = b;
    } else {
      cp = b & (0x7F >> len);
      bool ok = true;
      for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
      if (!ok) {
        cp = 0xFFFD;
        len = 1;
      }
    }
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

// The Unicode White_Space property.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool opens_reference(char32_t before) {
  return is_whitespace(before) || before == '"' || before == '\'' || before == '(' || before == '<' || before == '[' ||
         before == '{';
}

bool ends_bare(char32_t c) { return is_whitespace(c) || c == ')' || c == '<' || c == '>' || c == ']' || c == '}'; }

bool trailing_punctuation(char c) { return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?'; }

}  // namespace

std::string render_agents_body(const fs::path& path, std::string_view raw, const templating::TemplateContext& context) {
  templating::FrontMatterParse parsed = templating::parse_front_matter(raw);
  const templating::OstrawindFrontMatter kind = templating::classify_ostrawind_front_matter(parsed.front_matter);
  if (std::holds_alternative<templating::OstrawindFrontMatter::Absent>(kind.v)) return std::move(parsed.body);
  if (const auto* invalid = std::get_if<templating::OstrawindFrontMatter::Invalid>(&kind.v)) {
    OW_LOG_WARN(kAgentsMdTarget, "invalid AGENTS.md ostrawind front matter; using raw body", {"path", path.string()},
                {"path_in_front_matter", "$.ostrawind"}, {"message", invalid->message});
    return std::move(parsed.body);
  }
  auto rendered = templating::render_template(parsed.body, context);
  if (!rendered) {
    OW_LOG_WARN(kAgentsMdTarget, "AGENTS.md template render failed; using raw body", {"path", path.string()},
                {"err", rendered.error().display()});
    return std::move(parsed.body);
  }
  return std::move(*rendered);
}

std::vector<fs::path> linked_context_paths(std::string_view body, const fs::path& base) {
  const std::vector<Char> chars = decode(body);
  std::vector<fs::path> out;
  const auto take = [&](std::string path) {
    if (path.empty()) return;
    fs::path p(std::move(path));
    if (p.is_absolute()) return;
    out.push_back(base / p);
  };
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i].cp != '@' || (i > 0 && !opens_reference(chars[i - 1].cp))) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < chars.size() && chars[j].cp == '"') {
      std::string path;
      bool closed = false;
      for (++j; j < chars.size(); ++j) {
        if (chars[j].cp == '\\' && j + 1 < chars.size()) {
          ++j;
          path.append(body.substr(chars[j].at, chars[j].len));
          continue;
        }
        if (chars[j].cp == '"') {
          closed = true;
          break;
        }
        path.append(body.substr(chars[j].at, chars[j].len));
      }
      if (!closed) {
        i += 2;   // nothing closes it; the rest is scanned as plain text
        continue;
      }
      take(std::move(path));
      i = j + 1;
      continue;
    }
    std::size_t end = j;
    while (end < chars.size() && !ends_bare(chars[end].cp)) ++end;
    while (end > j && chars[end - 1].len == 1 && trailing_punctuation(static_cast<char>(chars[end - 1].cp))) --end;
    if (end == j) {
      i = j;
      continue;
    }
    const std::size_t from = chars[j].at;
    const std::size_t to = chars[end - 1].at + chars[end - 1].len;
    take(std::string(body.substr(from, to - from)));
    i = end;
  }
  return out;
}

std::vector<std::string> sorted_tool_names(const core::ToolMap& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& entry : tools) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

boost::json::value front_matter_json_schema() {
  boost::json::object property;
  property["description"] =
      "Set to `true` to let Ostrawind render this file as a template. Omit it\nto include the file verbatim.";
  property["const"] = true;
  boost::json::object properties;
  properties["ostrawind"] = std::move(property);
  boost::json::object root;
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  root["title"] = "AGENTS.md frontmatter";
  root["type"] = "object";
  root["properties"] = std::move(properties);
  root["required"] = boost::json::array{"ostrawind"};
  return root;
}

}  // namespace ow::daemon::agents_context
