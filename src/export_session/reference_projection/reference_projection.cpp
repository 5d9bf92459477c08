#include "export_session/reference_projection/reference_projection.hpp"

#include <algorithm>
#include <array>

#include "core/tool/ref_scanner.hpp"

namespace ow::export_session {

namespace {

constexpr std::string_view kMarker = "<ostrawind-ref type=\"";
constexpr std::string_view kNameOpen = "\" name=\"";
constexpr std::string_view kClose = "\"/>";

bool typed_name_char(char c, bool model) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '.' || c == '/' || c == ':' || c == '_') return true;
  return model && (c == '(' || c == ')');
}

struct Match {
  ProjectedSegment segment;
  std::size_t length = 0;  // of the whole tag
};

std::optional<Match> match_typed(std::string_view at, std::string_view type) {
  const std::size_t prefix = kMarker.size() + type.size() + kNameOpen.size();
  if (at.size() < prefix || at.substr(kMarker.size(), type.size()) != type ||
      at.substr(kMarker.size() + type.size(), kNameOpen.size()) != kNameOpen) {
    return std::nullopt;
  }
  const std::size_t close = at.find(kClose, prefix);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = at.substr(prefix, close - prefix);
  if (name.empty() || name.find(kMarker) != std::string_view::npos) return std::nullopt;
  const bool model = type == "model";
  if (!std::all_of(name.begin(), name.end(), [&](char c) { return typed_name_char(c, model); })) return std::nullopt;
  std::string token = "@";
  token += type;
  token += ':';
  token += name;
  return Match{{std::move(token), SegmentReference{std::string(name), type}}, close + kClose.size()};
}

// Unicode white space, decoded from UTF-8; bytes that do not decode are not white space.
bool has_quote_or_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    if (cp == '"' || cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
        (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000) {
      return true;
    }
  }
  return false;
}

std::optional<Match> match_file(std::string_view at, const ReferenceKinds& kinds) {
  constexpr std::string_view kFilePrefix = "<ostrawind-ref type=\"file\" name=\"";
  if (!at.starts_with(kFilePrefix)) return std::nullopt;
  const std::size_t close = at.find(kClose, kFilePrefix.size());
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view raw = at.substr(kFilePrefix.size(), close - kFilePrefix.size());
  if (raw.find(kMarker) != std::string_view::npos) return std::nullopt;
  std::optional<std::string> name = core::unescape_xml_attribute(raw);
  if (!name || name->empty()) return std::nullopt;
  std::string display = *name;
  if (const auto it = kinds.find(*name); it != kinds.end() && it->second == "directory" && !display.ends_with('/')) {
    display += '/';
  }
  std::string token;
  if (has_quote_or_space(display)) {
    token = "@\"";
    for (char c : display) {
      if (c == '"') token += '\\';
      token += c;
    }
    token += '"';
  } else {
    token = "@" + display;
  }
  return Match{{std::move(token), SegmentReference{std::move(*name), "file"}}, kFilePrefix.size() + raw.size() + kClose.size()};
}

}  // namespace

std::vector<ProjectedSegment> project_segments(std::string_view text, const ReferenceKinds& kinds) {
  std::vector<ProjectedSegment> out;
  std::string_view rest = text;
  while (true) {
    const std::size_t at = rest.find(kMarker);
    if (at == std::string_view::npos) break;
    if (at > 0) out.push_back({std::string(rest.substr(0, at)), std::nullopt});
    const std::string_view tag = rest.substr(at);
    std::optional<Match> m;
    for (std::string_view type : {std::string_view("skill"), std::string_view("subagent"), std::string_view("model")}) {
      if ((m = match_typed(tag, type))) break;
    }
    if (!m) m = match_file(tag, kinds);
    if (!m) {
      out.push_back({std::string(kMarker), std::nullopt});
      rest = tag.substr(kMarker.size());
      continue;
    }
    out.push_back(std::move(m->segment));
    rest = tag.substr(m->length);
  }
  if (!rest.empty()) out.push_back({std::string(rest), std::nullopt});
  return out;
}

std::string canonical_visible_prompt(std::string_view text) {
  std::string out;
  for (const ProjectedSegment& s : project_segments(text, {})) out += s.text;
  return out;
}

bool contains_ostrawind_ref(std::string_view text) { return text.find(kMarker) != std::string_view::npos; }

std::vector<SegmentLine> split_segment_newlines(ProjectedSegment segment) {
  std::vector<SegmentLine> out;
  std::string_view rest = segment.text;
  bool first = true;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    if (!first) out.emplace_back(LineBreak{});
    first = false;
    if (!piece.empty()) out.emplace_back(ProjectedSegment{std::string(piece), segment.reference});
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return out;
}

}  // namespace ow::export_session
