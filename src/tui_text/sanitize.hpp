// The first wall between outside text and the terminal. Text from the session, the daemon,
// tools, models and plugins may hold escape sequences and other controls that would move the
// cursor, recolour or retitle the window; it passes sanitize before it becomes a span. Only
// the program's own fixed literals skip it.
#pragma once

#include <string>
#include <string_view>

namespace ow::tui_text {

// Tab and line feed are kept; every other C0 control, DEL and every C1 control becomes one
// U+FFFD, and so does each ill-formed UTF-8 subpart (a lone 0x9B byte would be an 8-bit CSI
// on terminals that honour C1). Everything else passes unchanged, bidirectional and
// zero-width characters included.
std::string sanitize(std::string_view text);

}  // namespace ow::tui_text
