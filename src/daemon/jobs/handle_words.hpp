// The built-in word list of sub-agent handles.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ow::daemon::jobs {

inline constexpr std::size_t kHandleWordCount = 9623;
// Distinct lower-case ASCII words; "_" joins the parts of a multi-part name.
std::span<const std::string_view> handle_words();

}  // namespace ow::daemon::jobs
