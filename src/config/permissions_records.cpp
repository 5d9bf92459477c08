#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "config/permissions.hpp"
#include "config/record_options.hpp"

namespace ow::config {

namespace {

namespace json = boost::json;
using Matcher = PermissionValueMatcher;
using Matchers = std::vector<Matcher>;

const rl::TypeOps& matcher_ops() { return rl::ops_of<Matcher>(); }
const rl::TypeOps& matchers_ops() { return rl::ops_of<Matchers>(); }
const rl::TypeOps& string_ops() { return rl::ops_of<std::string>(); }

json::value array_of_matchers_schema(rl::SchemaGen& g) {
  return json::object{{"type", "array"}, {"minItems", 1}, {"items", g.ref_or_inline(matcher_ops())}};
}

json::value one_key_object_schema(std::string_view key, json::value value) {
  return json::object{{"type", "object"},
                      {"properties", json::object{{key, std::move(value)}}},
                      {"required", json::array{json::string(key)}},
                      {"additionalProperties", false}};
}

// An object of two alternative keys (`exact`/`glob`, `contains`/`excludes`) read key by key: a
// repeated key fails at once, other keys are only noted.
template <class T>
struct KeyPair {
  std::optional<T> first;
  std::optional<T> second;
  bool others = false;
};

template <class T>
KeyPair<T> read_key_pair(rl::JsonNode n, std::string_view first, std::string_view second, const rl::TypeOps& ops,
                         rl::ReadCtx& c) {
  KeyPair<T> out;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const std::string_view key = n.key(i);
    std::optional<T>* slot = key == first ? &out.first : key == second ? &out.second : nullptr;
    if (!slot) {
      out.others = true;
      continue;
    }
    if (*slot) rl::fail(fmt::format("duplicate key \"{}\"", key), n);
    ops.read(&slot->emplace(), n.value(i), c);
  }
  return out;
}

class MatcherOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& m = *static_cast<const Matcher*>(v);
    if (m.form == Matcher::Form::bare) return s.str(m.value);
    s.begin_map(1);
    s.str(m.form == Matcher::Form::exact ? "exact" : "glob");
    s.str(m.value);
    s.end_map();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    auto& m = *static_cast<Matcher*>(v);
    if (n.kind() == rl::NodeKind::string) {
      m = {Matcher::Form::bare, std::string(n.as_string())};
      return;
    }
    if (n.kind() != rl::NodeKind::object)
      rl::fail_invalid_type(n, "a string, or an object with an \"exact\" or \"glob\" key");
    auto [exact, glob, others] = read_key_pair<std::string>(n, "exact", "glob", string_ops(), c);
    if (exact && glob) rl::fail("cannot specify both \"exact\" and \"glob\" in the same matcher", n);
    if (others) rl::fail("unknown matcher keys", n);
    if (!exact && !glob) rl::fail("matcher object must have an \"exact\" or \"glob\" key", n);
    m = exact ? Matcher{Matcher::Form::exact, std::move(*exact)} : Matcher{Matcher::Form::glob, std::move(*glob)};
  }
  std::string_view schema_name() const override { return "PermissionValueMatcher"; }
  json::value schema(rl::SchemaGen&) const override {
    return json::object{{"oneOf", json::array{json::object{{"type", "string"}},
                                              one_key_object_schema("exact", json::object{{"type", "string"}}),
                                              one_key_object_schema("glob", json::object{{"type", "string"}})}}};
  }
};

// Every element a matcher; an empty list fails with `empty`.
void read_matcher_list(Matchers& out, rl::JsonNode n, rl::ReadCtx& c, std::string_view empty) {
  matchers_ops().read(&out, n, c);
  if (out.empty()) rl::fail(std::string(empty), n);
}

class SubcommandOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& m = *static_cast<const SubcommandMatcher*>(v);
    if (const auto* one = std::get_if<Matcher>(&m.v)) return matcher_ops().write(one, s);
    matchers_ops().write(&std::get<Matchers>(m.v), s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    auto& m = *static_cast<SubcommandMatcher*>(v);
    if (n.kind() == rl::NodeKind::string || n.kind() == rl::NodeKind::object) {
      matcher_ops().read(&m.v.emplace<Matcher>(), n, c);
    } else if (n.kind() == rl::NodeKind::array) {
      read_matcher_list(m.v.emplace<Matchers>(), n, c, "subcommand matcher list cannot be empty");
    } else {
      rl::fail_invalid_type(n, "a string, object, or array of strings/objects");
    }
  }
  std::string_view schema_name() const override { return "SubcommandMatcher"; }
  json::value schema(rl::SchemaGen& g) const override {
    return json::object{{"oneOf", json::array{g.ref_or_inline(matcher_ops()), array_of_matchers_schema(g)}}};
  }
};

class CommandTokensOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& m = *static_cast<const CommandTokensMatcher*>(v);
    s.begin_seq(m.tokens.size() + (m.prefix ? 1 : 0));
    for (const auto& t : m.tokens) matcher_ops().write(&t, s);
    if (m.prefix) s.str("*");
    s.end_seq();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    auto& m = *static_cast<CommandTokensMatcher*>(v);
    if (n.kind() != rl::NodeKind::array)
      rl::fail_invalid_type(n, "an array of strings or matchers, optionally with a trailing \"*\" for prefix matching");
    matchers_ops().read(&m.tokens, n, c);
    // Only a trailing bare "*" marks a prefix; an exact or glob "*" is an ordinary token.
    if (!m.tokens.empty() && m.tokens.back() == Matcher{Matcher::Form::bare, "*"}) {
      m.tokens.pop_back();
      m.prefix = true;
    }
    if (m.tokens.empty()) rl::fail("command_tokens matcher must have at least one non-wildcard entry", n);
  }
  std::string_view schema_name() const override { return "CommandTokensMatcher"; }
  json::value schema(rl::SchemaGen& g) const override {
    return json::object{{"description",
                         "An array of command token matchers. A trailing \"*\" enables prefix matching, allowing any "
                         "additional tokens after the listed prefix."},
                        {"type", "array"},
                        {"minItems", 1},
                        {"items", g.ref_or_inline(matcher_ops())}};
  }
};

class FlagsPresentOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& m = *static_cast<const FlagsPresentMatcher*>(v);
    if (m.form == FlagsPresentMatcher::Form::contains) return matchers_ops().write(&m.flags, s);
    s.begin_map(1);
    s.str("excludes");
    matchers_ops().write(&m.flags, s);
    s.end_map();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    auto& m = *static_cast<FlagsPresentMatcher*>(v);
    using Form = FlagsPresentMatcher::Form;
    switch (n.kind()) {
      case rl::NodeKind::string:
        m = {Form::contains, {Matcher{Matcher::Form::bare, std::string(n.as_string())}}};
        return;
      case rl::NodeKind::array:
        m.form = Form::contains;
        return read_matcher_list(m.flags, n, c, "flags_present matcher list cannot be empty");
      case rl::NodeKind::object: return read_object(m, n, c);
      default:
        rl::fail_invalid_type(n, "an array of flag matchers, a single flag string/object, or an object with a "
                                 "\"contains\" or \"excludes\" key");
    }
  }
  std::string_view schema_name() const override { return "FlagsPresentMatcher"; }
  json::value schema(rl::SchemaGen& g) const override {
    return json::object{{"oneOf", json::array{array_of_matchers_schema(g), g.ref_or_inline(matcher_ops()),
                                              one_key_object_schema("contains", array_of_matchers_schema(g)),
                                              one_key_object_schema("excludes", array_of_matchers_schema(g))}}};
  }

 private:
  static void read_object(FlagsPresentMatcher& m, rl::JsonNode n, rl::ReadCtx& c) {
    auto [contains, excludes, others] = read_key_pair<Matchers>(n, "contains", "excludes", matchers_ops(), c);
    if (others) rl::fail("unknown keys in flags_present matcher", n);
    if (!contains && !excludes) rl::fail("flags_present object must have a \"contains\" or \"excludes\" key", n);
    if (contains && excludes) rl::fail("cannot specify both \"contains\" and \"excludes\"", n);
    if (contains && contains->empty()) rl::fail("flags_present \"contains\" list cannot be empty", n);
    if (excludes && excludes->empty()) rl::fail("flags_present \"excludes\" list cannot be empty", n);
    m = contains ? FlagsPresentMatcher{FlagsPresentMatcher::Form::contains, std::move(*contains)}
                 : FlagsPresentMatcher{FlagsPresentMatcher::Form::excludes, std::move(*excludes)};
  }
};

constexpr std::string_view kShellKeys[] = {"executable", "command", "subcommand", "command_tokens", "flags_present"};
constexpr std::string_view kSearchKeys[] = {"pattern", "include"};

// The kind is chosen by the keys present with non-null values; null keys are dropped first.
class ArgsOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& a = *static_cast<const PermissionArgs*>(v);
    std::visit([&](const auto& kind) { rl::ops_of<std::decay_t<decltype(kind)>>().write(&kind, s); }, a.v);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    auto& a = *static_cast<PermissionArgs*>(v);
    // As a generic value: not an object means no keys; of repeated keys the last one counts.
    std::vector<rl::Member> members;
    bool had_keys = false;
    if (n.kind() == rl::NodeKind::object) {
      had_keys = n.size() > 0;
      for (std::size_t i = 0; i < n.size(); ++i) {
        auto same = std::find_if(members.begin(), members.end(), [&](const rl::Member& m) { return m.key == n.key(i); });
        if (same != members.end()) {
          same->value = n.value(i);
        } else {
          members.push_back({n.key(i), n.value(i), i});
        }
      }
    }
    std::erase_if(members, [](const rl::Member& m) { return m.value.is_null(); });
    auto any_of = [&](std::span<const std::string_view> keys) {
      return std::any_of(members.begin(), members.end(),
                         [&](const rl::Member& m) { return std::ranges::find(keys, m.key) != keys.end(); });
    };
    const std::string_view path_key[] = {"path"}, url_key[] = {"url"}, model_key[] = {"model"};
    const rl::MemberList list(members, n);
    if (any_of(kShellKeys)) return read_kind<ShellPermissionArgs>(a, list, c);
    if (any_of(kSearchKeys)) return read_kind<SearchPermissionArgs>(a, list, c);
    if (any_of(path_key)) return read_kind<PathPermissionArgs>(a, list, c);
    if (any_of(url_key)) return read_kind<UrlPermissionArgs>(a, list, c);
    if (any_of(model_key)) return read_kind<ModelPermissionArgs>(a, list, c);
    if (!had_keys) rl::fail("args object is empty; at least one argument key is required", n);
    if (members.empty()) rl::fail("args object has keys but all are null; at least one non-null argument key is required", n);
    std::vector<std::string_view> keys;
    for (const auto& m : members) keys.push_back(m.key);
    rl::fail(fmt::format("unrecognized args keys: [\"{}\"]", fmt::join(keys, "\", \"")), n);
  }
  std::string_view schema_name() const override { return "PermissionArgs"; }
  json::value schema(rl::SchemaGen& g) const override {
    auto non_empty = [&](const rl::TypeOps& t) {
      return json::object{{"allOf", json::array{g.ref_or_inline(t)}}, {"minProperties", 1}};
    };
    return json::object{{"anyOf", json::array{non_empty(rl::ops_of<ShellPermissionArgs>()),
                                              non_empty(rl::ops_of<SearchPermissionArgs>()),
                                              g.ref_or_inline(rl::ops_of<PathPermissionArgs>()),
                                              g.ref_or_inline(rl::ops_of<UrlPermissionArgs>()),
                                              g.ref_or_inline(rl::ops_of<ModelPermissionArgs>())}}};
  }

 private:
  template <class K>
  static void read_kind(PermissionArgs& a, const rl::MemberList& members, rl::ReadCtx& c) {
    rl::ops_of<K>().read_members(&a.v.emplace<K>(), members, c);
  }
};

// A non-empty array of capability names; repeats collapse.
class AccessSetOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::seq; }
  void write(const void* v, rl::Serializer& s) const override {
    caps_ops().write(&static_cast<const FilesystemAccessSet*>(v)->iter(), s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    if (n.kind() != rl::NodeKind::array) rl::fail_invalid_type(n, "a non-empty filesystem access array");
    std::vector<FilesystemCapability> caps;
    caps_ops().read(&caps, n, c);
    if (caps.empty()) rl::fail("filesystem access array must not be empty", n);
    *static_cast<FilesystemAccessSet*>(v) = FilesystemAccessSet::from_non_empty(std::move(caps));
  }
  json::value schema(rl::SchemaGen& g) const override {
    return json::object{{"type", "array"},
                        {"minItems", 1},
                        {"uniqueItems", true},
                        {"items", g.ref_or_inline(rl::ops_of<FilesystemCapability>())}};
  }

 private:
  static const rl::TypeOps& caps_ops() { return rl::ops_of<std::vector<FilesystemCapability>>(); }
};

// `version` is always 2 in the schema of a version-2 file; the reader supplies it when absent.
constexpr std::string_view kVersionSchema =
    R"({"const":2,"description":"Schema version. Always `2`.","default":2})";

}  // namespace

OW_RL_DEFINE(PermissionValueMatcher, std::make_unique<MatcherOps>())
OW_RL_DEFINE(SubcommandMatcher, std::make_unique<SubcommandOps>())
OW_RL_DEFINE(CommandTokensMatcher, std::make_unique<CommandTokensOps>())
OW_RL_DEFINE(FlagsPresentMatcher, std::make_unique<FlagsPresentOps>())
OW_RL_DEFINE(PermissionArgs, std::make_unique<ArgsOps>())

using SA = ShellPermissionArgs;
OW_RL_DEFINE(ShellPermissionArgs,
  record<SA>("ShellPermissionArgs", doc("Shell command args for `shell_exec` and `shell_monitor`."), deny_unknown_fields,
    field<&SA::executable>("executable", doc("The executable name, such as `git` or `ls`.")),
    field<&SA::command>("command", doc("The full command string.")),
    field<&SA::subcommand>("subcommand", doc("Ordered subcommand tokens after the executable.")),
    field<&SA::command_tokens>("command_tokens",
      doc("The command's tokens, executable first, up to the first flag or path; exact or prefix.")),
    field<&SA::flags_present>("flags_present",
      doc("Flags that must be present, or (with `excludes`) must be absent."))))

using SE = SearchPermissionArgs;
OW_RL_DEFINE(SearchPermissionArgs,
  record<SE>("SearchPermissionArgs", doc("Search tool args with pattern, include, and/or path narrowing."),
    deny_unknown_fields,
    field<&SE::pattern>("pattern", doc("The search pattern.")),
    field<&SE::include>("include", doc("The file include filter.")),
    field<&SE::path>("path", doc("The path scope of the search."))))

OW_RL_DEFINE(PathPermissionArgs,
  record<PathPermissionArgs>("PathPermissionArgs", doc("Path-scoped args for file tools (`file_read`, `file_write`, etc.)."),
    deny_unknown_fields,
    field<&PathPermissionArgs::path>("path",
      doc("The filesystem path; a bare string with glob metacharacters acts as a glob."))))

OW_RL_DEFINE(UrlPermissionArgs,
  record<UrlPermissionArgs>("UrlPermissionArgs", doc("URL-scoped args for web tools (`web_fetch`)."), deny_unknown_fields,
    field<&UrlPermissionArgs::url>("url", doc("The URL; a bare string with glob metacharacters acts as a glob."))))

OW_RL_DEFINE(ModelPermissionArgs,
  record<ModelPermissionArgs>("ModelPermissionArgs", doc("Model-scoped args (e.g., for `subagent` model overrides)."),
    deny_unknown_fields,
    field<&ModelPermissionArgs::model>("model", doc("The model name."))))

OW_RL_DEFINE(PermissionRule,
  record<PermissionRule>("PermissionRule", doc("A single permission-file rule."), deny_unknown_fields,
    field<&PermissionRule::tool>("tool",
      doc("Tool name, glob, or `mcp__<server>` for every tool of that MCP server.")),
    field<&PermissionRule::args>("args", default_absent, doc("Narrows the match by the call's arguments; absent matches by name only.")),
    field<&PermissionRule::message>("message", default_absent,
      doc("Reminder shown to the model after a call matched by this rule has completed."))))

OW_RL_DEFINE(FilesystemCapability,
  string_enum<FilesystemCapability>("FilesystemCapability",
    value(FilesystemCapability::read, "read", doc("Read file contents or inspect directory contents.")),
    value(FilesystemCapability::write, "write",
          doc("Create or overwrite files, and the write side of edits, deletes or moves. Does not grant read.")),
    value(FilesystemCapability::chdir, "chdir", doc("Change a shell command's working directory to the path."))))

OW_RL_DEFINE(FilesystemAccessSet, std::make_unique<AccessSetOps>())

OW_RL_DEFINE(FilesystemRule,
  record<FilesystemRule>("FilesystemRule", deny_unknown_fields,
    field<&FilesystemRule::access>("access", doc("Path capabilities the rule grants: `read`, `write`, and `chdir`.")),
    field<&FilesystemRule::path>("path",
      doc("The path the rule applies to. A trailing `{,/**}` covers the path and everything under it; glob "
          "metacharacters act as wildcards."))))

using FB = FilesystemRuleBuckets;
OW_RL_DEFINE(FilesystemRuleBuckets,
  record<FB>("FilesystemRuleBuckets", deny_unknown_fields,
    field<&FB::allow>("allow", skip_if_empty, doc("Grant the listed path capabilities without asking.")),
    field<&FB::ask>("ask", skip_if_empty, doc("Ask before granting the listed path capabilities.")),
    field<&FB::ask_unless_allowed>("ask-unless-allowed", skip_if_empty,
      doc("Ask before granting the listed path capabilities unless an `allow` rule already covers them.")),
    field<&FB::deny>("deny", skip_if_empty, doc("Refuse the listed path capabilities."))))

OW_RL_DEFINE(FilesystemAccessV1,
  string_enum<FilesystemAccessV1>("FilesystemAccessV1",
    value(FilesystemAccessV1::read, "read"), value(FilesystemAccessV1::write, "write")))

OW_RL_DEFINE(FilesystemRuleV1,
  record<FilesystemRuleV1>("FilesystemRuleV1", deny_unknown_fields,
    field<&FilesystemRuleV1::access>("access"),
    field<&FilesystemRuleV1::path>("path")))

using FB1 = FilesystemRuleBucketsV1;
OW_RL_DEFINE(FilesystemRuleBucketsV1,
  record<FB1>("FilesystemRuleBucketsV1", deny_unknown_fields,
    field<&FB1::allow>("allow", skip_if_empty),
    field<&FB1::ask>("ask", skip_if_empty),
    field<&FB1::ask_unless_allowed>("ask-unless-allowed", skip_if_empty),
    field<&FB1::deny>("deny", skip_if_empty)))

using P2 = PermissionFileConfigV2;
OW_RL_DEFINE(PermissionFileConfigV2,
  record<P2>("PermissionFileConfigV2",
    doc("Permission rules loaded from version 2 `permissions.{yml,yaml}` files: tool rules and filesystem rules, each "
        "grouped into the `allow`, `ask`, `ask-unless-allowed` and `deny` buckets."),
    deny_unknown_fields,
    field<&P2::version>("version", default_on_read, json_schema(kVersionSchema)),
    field<&P2::allow>("allow", skip_if_empty, doc("Run matching tool calls without asking.")),
    field<&P2::ask>("ask", skip_if_empty, doc("Ask before running matching tool calls.")),
    field<&P2::ask_unless_allowed>("ask-unless-allowed", skip_if_empty,
      doc("Ask before running matching tool calls unless an `allow` rule already covers them.")),
    field<&P2::deny>("deny", skip_if_empty, doc("Refuse matching tool calls.")),
    field_omitted_at_default<&P2::filesystem>("filesystem",
      doc("Filesystem path-capability rules, using the same buckets."))))

using P1 = PermissionFileConfigV1;
OW_RL_DEFINE(PermissionFileConfigV1,
  record<P1>("PermissionFileConfigV1", deny_unknown_fields,
    field<&P1::version>("version", default_on_read),
    field<&P1::allow>("allow", skip_if_empty),
    field<&P1::ask>("ask", skip_if_empty),
    field<&P1::ask_unless_allowed>("ask-unless-allowed", skip_if_empty),
    field<&P1::deny>("deny", skip_if_empty),
    field_omitted_at_default<&P1::filesystem>("filesystem")))

using P0 = PermissionFileConfigV0;
OW_RL_DEFINE(PermissionFileConfigV0,
  record<P0>("PermissionFileConfigV0", deny_unknown_fields,
    field<&P0::version>("version", default_on_read),
    field<&P0::allow>("allow", skip_if_empty),
    field<&P0::ask>("ask", skip_if_empty),
    field<&P0::ask_unless_allowed>("ask-unless-allowed", skip_if_empty),
    field<&P0::deny>("deny", skip_if_empty)))

}  // namespace ow::config
