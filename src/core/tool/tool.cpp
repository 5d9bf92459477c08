#include "core/tool/tool.hpp"

#include <boost/json.hpp>
#include <charconv>

namespace ow::core {

rt::Task<std::optional<ToolOutput>> Tool::preflight(boost::json::value, std::string) const {
  co_return std::nullopt;
}

std::uint64_t select_tool_timeout(const std::optional<std::string>& test_override, const boost::json::value& input,
                                  std::optional<std::uint64_t> tool_default) {
  if (test_override) {
    std::uint64_t n = 0;
    const char* end = test_override->data() + test_override->size();
    auto [ptr, ec] = std::from_chars(test_override->data(), end, n);
    if (ec == std::errc() && ptr == end && n > 0) return n;
  }
  if (const auto* object = input.if_object()) {
    if (const auto* t = object->if_contains("timeout_seconds")) {
      if (t->is_uint64() && t->as_uint64() > 0) return t->as_uint64();
      if (t->is_int64() && t->as_int64() > 0) return static_cast<std::uint64_t>(t->as_int64());
    }
  }
  return tool_default.value_or(60);
}

}  // namespace ow::core
