// The SKILL.md format: the directory-name rule, the parser of one skill text with its fixed
// error texts, and the scan of one skills directory. Pure except for the scan, which reads the
// directory and its SKILL.md files on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::daemon::skill_registry {

// Which name check a skill text gets: files on disk may not use the built-in prefix, the
// shipped skills must, plugin skills are not checked.
enum class SkillSourceKind : std::uint8_t { Filesystem = 0, Shipped = 1, Plugin = 2 };

inline constexpr std::string_view kReservedSkillPrefix = "ostrawind:";

// The error of skill parsing, discovery and loading. `path` is the file or directory as text.
struct SkillRegistryError {
  enum class Kind { NoFrontMatter, FrontMatterParse, MissingDescription, UnsupportedDirName, ReservedPrefix, Io };
  Kind kind = Kind::NoFrontMatter;
  std::string path;
  std::string name;      // the two directory-name cases
  std::string message;   // FrontMatterParse's message, Io's error text

  static SkillRegistryError no_front_matter(std::string path) { return {Kind::NoFrontMatter, std::move(path), {}, {}}; }
  static SkillRegistryError front_matter(std::string path, std::string message) {
    return {Kind::FrontMatterParse, std::move(path), {}, std::move(message)};
  }
  static SkillRegistryError missing_description(std::string path) { return {Kind::MissingDescription, std::move(path), {}, {}}; }
  static SkillRegistryError io(std::string path, std::string error) { return {Kind::Io, std::move(path), {}, std::move(error)}; }

  std::string display() const;
  friend bool operator==(const SkillRegistryError&, const SkillRegistryError&) = default;
};
// The catalog's parser reports the same six cases with the same texts.
using SkillMetadataError = SkillRegistryError;

struct SkillMetadata {
  std::string name;
  std::string description;   // its words joined by single spaces
  std::string body;
  std::vector<std::string> tags;
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  std::optional<std::filesystem::path> path;   // set by the scan
  std::map<std::string, std::string> metadata;
  bool ostrawind = false;
  bool disable_model_invocation = false;
  friend bool operator==(const SkillMetadata&, const SkillMetadata&) = default;
};

std::expected<void, SkillMetadataError> validate_skill_dir_name(std::string_view name, std::string_view label,
                                                                SkillSourceKind kind);

// The name is the directory name; `label` is used in messages only. Never logs.
std::expected<SkillMetadata, SkillMetadataError> parse_skill_metadata(std::string_view content, std::string_view dir_name,
                                                                      std::string_view label, SkillSourceKind kind);

struct DiscoveredSkills {
  std::vector<SkillMetadata> skills;   // ascending by name
  std::vector<std::string> warnings;   // in the order they arose
};
// One skills directory: a subdirectory per skill holding a regular SKILL.md. Per-skill problems
// become warning texts; only a directory that cannot be listed fails (Io).
// `on_text`, when given, sees each SKILL.md text that was read (name, label), before it is parsed.
using SkillTextObserver = std::function<void(std::string_view text, std::string_view name, std::string_view label)>;
std::expected<DiscoveredSkills, SkillMetadataError> discover_skill_metadata(const std::filesystem::path& dir,
                                                                            bool follow_symlinks,
                                                                            const SkillTextObserver& on_text = {});

}  // namespace ow::daemon::skill_registry
