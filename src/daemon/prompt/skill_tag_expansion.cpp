#include "daemon/prompt/skill_tag_expansion.hpp"

#include <algorithm>
#include <set>

#include "base/log/log.hpp"
#include "daemon/services/facet_registry.hpp"

namespace ow::daemon::prompt {

namespace {

constexpr std::string_view kSkillTagExpansionTarget = "ostrawind_daemon::skill_tag_expansion";

struct Expansion {
  std::vector<std::string> entries;
  bool fail_closed = false;
};

Expansion expand_list(const std::vector<std::string>& list, bool is_allow, const services::SkillRegistry& registry,
                      std::string_view definition) {
  const std::string_view field = is_allow ? "skills_allow" : "skills_deny";
  Expansion out;
  std::set<std::string> emitted;
  auto emit = [&](const std::string& name) {
    if (emitted.insert(name).second) out.entries.push_back(name);
  };
  const std::vector<services::SkillDefinition> skills = registry.list();
  for (const std::string& entry : list) {
    if (!entry.starts_with("tag!")) {
      emit(entry);
      continue;
    }
    const std::string_view tag = std::string_view(entry).substr(4);
    if (tag == "ALL") {
      for (const auto& s : skills) {
        if (!s.disable_model_invocation) emit(s.name);
      }
      continue;
    }
    if (tag.starts_with("ALL_")) {
      std::string message = tag == "ALL_MCP"
                                ? "tag!ALL_MCP is a tool shorthand, not a skill shorthand; it is valid in ostrawind.tools "
                                  "but not in skills_allow/skills_deny"
                                : "tag!ALL_* forms other than tag!ALL are not recognized in skills_allow/skills_deny";
      message += is_allow ? "; failing closed" : "; entry dropped from deny list";
      OW_LOG_WARN(kSkillTagExpansionTarget, message, {"definition", definition}, {"field", field}, {"entry", entry});
      if (is_allow) out.fail_closed = true;
      continue;
    }
    if (!services::is_valid_tag_name(tag)) {
      OW_LOG_WARN(kSkillTagExpansionTarget, "tag reference does not match grammar '^[a-z][a-z0-9-]*$'; failing closed",
                  {"definition", definition}, {"field", field}, {"entry", entry});
      out.fail_closed = true;
      continue;
    }
    bool matched = false;
    for (const auto& s : skills) {
      if (s.disable_model_invocation || std::find(s.tags.begin(), s.tags.end(), tag) == s.tags.end()) continue;
      matched = true;
      emit(s.name);
    }
    if (!matched) {
      OW_LOG_WARN(kSkillTagExpansionTarget, "tag reference matched no model-invocable skills in the live registry",
                  {"definition", definition}, {"field", field}, {"entry", entry});
    }
  }
  return out;
}

}  // namespace

bool expand_tag_references_in_place(std::vector<std::string>& skills_allow, std::vector<std::string>& skills_deny,
                                    const services::SkillRegistry& registry, std::string_view definition) {
  const bool allow_was_set = !skills_allow.empty();
  Expansion allow = expand_list(skills_allow, true, registry, definition);
  Expansion deny = expand_list(skills_deny, false, registry, definition);
  skills_allow = std::move(allow.entries);
  skills_deny = std::move(deny.entries);
  bool fail_closed = allow.fail_closed || deny.fail_closed;
  if (allow_was_set && skills_allow.empty()) {
    OW_LOG_WARN(kSkillTagExpansionTarget,
                "skills_allow originally non-empty but expanded to zero entries; failing skill access closed for this "
                "definition",
                {"definition", definition});
    fail_closed = true;
  }
  return fail_closed;
}

}  // namespace ow::daemon::prompt
