// Line ends as one character: what text read from peers and files is compared and framed with.
#pragma once

#include <string>
#include <string_view>

namespace ow::base {

// Each "\r\n", and then each lone "\r", becomes "\n".
std::string fold_line_ends(std::string_view text);

}  // namespace ow::base
