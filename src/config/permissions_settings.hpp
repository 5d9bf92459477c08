// The `permissions` block of the configuration document: secret words and secret files. A
// project layer may only add entries to either list.
#pragma once

#include <string>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::config {

struct PermissionSettingsConfig {
  std::vector<std::string> secret_words;
  std::vector<std::string> secret_files;
  friend bool operator==(const PermissionSettingsConfig&, const PermissionSettingsConfig&) = default;
};
OW_RL_DECLARE(PermissionSettingsConfig);

}  // namespace ow::config
