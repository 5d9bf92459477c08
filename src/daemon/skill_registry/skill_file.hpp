// One skill file: a skill text parsed into a SkillDefinition (unknown keys and a differing
// `name` are warned about), a SKILL.md loaded from disk with its origin, stat and expanded
// local references, the single-file check of the maintenance commands, and the front matter's
// JSON schema. Synchronous; file reads run on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include <boost/json/object.hpp>

#include "daemon/services/skill_registry.hpp"
#include "daemon/skill_registry/skill_metadata.hpp"

namespace ow::daemon::skill_registry {

using services::SkillDefinition;

// Kind Filesystem. The definition's origin is Builtin; the loaders fill it in.
std::expected<SkillDefinition, SkillRegistryError> parse_skill(std::string_view text, std::string_view dir_name,
                                                               std::string_view path);
std::expected<SkillDefinition, SkillRegistryError> parse_skill_of_kind(std::string_view text, std::string_view dir_name,
                                                                       std::string_view path, SkillSourceKind kind);
std::expected<SkillDefinition, SkillRegistryError> parse_plugin_skill(std::string_view text, std::string_view name,
                                                                      std::string_view path);

// The definition of the text that loading `path` gave, with origin, local origin, stat and the
// local references expanded (the steps the directory loader shares).
SkillDefinition finish_loaded_skill(SkillDefinition skill, const std::filesystem::path& path);

std::expected<SkillDefinition, SkillRegistryError> load_external_skill_file(const std::filesystem::path& path,
                                                                            std::string_view dir_name);

// The name is the parent directory's for a file called SKILL.md, else the file's stem.
std::expected<void, SkillRegistryError> validate_skill_file(const std::filesystem::path& path);

// Title "Skill frontmatter"; `description` is the only required key.
boost::json::object front_matter_json_schema();

// The unknown-key and differing-name warnings of one skill text; fails nothing.
void warn_front_matter(std::string_view text, std::string_view dir_name, std::string_view path);

// The file as UTF-8 text, or the read error's text.
std::expected<std::string, std::string> read_skill_text(const std::filesystem::path& path);

}  // namespace ow::daemon::skill_registry
