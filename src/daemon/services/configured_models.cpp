#include "daemon/services/configured_models.hpp"

#include <array>

namespace ow::daemon::services {

std::optional<std::string> parse_group_reference(std::string_view setting) {
  for (std::string_view prefix : std::array<std::string_view, 4>{"@modelgroup:", "modelgroup:", "@mg:", "mg:"}) {
    if (setting.starts_with(prefix)) return std::string(setting.substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace ow::daemon::services
