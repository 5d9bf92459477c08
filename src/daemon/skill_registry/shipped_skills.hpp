// The skills that ship with the program: the table (name, resource path, minimum spice level,
// duder gate) and the selection a session registers. The texts are the built-in virtual files
// ostrawind://skills/<word>.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/virtual_tree.hpp"

namespace ow::daemon::skill_registry {

struct ShippedSkill {
  std::string_view name;   // "ostrawind:<word>"
  std::string_view path;   // "skills/<word>.md"
  std::uint8_t min_spice_level = 0;
  bool duder_only = false;
};

// The ten rows in table order.
std::span<const ShippedSkill> shipped_skill_table();

struct ProjectedShippedSkill {
  std::string name;
  std::string path;
  std::string text;   // the full SKILL.md text
};

// Rows whose minimum level is at most `spice_level`, the duder row only with `duder`, in table
// order, with their texts from `tree` (the built-in tree by default). A row whose text is missing
// from the tree keeps an empty text, which then fails to parse as the defect it is.
std::vector<ProjectedShippedSkill> project_shipped_skills(std::uint8_t spice_level, bool duder);
std::vector<ProjectedShippedSkill> project_shipped_skills(std::uint8_t spice_level, bool duder,
                                                          const services::VirtualTree& tree);

}  // namespace ow::daemon::skill_registry
