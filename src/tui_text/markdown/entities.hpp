// HTML character references as markdown writes them: "&amp;", "&#123;", "&#x1F600;".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ow::tui_text {

// The value of an HTML5 named reference, `name` without "&" and ";".
std::optional<std::string_view> named_entity_value(std::string_view name) noexcept;

// Appends what a whole reference ("&...;") stands for. A numeric one of 0, a surrogate or
// a value above U+10FFFF gives U+FFFD; a name that HTML5 does not know stays as written.
void append_entity(std::string& out, std::string_view reference);

}  // namespace ow::tui_text
