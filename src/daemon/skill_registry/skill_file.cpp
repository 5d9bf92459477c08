#include "daemon/skill_registry/skill_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "daemon/templating/local_resources.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::skill_registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillFileTarget = "ostrawind_daemon::skill_registry";

using base::os_error_text;

}  // namespace

// Warnings only: the catalog parser decides what fails.
void warn_front_matter(std::string_view text, std::string_view dir_name, std::string_view path) {
  templating::FrontMatterStrict strict = templating::parse_front_matter_strict(text);
  const auto* present = std::get_if<templating::FrontMatterStrict::Present>(&strict.v);
  if (present == nullptr || !present->value.is_object()) return;
  static const std::vector<std::string_view> kKnown = {"name",          "description", "license",
                                                       "compatibility", "metadata",    "ostrawind"};
  (void)templating::warn_unknown_front_matter_keys(present->value, kKnown, path, "skill");
  if (const auto* name = present->value.find("name"); name && name->is_string() && name->as_string() != dir_name) {
    OW_LOG_WARN(kSkillFileTarget, "skill frontmatter name differs from parent directory; using directory name", {"file", path},
                {"declared_name", name->as_string()}, {"directory_name", dir_name});
  }
}

std::expected<std::string, std::string> read_skill_text(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error_text(errno != 0 ? errno : EIO));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(os_error_text(errno != 0 ? errno : EIO));
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<SkillDefinition, SkillRegistryError> parse_skill_of_kind(std::string_view text, std::string_view dir_name,
                                                                       std::string_view path, SkillSourceKind kind) {
  warn_front_matter(text, dir_name, path);
  auto meta = OW_TRY(parse_skill_metadata(text, dir_name, path, kind));
  SkillDefinition out;
  out.name = std::string(dir_name);
  out.description = std::move(meta.description);
  out.raw_body_template = std::move(meta.body);
  out.tags = std::move(meta.tags);
  out.disable_model_invocation = meta.disable_model_invocation;
  out.license = std::move(meta.license);
  out.compatibility = std::move(meta.compatibility);
  out.metadata = std::move(meta.metadata);
  out.ostrawind = meta.ostrawind;
  return out;
}

std::expected<SkillDefinition, SkillRegistryError> parse_skill(std::string_view text, std::string_view dir_name,
                                                               std::string_view path) {
  return parse_skill_of_kind(text, dir_name, path, SkillSourceKind::Filesystem);
}

std::expected<SkillDefinition, SkillRegistryError> parse_plugin_skill(std::string_view text, std::string_view name,
                                                                      std::string_view path) {
  return parse_skill_of_kind(text, name, path, SkillSourceKind::Plugin);
}

SkillDefinition finish_loaded_skill(SkillDefinition skill, const fs::path& path) {
  const std::optional<services::FilesystemOrigin> origin = services::FilesystemOrigin::make(path);
  if (origin) {
    skill.origin = services::DefinitionOrigin{services::DefinitionOrigin::Filesystem{*origin}};
    skill.skill_file = path;
  }
  skill.local_origin = origin;
  skill.origin_stat = services::SkillOriginStat::from_path(path);
  // The expansion leaves a reference it cannot resolve as written, so it cannot fail here.
  if (auto expanded = templating::expand_local_resource_refs(skill.raw_body_template, origin, skill.ostrawind))
    skill.raw_body_template = std::move(*expanded);
  return skill;
}

std::expected<SkillDefinition, SkillRegistryError> load_external_skill_file(const fs::path& path,
                                                                            std::string_view dir_name) {
  const std::string label = path.string();
  OW_TRY(validate_skill_dir_name(dir_name, label, SkillSourceKind::Filesystem));
  auto text = read_skill_text(path);
  if (!text) return std::unexpected(SkillRegistryError::io(label, std::move(text.error())));
  auto parsed = OW_TRY(parse_skill(*text, dir_name, label));
  return finish_loaded_skill(std::move(parsed), path);
}

std::expected<void, SkillRegistryError> validate_skill_file(const fs::path& path) {
  const std::string dir_name =
      path.filename() == "SKILL.md" ? path.parent_path().filename().string() : path.stem().string();
  OW_TRY(load_external_skill_file(path, dir_name));
  return {};
}

boost::json::object front_matter_json_schema() {
  auto optional_of = [](std::string_view type, std::string_view description) {
    boost::json::object p;
    p["description"] = description;
    p["type"] = boost::json::array{boost::json::string(type), "null"};
    return p;
  };
  boost::json::object controls;
  controls["description"] = "Ostrawind-specific skill controls.";
  controls["type"] = "object";
  boost::json::object control_props;
  control_props["jinja"] = optional_of("boolean",
                                       "Accepted for compatibility with older skill files. The presence of the\n"
                                       "`ostrawind` key itself turns template rendering on; this value does\n"
                                       "not change that.");
  control_props["disable_model_invocation"] =
      optional_of("boolean", "When true, the model cannot invoke this skill on its own; only explicit\nreferences load it.");
  boost::json::object tags = optional_of("array", "Tags that group this skill for `tag!` references.");
  tags["items"] = boost::json::object{{"type", "string"}};
  control_props["tags"] = std::move(tags);
  controls["properties"] = std::move(control_props);

  boost::json::object props;
  props["name"] = optional_of("string", "Display name of the skill. Must match the skill's directory name.");
  boost::json::object description;
  description["description"] = "Short summary of what the skill does. Required.";
  description["type"] = "string";
  props["description"] = std::move(description);
  props["license"] = optional_of("string", "License identifier for the skill.");
  props["compatibility"] = optional_of("string", "Compatibility information for the skill.");
  boost::json::object metadata = optional_of("object", "Free-form metadata as key-value pairs.");
  metadata["additionalProperties"] = boost::json::object{{"type", "string"}};
  props["metadata"] = std::move(metadata);
  props["ostrawind"] = boost::json::object{
      {"anyOf", boost::json::array{boost::json::object{{"const", true}},
                                   boost::json::object{{"$ref", "#/$defs/SkillOstrawindFrontMatter"}}}}};

  boost::json::object root;
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  root["title"] = "Skill frontmatter";
  root["type"] = "object";
  root["properties"] = std::move(props);
  // The generator lists `ostrawind` as required too (its schema is a custom function); only
  // the description is.
  root["required"] = boost::json::array{"description"};
  root["$defs"] = boost::json::object{{"SkillOstrawindFrontMatter", std::move(controls)}};
  return root;
}

}  // namespace ow::daemon::skill_registry
