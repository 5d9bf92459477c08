#include "config/authored_config.hpp"

namespace ow::config {

std::optional<std::string> validate_config_entry_name(std::string_view name, std::string_view label) {
  if (name.empty()) return std::string(label) + " must not be empty";
  if (name.starts_with('_') || name.find("__") != std::string_view::npos)
    return std::string(label) + " must not start with '_' or contain '__'";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::string(label) + " must contain only ASCII alphanumeric, '_', or '-' characters";
  }
  return std::nullopt;
}

}  // namespace ow::config
