#include "core/tool/ref_scanner.hpp"

#include <unordered_set>

#include "core/tool/ref_converter.hpp"

namespace ow::core {
namespace {

constexpr std::string_view kAnyTagOpen = "<ostrawind-ref type=\"";
constexpr std::string_view kTagClose = "\"/>";

// Calls `accept` with each raw name value of a tag of `kind`, in one forward pass.
template <typename Accept>
void scan_tags(std::string_view text, std::string_view kind, Accept&& accept) {
  std::string opening = std::string(kAnyTagOpen) + std::string(kind) + "\" name=\"";
  std::size_t from = 0;
  while (true) {
    std::size_t open = text.find(opening, from);
    if (open == std::string_view::npos) return;
    std::size_t value_start = open + opening.size();
    std::size_t close = text.find(kTagClose, value_start);
    if (close == std::string_view::npos) {
      from = value_start;
      continue;
    }
    std::string_view value = text.substr(value_start, close - value_start);
    if (std::size_t inner = value.find(kAnyTagOpen); inner != std::string_view::npos) {
      from = value_start + inner;  // the outer tag is malformed; the inner one may be whole
      continue;
    }
    accept(value);
    from = close + kTagClose.size();
  }
}

std::vector<std::string> scan_typed(std::string_view text, std::string_view kind) {
  std::vector<std::string> names;
  scan_tags(text, kind, [&](std::string_view value) {
    if (value.empty()) return;
    for (char c : value) {
      if (!is_typed_reference_name_char_for_kind(kind, static_cast<unsigned char>(c))) return;
    }
    names.emplace_back(value);
  });
  return names;
}

}  // namespace

std::vector<std::string> scan_file_refs(std::string_view text) {
  std::vector<std::string> paths;
  scan_tags(text, "file", [&](std::string_view value) {
    auto path = unescape_xml_attribute(value);
    if (path && !path->empty()) paths.push_back(std::move(*path));
  });
  return paths;
}

std::vector<std::string> scan_skill_refs(std::string_view text) { return scan_typed(text, "skill"); }
std::vector<std::string> scan_subagent_refs(std::string_view text) { return scan_typed(text, "subagent"); }
std::vector<std::string> scan_model_refs(std::string_view text) { return scan_typed(text, "model"); }
std::vector<std::string> scan_model_group_refs(std::string_view text) { return scan_typed(text, "model_group"); }

std::optional<std::string> unescape_xml_attribute(std::string_view value) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t amp = value.find('&', i);
    if (amp == std::string_view::npos) {
      out += value.substr(i);
      break;
    }
    out += value.substr(i, amp - i);
    std::string_view rest = value.substr(amp);
    bool found = false;
    for (auto [entity, c] : kEntities) {
      if (rest.starts_with(entity)) {
        out += c;
        i = amp + entity.size();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

std::vector<std::string> dedupe_preserve_order(std::vector<std::string> items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& item : items) {
    if (seen.insert(item).second) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace ow::core
