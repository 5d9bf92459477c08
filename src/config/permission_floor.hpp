// The rule an allowed permission floor stands for: the filesystem access a file tool's path
// subject grants, and the matcher a subject of a given kind becomes. Shared by the daemon,
// which records the rule, and the interface, which shows it before the user allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "config/permissions.hpp"

namespace ow::config {

// The access set of a filesystem tool; none for every other tool.
std::optional<FilesystemAccessSet> filesystem_floor_access(std::string_view tool);

// The arguments for a subject of this kind: "shell_structural" (command tokens, or the plain
// command when the subject has none), "path", "command", "url", "model"; none for another kind.
std::optional<PermissionArgs> floor_subject_args(std::string_view subject_kind, const std::string& subject);

// The permission-file document that allows a floor: a filesystem rule for a file tool's path
// subject, a tool rule otherwise. Fields empty or zero are left out when written.
struct PermissionRecommendationYaml {
  std::uint8_t version = 0;
  std::vector<PermissionRule> allow;
  FilesystemRuleBuckets filesystem;
  friend bool operator==(const PermissionRecommendationYaml&, const PermissionRecommendationYaml&) = default;
};
OW_RL_DECLARE(PermissionRecommendationYaml);

PermissionRecommendationYaml floor_allow_document(const std::string& tool, const std::optional<std::string>& subject_kind,
                                                  const std::optional<std::string>& subject);

}  // namespace ow::config
