#include "daemon/skill_registry/shipped_skills.hpp"

#include <array>

#include "daemon/vfs/vfs.hpp"

namespace ow::daemon::skill_registry {

namespace {

constexpr std::array<ShippedSkill, 10> kTable{{
    {"ostrawind:clarifying-problems", "skills/clarifying-problems.md", 2, false},
    {"ostrawind:content-structuring", "skills/content-structuring.md", 2, false},
    {"ostrawind:editing-vozovurudad", "skills/editing-vozovurudad.md", 2, false},
    {"ostrawind:duder", "skills/duder.md", 0, true},
    {"ostrawind:instructing-agents", "skills/instructing-agents.md", 2, false},
    {"ostrawind:investigating-a-codebase", "skills/investigating-a-codebase.md", 1, false},
    {"ostrawind:modifying-ostrawind", "skills/modifying-ostrawind.md", 0, false},
    {"ostrawind:reducing-vozovurudad", "skills/reducing-vozovurudad.md", 2, false},
    {"ostrawind:researching-on-the-internet", "skills/researching-on-the-internet.md", 1, false},
    {"ostrawind:subagent-fanout", "skills/subagent-fanout.md", 1, false},
}};

}  // namespace

std::span<const ShippedSkill> shipped_skill_table() { return kTable; }

std::vector<ProjectedShippedSkill> project_shipped_skills(std::uint8_t spice_level, bool duder) {
  return project_shipped_skills(spice_level, duder, *vfs::builtin_virtual_tree());
}

std::vector<ProjectedShippedSkill> project_shipped_skills(std::uint8_t spice_level, bool duder,
                                                          const services::VirtualTree& tree) {
  std::vector<ProjectedShippedSkill> out;
  for (const ShippedSkill& row : kTable) {
    if (spice_level < row.min_spice_level || (row.duder_only && !duder)) continue;
    auto text = tree.read_uri(std::string(vfs::kScheme) + std::string(row.path));
    out.push_back({std::string(row.name), std::string(row.path), text ? std::move(*text) : std::string()});
  }
  return out;
}

}  // namespace ow::daemon::skill_registry
