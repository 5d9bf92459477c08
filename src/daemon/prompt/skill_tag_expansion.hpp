// Tag shorthands in the `skills_allow` and `skills_deny` lists of facet, skill and sub-agent
// definitions: "tag!ALL" (every model-invocable skill) and "tag!<tag>" (those carrying the tag).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/skill_registry.hpp"

namespace ow::daemon::prompt {

// Rewrites both lists in place; true when the definition's skill access must fail closed.
bool expand_tag_references_in_place(std::vector<std::string>& skills_allow, std::vector<std::string>& skills_deny,
                                    const services::SkillRegistry& registry, std::string_view definition);

}  // namespace ow::daemon::prompt
