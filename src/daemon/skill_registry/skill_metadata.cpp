#include "daemon/skill_registry/skill_metadata.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "capability_catalog/frontmatter.hpp"
#include "config/document/document_value.hpp"
#include "config/document/readers.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/templating/templating.hpp"
#include "daemon/skill_registry/skill_file.hpp"

namespace ow::daemon::skill_registry {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDescriptionMax = 1024;
constexpr std::size_t kCompatibilityMax = 500;

// Decodes one code point of valid UTF-8 at `i` and moves past it; invalid bytes count as one each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

// The whitespace-separated words joined by single spaces.
std::string collapse_whitespace(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string number_text(const config::DocumentValue& v) {
  switch (v.kind()) {
    case config::DocumentKind::u64: return std::to_string(v.as_u64());
    case config::DocumentKind::i64: return std::to_string(v.as_i64());
    default: return config::to_json_text(v);
  }
}

using Result = std::expected<SkillMetadata, SkillMetadataError>;

}  // namespace

std::string SkillRegistryError::display() const {
  switch (kind) {
    case Kind::NoFrontMatter: return "skill file " + path + " has no front matter";
    case Kind::FrontMatterParse: return "skill file " + path + " front matter parse error: " + message;
    case Kind::MissingDescription: return "skill file " + path + " has no 'description' field; skills must be described";
    case Kind::UnsupportedDirName:
      return "skill directory name '" + name + "' in " + path + " contains unsupported characters";
    case Kind::ReservedPrefix:
      return "skill directory name '" + name + "' in " + path + " uses reserved prefix 'ostrawind:'";
    case Kind::Io: return "I/O error reading " + path + ": " + message;
  }
  return {};
}

std::expected<void, SkillMetadataError> validate_skill_dir_name(std::string_view name, std::string_view label,
                                                                SkillSourceKind kind) {
  if (kind == SkillSourceKind::Plugin) return {};
  const bool allowed = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':' || c == '.';
  });
  if (!allowed)
    return std::unexpected(
        SkillMetadataError{SkillMetadataError::Kind::UnsupportedDirName, std::string(label), std::string(name), {}});
  if (kind == SkillSourceKind::Filesystem && name.starts_with(kReservedSkillPrefix))
    return std::unexpected(
        SkillMetadataError{SkillMetadataError::Kind::ReservedPrefix, std::string(label), std::string(name), {}});
  return {};
}

std::expected<SkillMetadata, SkillMetadataError> parse_skill_metadata(std::string_view content, std::string_view dir_name,
                                                                      std::string_view label, SkillSourceKind kind) {
  const std::string path(label);
  auto fail = [&path](std::string message) -> Result {
    return std::unexpected(SkillMetadataError::front_matter(path, std::move(message)));
  };
  OW_TRY(validate_skill_dir_name(dir_name, label, kind));

  const std::optional<std::string_view> rest = capability_catalog::strip_frontmatter_open(content);
  if (!rest) return std::unexpected(SkillMetadataError::no_front_matter(path));
  const auto split = capability_catalog::split_at_frontmatter_close(*rest);
  if (!split) return std::unexpected(SkillMetadataError::no_front_matter(path));

  auto parsed = config::parse_yaml(split->yaml);
  if (!parsed) return fail(parsed.error().display());
  const config::DocumentValue& fm = *parsed;
  // The reader gives every scalar key as text and refuses a collection key itself, so the
  // "front matter keys must be strings" case cannot arise past this point.
  if (!fm.is_object()) return fail("front matter is not a YAML mapping");

  SkillMetadata out;
  out.name = std::string(dir_name);
  out.body = std::string(split->body);

  if (const auto* name = fm.find("name"); name && !name->is_string()) return fail("name field must be a string");

  const auto* description = fm.find("description");
  if (description == nullptr) return std::unexpected(SkillMetadataError::missing_description(path));
  if (!description->is_string()) return fail("description field must be a string");
  const std::string& text = description->as_string();
  if (base::trim_unicode_whitespace(text).empty()) return std::unexpected(SkillMetadataError::missing_description(path));
  if (code_point_count(text) > kDescriptionMax) return fail("description field must be 1-1024 characters");
  out.description = collapse_whitespace(text);

  const templating::OstrawindFrontMatter ostrawind = templating::classify_ostrawind_in_mapping(fm);
  if (const auto* invalid = std::get_if<templating::OstrawindFrontMatter::Invalid>(&ostrawind.v))
    return fail(invalid->message);
  out.ostrawind = !std::holds_alternative<templating::OstrawindFrontMatter::Absent>(ostrawind.v);
  const auto* mapping = std::get_if<templating::OstrawindFrontMatter::Mapping>(&ostrawind.v);
  const config::DocumentValue* block = mapping ? mapping->value : nullptr;

  if (const auto* dmi = block ? block->find("disable_model_invocation") : nullptr) {
    if (!dmi->is_bool()) return fail("disable_model_invocation field must be a bool");
    out.disable_model_invocation = dmi->as_bool();
  }

  if (const auto* license = fm.find("license")) {
    if (!license->is_string()) return fail("license field must be a string");
    out.license = license->as_string();
  }
  if (const auto* compatibility = fm.find("compatibility")) {
    if (!compatibility->is_string()) return fail("compatibility field must be a string");
    const std::size_t n = code_point_count(compatibility->as_string());
    if (n == 0 || n > kCompatibilityMax) return fail("compatibility field must be 1-500 characters when provided");
    out.compatibility = compatibility->as_string();
  }
  if (const auto* metadata = fm.find("metadata")) {
    if (!metadata->is_object()) return fail("metadata field must be a mapping from strings to strings");
    for (const config::DocumentMember& m : metadata->members()) {
      const config::DocumentValue& v = m.value;
      std::string value;
      if (v.is_string()) {
        value = v.as_string();
      } else if (v.is_bool()) {
        value = v.as_bool() ? "true" : "false";
      } else if (v.is_number()) {
        value = number_text(v);
      } else {
        return fail("metadata field must contain only string values");
      }
      out.metadata.insert_or_assign(m.key, std::move(value));
    }
  }

  if (const auto* tags = block ? block->find("tags") : nullptr) {
    if (!tags->is_array()) return fail("tags field must be a sequence of strings");
    for (const config::DocumentValue& t : tags->items()) {
      if (!t.is_string()) return fail("tags field must be a sequence of strings");
    }
    std::set<std::string_view> seen;
    for (const config::DocumentValue& t : tags->items()) {
      const std::string& tag = t.as_string();
      if (!services::is_valid_tag_name(tag))
        return fail("tags entry '" + tag +
                    "' must match ^[a-z][a-z0-9-]*$ (this rule also forbids the reserved 'tag!' prefix, since '!' is "
                    "outside the allowed character set)");
      if (!seen.insert(tag).second) return fail("tags contains duplicate entry '" + tag + "'");
      out.tags.push_back(tag);
    }
  }
  return out;
}

namespace {

using base::os_error_text;

}  // namespace

std::expected<DiscoveredSkills, SkillMetadataError> discover_skill_metadata(const fs::path& dir, bool follow_symlinks,
                                                                            const SkillTextObserver& on_text) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(SkillMetadataError::io(dir.string(), os_error_text(ec)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(SkillMetadataError::io(dir.string(), os_error_text(ec)));
  std::sort(entries.begin(), entries.end());

  DiscoveredSkills out;
  std::map<std::string, SkillMetadata> found;
  for (const fs::path& entry : entries) {
    const fs::file_status own = fs::symlink_status(entry, ec);
    if (ec) {
      out.warnings.push_back(entry.string() + ": " + os_error_text(ec));
      continue;
    }
    if (fs::is_symlink(own) && !follow_symlinks) {
      out.warnings.push_back(entry.string());
      continue;
    }
    const fs::file_status target = fs::status(entry, ec);
    if (ec || !fs::is_directory(target)) continue;
    const std::string name = entry.filename().string();
    if (!base::is_valid_utf8(name) || name.starts_with('.')) continue;

    const fs::path file = entry / "SKILL.md";
    const fs::file_status file_own = fs::symlink_status(file, ec);
    if (ec || !fs::exists(file_own)) continue;
    if (fs::is_symlink(file_own) && !follow_symlinks) {
      out.warnings.push_back(file.string());
      continue;
    }
    if (!fs::is_regular_file(fs::status(file, ec)) || ec) continue;
    const std::string label = file.string();
    auto text = read_skill_text(file);
    if (!text) {
      out.warnings.push_back(label + ": I/O error reading " + label + ": " + text.error());
      continue;
    }
    if (on_text) on_text(*text, name, label);
    auto parsed = parse_skill_metadata(*text, name, label, SkillSourceKind::Filesystem);
    if (!parsed) {
      out.warnings.push_back(label + ": " + parsed.error().display());
      continue;
    }
    parsed->path = file;
    found.insert_or_assign(name, std::move(*parsed));
  }
  for (auto& [name, skill] : found) out.skills.push_back(std::move(skill));
  return out;
}

}  // namespace ow::daemon::skill_registry
