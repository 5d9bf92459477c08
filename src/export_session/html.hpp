// Recorded text into the export page: escaping, markdown into a restricted HTML subset (raw
// HTML shown as text, links only for a few schemes, images never loaded), and the link check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ow::export_session {

// &, <, >, " and ' as entities; safe as element content and as a double-quoted attribute.
std::string escape_html(std::string_view text);

// Never fails; empty input gives an empty string.
std::string markdown_to_html(std::string_view markdown);

// The destination to link to (leading zero-width characters removed), or nothing when it must
// not become a link: controls or white space anywhere, or a scheme other than http, https or
// mailto. A fragment ("#...") is always accepted.
std::optional<std::string> safe_link_target(std::string_view destination);

}  // namespace ow::export_session
