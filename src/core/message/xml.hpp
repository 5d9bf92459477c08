// XML text escaping for the XML-like elements of provider-bound text.
#pragma once

#include <string>
#include <string_view>

namespace ow::core {

// "&", "<", ">", '"' and "'" become entities; everything else is copied. Existing entities
// are escaped again.
std::string escape_text(std::string_view text);

}  // namespace ow::core
