// The permission rules file (`permissions` and `permissions.local`): tool rules with their
// argument matchers and filesystem rules, each grouped into the verdict buckets `allow`, `ask`,
// `ask-unless-allowed` and `deny`. Version 2 is read and written; versions 0 and 1 are read and
// converted. Judging tool calls against the rules is the permission evaluator's work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/document/document_value.hpp"

namespace ow::config {

// One string matcher; the form stays as written.
struct PermissionValueMatcher {
  enum class Form : std::uint8_t { bare, exact, glob };
  Form form = Form::bare;
  std::string value;
  friend bool operator==(const PermissionValueMatcher&, const PermissionValueMatcher&) = default;
};
OW_RL_DECLARE(PermissionValueMatcher);

// One matcher, or a non-empty list of subcommand tokens in order.
struct SubcommandMatcher {
  std::variant<PermissionValueMatcher, std::vector<PermissionValueMatcher>> v;
  friend bool operator==(const SubcommandMatcher&, const SubcommandMatcher&) = default;
};
OW_RL_DECLARE(SubcommandMatcher);

// The command's tokens, or with `prefix` their beginning (written as a trailing bare "*").
struct CommandTokensMatcher {
  std::vector<PermissionValueMatcher> tokens;   // never empty
  bool prefix = false;
  friend bool operator==(const CommandTokensMatcher&, const CommandTokensMatcher&) = default;
};
OW_RL_DECLARE(CommandTokensMatcher);

// Flags that must all be present (contains) or must all be absent (excludes).
struct FlagsPresentMatcher {
  enum class Form : std::uint8_t { contains, excludes };
  Form form = Form::contains;
  std::vector<PermissionValueMatcher> flags;   // never empty
  friend bool operator==(const FlagsPresentMatcher&, const FlagsPresentMatcher&) = default;
};
OW_RL_DECLARE(FlagsPresentMatcher);

struct ShellPermissionArgs {
  std::optional<PermissionValueMatcher> executable;
  std::optional<PermissionValueMatcher> command;
  std::optional<SubcommandMatcher> subcommand;
  std::optional<CommandTokensMatcher> command_tokens;
  std::optional<FlagsPresentMatcher> flags_present;
  friend bool operator==(const ShellPermissionArgs&, const ShellPermissionArgs&) = default;
};
OW_RL_DECLARE(ShellPermissionArgs);

struct SearchPermissionArgs {
  std::optional<PermissionValueMatcher> pattern;
  std::optional<PermissionValueMatcher> include;
  std::optional<PermissionValueMatcher> path;
  friend bool operator==(const SearchPermissionArgs&, const SearchPermissionArgs&) = default;
};
OW_RL_DECLARE(SearchPermissionArgs);

struct PathPermissionArgs {
  PermissionValueMatcher path;
  friend bool operator==(const PathPermissionArgs&, const PathPermissionArgs&) = default;
};
OW_RL_DECLARE(PathPermissionArgs);

struct UrlPermissionArgs {
  PermissionValueMatcher url;
  friend bool operator==(const UrlPermissionArgs&, const UrlPermissionArgs&) = default;
};
OW_RL_DECLARE(UrlPermissionArgs);

struct ModelPermissionArgs {
  PermissionValueMatcher model;
  friend bool operator==(const ModelPermissionArgs&, const ModelPermissionArgs&) = default;
};
OW_RL_DECLARE(ModelPermissionArgs);

// The kind is chosen by the keys present; written as the kind's own object, without a tag.
struct PermissionArgs {
  std::variant<ShellPermissionArgs, SearchPermissionArgs, PathPermissionArgs, UrlPermissionArgs, ModelPermissionArgs> v;
  friend bool operator==(const PermissionArgs&, const PermissionArgs&) = default;
};
OW_RL_DECLARE(PermissionArgs);

struct PermissionRule {
  std::string tool;   // a tool name, a glob, or `mcp__<server>`
  std::optional<PermissionArgs> args;
  std::optional<std::string> message;   // reminder shown after a matched call completed

  static PermissionRule make(std::string tool, std::optional<PermissionArgs> args);
  static PermissionRule name_only(std::string_view tool);
  static PermissionRule with_args(std::string_view tool, PermissionArgs args);
  friend bool operator==(const PermissionRule&, const PermissionRule&) = default;
};
OW_RL_DECLARE(PermissionRule);

// Ordered read < write < chdir.
enum class FilesystemCapability : std::uint8_t { read, write, chdir };
OW_RL_DECLARE(FilesystemCapability);

// A non-empty set of capabilities, kept sorted without repeats.
class FilesystemAccessSet {
 public:
  static std::optional<FilesystemAccessSet> make(std::vector<FilesystemCapability> capabilities);
  static FilesystemAccessSet from_non_empty(std::vector<FilesystemCapability> capabilities);
  static FilesystemAccessSet one(FilesystemCapability capability);
  static FilesystemAccessSet read_write();
  static FilesystemAccessSet read_write_chdir();

  // The names in ascending order joined by "+": "read+write", "chdir".
  std::string key() const;
  const std::vector<FilesystemCapability>& iter() const { return capabilities_; }
  bool contains(FilesystemCapability capability) const;
  friend bool operator==(const FilesystemAccessSet&, const FilesystemAccessSet&) = default;

  FilesystemAccessSet();   // the reader's slot

 private:
  std::vector<FilesystemCapability> capabilities_;
};
OW_RL_DECLARE(FilesystemAccessSet);

struct FilesystemRule {
  FilesystemAccessSet access;
  std::string path;   // as written; the filesystem evaluator expands and matches it

  static FilesystemRule make(FilesystemAccessSet access, std::string path);
  static FilesystemRule make(FilesystemCapability capability, std::string path);
  friend bool operator==(const FilesystemRule&, const FilesystemRule&) = default;
};
OW_RL_DECLARE(FilesystemRule);

struct FilesystemRuleBuckets {
  std::vector<FilesystemRule> allow;
  std::vector<FilesystemRule> ask;
  std::vector<FilesystemRule> ask_unless_allowed;
  std::vector<FilesystemRule> deny;

  bool is_empty() const;
  // Moves every rule of `other` to the end of the same-named list, duplicates kept.
  void append(FilesystemRuleBuckets& other);
  friend bool operator==(const FilesystemRuleBuckets&, const FilesystemRuleBuckets&) = default;
};
OW_RL_DECLARE(FilesystemRuleBuckets);

// Version-1 forms, read only and converted at once.
enum class FilesystemAccessV1 : std::uint8_t { read, write };
OW_RL_DECLARE(FilesystemAccessV1);
FilesystemAccessSet to_access_set(FilesystemAccessV1 access);

struct FilesystemRuleV1 {
  FilesystemAccessV1 access = FilesystemAccessV1::read;
  std::string path;
  FilesystemRule into_v2() const;
  friend bool operator==(const FilesystemRuleV1&, const FilesystemRuleV1&) = default;
};
OW_RL_DECLARE(FilesystemRuleV1);

struct FilesystemRuleBucketsV1 {
  std::vector<FilesystemRuleV1> allow;
  std::vector<FilesystemRuleV1> ask;
  std::vector<FilesystemRuleV1> ask_unless_allowed;
  std::vector<FilesystemRuleV1> deny;
  FilesystemRuleBuckets into_v2() const;
  friend bool operator==(const FilesystemRuleBucketsV1&, const FilesystemRuleBucketsV1&) = default;
};
OW_RL_DECLARE(FilesystemRuleBucketsV1);

struct PermissionFileConfigV2 {
  std::uint8_t version = 2;
  std::vector<PermissionRule> allow;
  std::vector<PermissionRule> ask;
  std::vector<PermissionRule> ask_unless_allowed;
  std::vector<PermissionRule> deny;
  FilesystemRuleBuckets filesystem;

  bool is_empty() const;
  // Moves every rule of `other` after this one's, bucket by bucket; `version` stays.
  void append(PermissionFileConfigV2& other);
  friend bool operator==(const PermissionFileConfigV2&, const PermissionFileConfigV2&) = default;
};
OW_RL_DECLARE(PermissionFileConfigV2);

struct PermissionFileConfigV1 {
  std::uint8_t version = 1;
  std::vector<PermissionRule> allow;
  std::vector<PermissionRule> ask;
  std::vector<PermissionRule> ask_unless_allowed;
  std::vector<PermissionRule> deny;
  FilesystemRuleBucketsV1 filesystem;
  // Filesystem rules converted; change-directory grants derived from the shell rules.
  PermissionFileConfigV2 into_v2() const;
  friend bool operator==(const PermissionFileConfigV1&, const PermissionFileConfigV1&) = default;
};
OW_RL_DECLARE(PermissionFileConfigV1);

struct PermissionFileConfigV0 {
  std::uint8_t version = 0;
  std::vector<PermissionRule> allow;
  std::vector<PermissionRule> ask;
  std::vector<PermissionRule> ask_unless_allowed;
  std::vector<PermissionRule> deny;
  // Path rules of the file tools become version-1 filesystem rules.
  PermissionFileConfigV1 into_v1() const;
  friend bool operator==(const PermissionFileConfigV0&, const PermissionFileConfigV0&) = default;
};
OW_RL_DECLARE(PermissionFileConfigV0);

struct PermissionFileConfigParseError {
  enum class Kind : std::uint8_t { invalid_version_type, unsupported_version, deserialize };
  Kind kind = Kind::deserialize;
  std::string found;         // invalid_version_type: null, bool, float, string, array, object, integer-out-of-range
  std::int64_t version = 0;  // unsupported_version
  std::string cause;         // deserialize: the document reader's error
  std::string display() const;
  friend bool operator==(const PermissionFileConfigParseError&, const PermissionFileConfigParseError&) = default;
};

std::expected<PermissionFileConfigV2, PermissionFileConfigParseError> permission_file_config_from_value(
    const DocumentValue& value);

// The JSON Schema (draft 2020-12) of a version-2 file; `version` is required.
boost::json::value permission_file_json_schema();

}  // namespace ow::config
