#include "config/permissions.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

using Matcher = PermissionValueMatcher;

template <class T>
void move_append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

// ---- version 0 to 1: path rules of the file tools become filesystem rules -------------------

// The path kind with a bare or exact matcher: its path; anything else: nothing.
std::optional<std::string> plain_path_of(const PermissionRule& rule) {
  if (!rule.args) return std::nullopt;
  const auto* path = std::get_if<PathPermissionArgs>(&rule.args->v);
  if (!path || path->path.form == Matcher::Form::glob) return std::nullopt;
  return path->path.value;
}

void convert_bucket_v0(const std::vector<PermissionRule>& rules, std::vector<PermissionRule>& kept,
                       std::vector<FilesystemRuleV1>& filesystem) {
  for (const PermissionRule& rule : rules) {
    const auto path = plain_path_of(rule);
    const std::string& t = rule.tool;
    if (path && (t == "file_read" || t == "file_read_hashline" || t == "glob" || t == "grep")) {
      filesystem.push_back({FilesystemAccessV1::read, *path});
    } else if (path && t == "file_write") {
      filesystem.push_back({FilesystemAccessV1::write, *path});
    } else if (path && (t == "file_edit_search_replace" || t == "file_edit_hashline")) {
      kept.push_back(rule);
      filesystem.push_back({FilesystemAccessV1::write, *path});
    } else {
      kept.push_back(rule);
    }
  }
}

// ---- version 1 to 2: change-directory grants derived from shell rules ------------------------

using Tokens = std::vector<std::string>;

bool is_cd(std::string_view word) { return word == "cd" || word == "pushd"; }

// `command` or `builtin` in front of cd or pushd, with the tokens that follow the wrapper.
std::optional<std::string> wrapper_candidate(std::string_view wrapper, std::span<const std::string> rest) {
  if (wrapper != "command" && wrapper != "builtin") return std::nullopt;
  auto option_before_cd = [&](std::string_view a) { return (a == "-p" && wrapper == "command") || a == "--"; };
  switch (rest.size()) {
    case 2:
      if (is_cd(rest[0])) return rest[1];
      return std::nullopt;
    case 3:
      if (option_before_cd(rest[0])) return is_cd(rest[1]) ? std::optional(rest[2]) : std::nullopt;
      if (rest[2] == "*" && is_cd(rest[0])) return rest[1];
      return std::nullopt;
    case 4:
      if (rest[3] == "*" && option_before_cd(rest[0]) && is_cd(rest[1])) return rest[2];
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<std::string> token_candidate(const Tokens& tokens) {
  if (tokens.empty()) return std::nullopt;
  if (is_cd(tokens[0])) {
    if (tokens.size() == 2 || (tokens.size() == 3 && tokens[2] == "*")) return tokens[1];
    return std::nullopt;
  }
  return wrapper_candidate(tokens[0], std::span(tokens).subspan(1));
}

Tokens strings_of(const std::vector<Matcher>& matchers) {
  Tokens out;
  for (const auto& m : matchers) out.push_back(m.value);
  return out;
}

// Splits at runs of Unicode white space and takes one pair of matching quotes off each piece.
Tokens command_words(std::string_view command) {
  Tokens out;
  std::string current;
  auto flush = [&] {
    if (current.empty()) return;
    if (current.size() > 1 && (current.front() == '"' || current.front() == '\'') && current.back() == current.front())
      current = current.substr(1, current.size() - 2);
    out.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < command.size();) {
    const std::size_t start = i;
    const char32_t c = core::next_code_point(command, i);
    if (core::is_unicode_whitespace(c)) {
      flush();
    } else {
      current.append(command.substr(start, i - start));
    }
  }
  flush();
  return out;
}

bool acceptable_chdir_path(std::string_view p) {
  if (p.empty()) return false;
  if (p.starts_with('~') && p != "~" && !p.starts_with("~/")) return false;
  if (p.find_first_of("$?[") != std::string_view::npos) return false;
  std::string_view rest = p;
  if (rest.ends_with("{,/**}")) rest.remove_suffix(6);
  if (rest.find_first_of("*{}") != std::string_view::npos) return false;
  for (std::size_t from = 0;;) {
    const std::size_t slash = p.find('/', from);
    if (p.substr(from, slash - from) == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

std::optional<std::string> chdir_candidate(const PermissionRule& rule) {
  if ((rule.tool != "shell_exec" && rule.tool != "shell_monitor") || !rule.args) return std::nullopt;
  const auto* shell = std::get_if<ShellPermissionArgs>(&rule.args->v);
  if (!shell) return std::nullopt;
  const int present = shell->executable.has_value() + shell->command.has_value() + shell->subcommand.has_value() +
                      shell->command_tokens.has_value() + shell->flags_present.has_value();
  if (present == 2 && shell->executable && shell->subcommand) {
    const std::string& executable = shell->executable->value;
    if (const auto* one = std::get_if<Matcher>(&shell->subcommand->v))
      return is_cd(executable) ? std::optional(one->value) : std::nullopt;
    const Tokens list = strings_of(std::get<std::vector<Matcher>>(shell->subcommand->v));
    if (list.size() == 1) return is_cd(executable) ? std::optional(list[0]) : std::nullopt;
    return wrapper_candidate(executable, list);
  }
  if (present == 1 && shell->command_tokens) return token_candidate(strings_of(shell->command_tokens->tokens));
  if (present == 1 && shell->command) return token_candidate(command_words(shell->command->value));
  return std::nullopt;
}

void derive_chdir_grants(const std::vector<PermissionRule>& rules, std::vector<FilesystemRule>& filesystem) {
  for (const PermissionRule& rule : rules) {
    auto candidate = chdir_candidate(rule);
    if (!candidate || !acceptable_chdir_path(*candidate)) continue;
    FilesystemRule grant = FilesystemRule::make(FilesystemCapability::chdir, std::move(*candidate));
    if (std::ranges::find(filesystem, grant) == filesystem.end()) filesystem.push_back(std::move(grant));
  }
}

// ---- reading a file ----------------------------------------------------------------------------

constexpr std::string_view kArgumentKeys[] = {"executable", "command", "subcommand", "command_tokens", "flags_present",
                                              "pattern",    "include", "path",       "url",            "model"};

// Older files may carry argument keys this version no longer knows; they are dropped, and an
// `args` left empty makes the rule name-only.
void strip_legacy_argument_keys(DocumentValue& document) {
  for (std::string_view bucket : {"allow", "ask", "ask-unless-allowed", "deny"}) {
    DocumentValue* rules = document.find(bucket);
    if (!rules || !rules->is_array()) continue;
    for (DocumentValue& rule : rules->items()) {
      DocumentValue* args = rule.find("args");
      if (!args || !args->is_object()) continue;
      std::erase_if(args->members(), [](const DocumentMember& m) {
        return std::ranges::find(kArgumentKeys, m.key) == std::end(kArgumentKeys);
      });
      if (args->members().empty()) rule.erase("args");
    }
  }
}

PermissionFileConfigParseError deserialize_error(const rl::ReadError& e) {
  return {PermissionFileConfigParseError::Kind::deserialize, {}, 0, e.display()};
}

PermissionFileConfigParseError wrong_version_type(std::string found) {
  return {PermissionFileConfigParseError::Kind::invalid_version_type, std::move(found), 0, {}};
}

PermissionFileConfigParseError unsupported_version(std::int64_t version) {
  return {PermissionFileConfigParseError::Kind::unsupported_version, {}, version, {}};
}

std::expected<std::uint8_t, PermissionFileConfigParseError> version_of(const DocumentValue& v) {
  switch (v.kind()) {
    case DocumentKind::u64:
      if (v.as_u64() <= 255) return static_cast<std::uint8_t>(v.as_u64());
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(wrong_version_type("integer-out-of-range"));
      return std::unexpected(unsupported_version(static_cast<std::int64_t>(v.as_u64())));
    case DocumentKind::i64: return std::unexpected(unsupported_version(v.as_i64()));
    case DocumentKind::f64: return std::unexpected(wrong_version_type("float"));
    case DocumentKind::null: return std::unexpected(wrong_version_type("null"));
    case DocumentKind::boolean: return std::unexpected(wrong_version_type("bool"));
    case DocumentKind::string: return std::unexpected(wrong_version_type("string"));
    case DocumentKind::array: return std::unexpected(wrong_version_type("array"));
    case DocumentKind::object: return std::unexpected(wrong_version_type("object"));
  }
  return std::unexpected(wrong_version_type("null"));
}

template <class T>
std::expected<T, PermissionFileConfigParseError> read_version(const DocumentValue& document) {
  auto read = read_document<T>(document);
  if (!read) return std::unexpected(deserialize_error(read.error()));
  return std::move(*read);
}

std::expected<PermissionFileConfigV2, PermissionFileConfigParseError> read_v0(const DocumentValue& document) {
  auto v0 = read_version<PermissionFileConfigV0>(document);
  if (!v0) return std::unexpected(std::move(v0.error()));
  return v0->into_v1().into_v2();
}

}  // namespace

// ---- rules and sets ----------------------------------------------------------------------------

PermissionRule PermissionRule::make(std::string tool, std::optional<PermissionArgs> args) {
  return {std::move(tool), std::move(args), std::nullopt};
}
PermissionRule PermissionRule::name_only(std::string_view tool) { return {std::string(tool), std::nullopt, std::nullopt}; }
PermissionRule PermissionRule::with_args(std::string_view tool, PermissionArgs args) {
  return {std::string(tool), std::move(args), std::nullopt};
}

std::optional<FilesystemAccessSet> FilesystemAccessSet::make(std::vector<FilesystemCapability> capabilities) {
  if (capabilities.empty()) return std::nullopt;
  return from_non_empty(std::move(capabilities));
}

FilesystemAccessSet FilesystemAccessSet::from_non_empty(std::vector<FilesystemCapability> capabilities) {
  std::ranges::sort(capabilities);
  capabilities.erase(std::unique(capabilities.begin(), capabilities.end()), capabilities.end());
  FilesystemAccessSet s;
  s.capabilities_ = std::move(capabilities);
  return s;
}

FilesystemAccessSet::FilesystemAccessSet() : capabilities_{FilesystemCapability::read} {}

FilesystemAccessSet FilesystemAccessSet::one(FilesystemCapability capability) { return from_non_empty({capability}); }
FilesystemAccessSet FilesystemAccessSet::read_write() {
  return from_non_empty({FilesystemCapability::read, FilesystemCapability::write});
}
FilesystemAccessSet FilesystemAccessSet::read_write_chdir() {
  return from_non_empty({FilesystemCapability::read, FilesystemCapability::write, FilesystemCapability::chdir});
}

std::string FilesystemAccessSet::key() const {
  static constexpr std::array<std::string_view, 3> kNames{"read", "write", "chdir"};
  std::string out;
  for (FilesystemCapability c : capabilities_) {
    if (!out.empty()) out += '+';
    out += kNames[static_cast<std::size_t>(c)];
  }
  return out;
}

bool FilesystemAccessSet::contains(FilesystemCapability capability) const {
  return std::ranges::binary_search(capabilities_, capability);
}

FilesystemRule FilesystemRule::make(FilesystemAccessSet access, std::string path) { return {std::move(access), std::move(path)}; }
FilesystemRule FilesystemRule::make(FilesystemCapability capability, std::string path) {
  return {FilesystemAccessSet::one(capability), std::move(path)};
}

bool FilesystemRuleBuckets::is_empty() const { return allow.empty() && ask.empty() && ask_unless_allowed.empty() && deny.empty(); }

void FilesystemRuleBuckets::append(FilesystemRuleBuckets& other) {
  move_append(allow, other.allow);
  move_append(ask, other.ask);
  move_append(ask_unless_allowed, other.ask_unless_allowed);
  move_append(deny, other.deny);
}

FilesystemAccessSet to_access_set(FilesystemAccessV1 access) {
  return access == FilesystemAccessV1::read ? FilesystemAccessSet::one(FilesystemCapability::read)
                                            : FilesystemAccessSet::read_write();
}

FilesystemRule FilesystemRuleV1::into_v2() const { return {to_access_set(access), path}; }

FilesystemRuleBuckets FilesystemRuleBucketsV1::into_v2() const {
  auto convert = [](const std::vector<FilesystemRuleV1>& rules) {
    std::vector<FilesystemRule> out;
    for (const auto& r : rules) out.push_back(r.into_v2());
    return out;
  };
  return {convert(allow), convert(ask), convert(ask_unless_allowed), convert(deny)};
}

bool PermissionFileConfigV2::is_empty() const {
  return allow.empty() && ask.empty() && ask_unless_allowed.empty() && deny.empty() && filesystem.is_empty();
}

void PermissionFileConfigV2::append(PermissionFileConfigV2& other) {
  move_append(allow, other.allow);
  move_append(ask, other.ask);
  move_append(ask_unless_allowed, other.ask_unless_allowed);
  move_append(deny, other.deny);
  filesystem.append(other.filesystem);
}

PermissionFileConfigV1 PermissionFileConfigV0::into_v1() const {
  PermissionFileConfigV1 out;
  convert_bucket_v0(allow, out.allow, out.filesystem.allow);
  convert_bucket_v0(ask, out.ask, out.filesystem.ask);
  convert_bucket_v0(ask_unless_allowed, out.ask_unless_allowed, out.filesystem.ask_unless_allowed);
  convert_bucket_v0(deny, out.deny, out.filesystem.deny);
  return out;
}

PermissionFileConfigV2 PermissionFileConfigV1::into_v2() const {
  PermissionFileConfigV2 out{2, allow, ask, ask_unless_allowed, deny, filesystem.into_v2()};
  derive_chdir_grants(out.allow, out.filesystem.allow);
  derive_chdir_grants(out.ask, out.filesystem.ask);
  derive_chdir_grants(out.ask_unless_allowed, out.filesystem.ask_unless_allowed);
  derive_chdir_grants(out.deny, out.filesystem.deny);
  return out;
}

std::string PermissionFileConfigParseError::display() const {
  switch (kind) {
    case Kind::invalid_version_type: return fmt::format("permission file version must be integer 0, 1, or 2, got {}", found);
    case Kind::unsupported_version:
      return fmt::format("unsupported permission file version {}; supported versions are 0, 1, and 2", version);
    case Kind::deserialize: return fmt::format("failed to deserialize permission file: {}", cause);
  }
  return {};
}

std::expected<PermissionFileConfigV2, PermissionFileConfigParseError> permission_file_config_from_value(
    const DocumentValue& value) {
  if (value.is_null()) return PermissionFileConfigV2{};
  if (!value.is_object()) return read_v0(value);
  std::uint8_t version = 0;
  if (const DocumentValue* v = value.find("version")) {
    auto parsed = version_of(*v);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    version = *parsed;
  } else {
    version = value.contains("filesystem") ? 1 : 0;
  }
  if (version == 2) return read_version<PermissionFileConfigV2>(value);
  if (version > 2) return std::unexpected(unsupported_version(version));
  DocumentValue stripped = value;
  strip_legacy_argument_keys(stripped);
  if (version == 0) return read_v0(stripped);
  auto v1 = read_version<PermissionFileConfigV1>(stripped);
  if (!v1) return std::unexpected(std::move(v1.error()));
  return v1->into_v2();
}

boost::json::value permission_file_json_schema() {
  boost::json::value doc = rl::json_schema_document(rl::ops_of<PermissionFileConfigV2>(), "Permissions file config");
  auto& o = doc.as_object();
  auto* required = o.if_contains("required");
  if (!required) {
    o["required"] = boost::json::array{"version"};
  } else if (std::ranges::find(required->as_array(), boost::json::value("version")) == required->as_array().end()) {
    required->as_array().emplace_back("version");
  }
  return doc;
}

}  // namespace ow::config
