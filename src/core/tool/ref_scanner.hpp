// Reads <ostrawind-ref type=".." name=".."/> tags back out of converted text. Trusts only the
// tags, never the at-sign syntax; malformed tags are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::core {

// The unescaped names of all file tags, in order, duplicates kept.
std::vector<std::string> scan_file_refs(std::string_view text);
std::vector<std::string> scan_skill_refs(std::string_view text);
std::vector<std::string> scan_subagent_refs(std::string_view text);
std::vector<std::string> scan_model_refs(std::string_view text);
std::vector<std::string> scan_model_group_refs(std::string_view text);

// Strict inverse of escape_xml_attribute: any "&" that does not start one of the five entities
// makes the whole value invalid.
std::optional<std::string> unescape_xml_attribute(std::string_view value);

// Keeps the first occurrence of each text, in order; exact comparison.
std::vector<std::string> dedupe_preserve_order(std::vector<std::string> items);

}  // namespace ow::core
