// The permission rules file: rules and their argument matchers, filesystem rules and access
// sets, the version dispatch with the conversions of versions 0 and 1, and the file's schema
// checked with python3-jsonschema.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/schema.hpp"
#include "base/record/yaml_writer.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "config/permissions.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

namespace fs = std::filesystem;

// A YAML input and its written form (JSON), or the reader's error.
struct Row {
  std::string yaml;
  std::string expected;
  bool fails = false;
};

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto read = read_yaml<T>(row.yaml);
    if (row.fails) {
      EXPECT_EQ(read ? "accepted: " + rl::to_json(*read) : read.error(), row.expected) << row.yaml;
      continue;
    }
    ASSERT_TRUE(read) << row.yaml << ": " << read.error();
    EXPECT_EQ(rl::to_json(*read), row.expected) << row.yaml;
    EXPECT_EQ(rl::from_json<T>(rl::to_json(*read)), *read) << row.yaml;
    EXPECT_EQ(read_yaml<T>(rl::to_yaml(*read)), *read) << rl::to_yaml(*read);
  }
}

Row fails(std::string yaml, std::string error) { return {std::move(yaml), std::move(error), true}; }

TEST(PermissionRule, ArgumentKinds) {
  check_rows<PermissionRule>({
      fails("{tool: t, args: {}}", "args object is empty; at least one argument key is required"),
      fails("{tool: t, args: x}", "args object is empty; at least one argument key is required"),
      fails("{tool: t, args: {path: null}}",
            "args object has keys but all are null; at least one non-null argument key is required"),
      fails("{tool: t, args: {domain: x, path: null, scope: y}}", R"(unrecognized args keys: ["domain", "scope"])"),
      {"{tool: t, args: null, message: null}", R"({"tool":"t"})"},
      {"{tool: web_fetch, args: {path: null, url: docs}}", R"({"tool":"web_fetch","args":{"url":"docs"}})"},
      fails("{tool: shell_exec, args: {executable: git, path: /x}}",
            "unknown field `path`, expected one of `executable`, `command`, `subcommand`, `command_tokens`, "
            "`flags_present`"),
      {"{tool: grep, args: {path: src, pattern: main}}", R"({"tool":"grep","args":{"pattern":"main","path":"src"}})"},
      {"{tool: file_read, args: {path: src}, message: careful}",
       R"({"tool":"file_read","args":{"path":"src"},"message":"careful"})"},
      {"{tool: subagent, args: {model: {glob: 'gpt-*'}}}", R"({"tool":"subagent","args":{"model":{"glob":"gpt-*"}}})"},
      fails("{tool: file_read, args: {path: src, url: x}}", "unknown field `url`, expected `path`"),
      fails("{args: {path: x}}", "missing field `tool`"),
      fails("{tool: t, decision: allow}", "unknown field `decision`, expected one of `tool`, `args`, `message`"),
      {"[t]", R"({"tool":"t"})"},
      {"[t, {url: u}, m]", R"({"tool":"t","args":{"url":"u"},"message":"m"})"},
      fails("[]", "invalid length 0, expected struct PermissionRule with 3 elements"),
      fails("[t, null, m, x]", "invalid length 4, expected fewer elements in array"),
  });
}

TEST(PermissionRule, Matchers) {
  auto shell = [](std::string args) { return "{tool: shell_exec, args: {" + args + "}}"; };
  auto written = [](std::string args) { return R"({"tool":"shell_exec","args":{)" + args + "}}"; };
  check_rows<PermissionRule>({
      {shell("command_tokens: [git, push, '*']"), written(R"("command_tokens":["git","push","*"])")},
      {shell("command_tokens: [git, '*', x]"), written(R"("command_tokens":["git","*","x"])")},
      {shell("command_tokens: [git, {exact: '*'}]"), written(R"("command_tokens":["git",{"exact":"*"}])")},
      fails(shell("command_tokens: ['*']"), "command_tokens matcher must have at least one non-wildcard entry"),
      fails(shell("command_tokens: []"), "command_tokens matcher must have at least one non-wildcard entry"),
      fails(shell("command_tokens: git"), "invalid type: string \"git\", expected an array of strings or matchers, "
                                          "optionally with a trailing \"*\" for prefix matching"),
      {shell("flags_present: --force"), written(R"("flags_present":["--force"])")},
      {shell("flags_present: [--force]"), written(R"("flags_present":["--force"])")},
      {shell("flags_present: {contains: [-f]}"), written(R"("flags_present":["-f"])")},
      {shell("flags_present: {excludes: [-f, {glob: '--no-*'}]}"),
       written(R"("flags_present":{"excludes":["-f",{"glob":"--no-*"}]})")},
      fails(shell("flags_present: {excludes: []}"), R"(flags_present "excludes" list cannot be empty)"),
      fails(shell("flags_present: {contains: []}"), R"(flags_present "contains" list cannot be empty)"),
      fails(shell("flags_present: []"), "flags_present matcher list cannot be empty"),
      fails(shell("flags_present: {exact: -f}"), "unknown keys in flags_present matcher"),
      fails(shell("flags_present: {}"), R"(flags_present object must have a "contains" or "excludes" key)"),
      fails(shell("flags_present: {contains: [a], excludes: [b]}"), R"(cannot specify both "contains" and "excludes")"),
      fails(shell("flags_present: {contains: [a], contains: [b]}"), R"(duplicate key "contains")"),
      fails(shell("flags_present: 3"), "invalid type: integer `3`, expected an array of flag matchers, a single flag "
                                       "string/object, or an object with a \"contains\" or \"excludes\" key"),
      {shell("subcommand: [push, {glob: 'ori*'}]"), written(R"("subcommand":["push",{"glob":"ori*"}])")},
      {shell("subcommand: {exact: push}"), written(R"("subcommand":{"exact":"push"})")},
      fails(shell("subcommand: []"), "subcommand matcher list cannot be empty"),
      fails(shell("subcommand: true"), "invalid type: boolean `true`, expected a string, object, or array of "
                                       "strings/objects"),
      fails(shell("executable: {exact: a, glob: b, x: 1}"), R"(cannot specify both "exact" and "glob" in the same matcher)"),
      fails(shell("executable: {glob: a, x: 1}"), "unknown matcher keys"),
      fails(shell("executable: {}"), R"(matcher object must have an "exact" or "glob" key)"),
      fails(shell("executable: {exact: a, exact: b}"), R"(duplicate key "exact")"),
      fails(shell("executable: 3"), R"(invalid type: integer `3`, expected a string, or an object with an "exact" or "glob" key)"),
      fails(shell("executable: {exact: 3}"), "invalid type: integer `3`, expected a string"),
  });
}

TEST(FilesystemRule, AccessSetsAndRules) {
  check_rows<FilesystemRule>({
      {"{access: [write, read, write], path: /a}", R"({"access":["read","write"],"path":"/a"})"},
      {"[[chdir], /tmp]", R"({"access":["chdir"],"path":"/tmp"})"},
      fails("{access: [], path: /a}", "filesystem access array must not be empty"),
      fails("{access: read, path: /a}", "invalid type: string \"read\", expected a non-empty filesystem access array"),
      fails("{access: [execute], path: /a}", "unknown variant `execute`, expected one of `read`, `write`, `chdir`"),
      fails("{access: [read]}", "missing field `path`"),
      fails("{access: [read], path: /a, mode: x}", "unknown field `mode`, expected `access` or `path`"),
      fails("[[read]]", "invalid length 1, expected struct FilesystemRule with 2 elements"),
      fails("[[read], /a, x]", "invalid length 3, expected fewer elements in array"),
  });
  check_rows<FilesystemRuleV1>({
      fails("[write]", "invalid length 1, expected struct FilesystemRuleV1 with 2 elements"),
      fails("{access: chdir, path: /a}", "unknown variant `chdir`, expected `read` or `write`"),
  });
  EXPECT_EQ(read_yaml<FilesystemRuleV1>("{access: write, path: /a}")->into_v2(),
            FilesystemRule::make(FilesystemAccessSet::read_write(), "/a"));
  EXPECT_EQ(read_yaml<FilesystemRuleV1>("{access: read, path: /a}")->into_v2(),
            FilesystemRule::make(FilesystemCapability::read, "/a"));

  EXPECT_FALSE(FilesystemAccessSet::make({}));
  const auto chdir = FilesystemAccessSet::one(FilesystemCapability::chdir);
  EXPECT_EQ(chdir.key(), "chdir");
  EXPECT_TRUE(chdir.contains(FilesystemCapability::chdir));
  EXPECT_FALSE(chdir.contains(FilesystemCapability::read));
  using C = FilesystemCapability;
  EXPECT_EQ(FilesystemAccessSet::make({C::chdir, C::write, C::read, C::chdir})->key(), "read+write+chdir");
  EXPECT_EQ(FilesystemAccessSet::read_write_chdir(), *FilesystemAccessSet::make({C::chdir, C::write, C::read}));

  FilesystemRuleBuckets buckets;
  buckets.allow.push_back(FilesystemRule::make(C::read, "/a"));
  FilesystemRuleBuckets more = buckets;
  buckets.append(more);
  EXPECT_EQ(buckets.allow.size(), 2u);
  EXPECT_TRUE(more.is_empty());
  FilesystemRuleBuckets deny_only;
  deny_only.deny.push_back(FilesystemRule::make(C::write, "/etc"));
  EXPECT_EQ(rl::to_json(deny_only), R"({"deny":[{"access":["write"],"path":"/etc"}]})");
}

// A permission file (YAML) and the version-2 value it becomes (written as JSON), or the error.
void check_files(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto doc = parse_yaml(row.yaml);
    ASSERT_TRUE(doc) << row.yaml;
    auto read = permission_file_config_from_value(*doc);
    if (row.fails) {
      EXPECT_EQ(read ? "accepted: " + rl::to_json(*read) : read.error().display(), row.expected) << row.yaml;
      continue;
    }
    ASSERT_TRUE(read) << row.yaml << ": " << read.error().display();
    EXPECT_EQ(rl::to_json(*read), row.expected) << row.yaml;
    // Written as YAML, the version-2 value reads back unchanged.
    auto again = permission_file_config_from_value(*parse_yaml(rl::to_yaml(*read)));
    ASSERT_TRUE(again) << rl::to_yaml(*read);
    EXPECT_EQ(*again, *read) << rl::to_yaml(*read);
  }
}

TEST(PermissionFile, VersionDispatch) {
  check_files({
      {"", R"({"version":2})"},
      {"# only a comment\n", R"({"version":2})"},
      {"version: 2\nallow: [{tool: file_read}]", R"({"version":2,"allow":[{"tool":"file_read"}]})"},
      {"allow: [{tool: file_read}]", R"({"version":2,"allow":[{"tool":"file_read"}]})"},
      fails("version: 3", "unsupported permission file version 3; supported versions are 0, 1, and 2"),
      fails("version: -1", "unsupported permission file version -1; supported versions are 0, 1, and 2"),
      fails("version: 300", "unsupported permission file version 300; supported versions are 0, 1, and 2"),
      fails("version: 18446744073709551615", "permission file version must be integer 0, 1, or 2, got integer-out-of-range"),
      fails("version: 2.0", "permission file version must be integer 0, 1, or 2, got float"),
      fails("version: '2'", "permission file version must be integer 0, 1, or 2, got string"),
      fails("version: null", "permission file version must be integer 0, 1, or 2, got null"),
      fails("version: true", "permission file version must be integer 0, 1, or 2, got bool"),
      fails("version: [2]", "permission file version must be integer 0, 1, or 2, got array"),
      fails("version: {}", "permission file version must be integer 0, 1, or 2, got object"),
      fails("version: 0\nfilesystem: {}",
            "failed to deserialize permission file: unknown field `filesystem`, expected one of `version`, `allow`, "
            "`ask`, `ask-unless-allowed`, `deny`"),
      fails("version: 2\nallw: []",
            "failed to deserialize permission file: unknown field `allw`, expected one of `version`, `allow`, `ask`, "
            "`ask-unless-allowed`, `deny`, `filesystem`"),
      fails("version: 2\nfilesystem: {allow: [{access: [read], path: /a}], allow: []}",
            "failed to deserialize permission file: duplicate field `allow`"),
      fails("just text", "failed to deserialize permission file: invalid type: string \"just text\", expected struct "
                         "PermissionFileConfigV0"),
      {"[0, [{tool: a}], [], [], [{tool: d}]]", R"({"version":2,"allow":[{"tool":"a"}],"deny":[{"tool":"d"}]})"},
      // Unknown or empty argument blocks are legacy leftovers in versions 0 and 1, errors in version 2.
      {"allow: [{tool: a, args: {}}, {tool: b, args: {domain: x}}, {tool: c, args: {domain: x, url: u}}]",
       R"({"version":2,"allow":[{"tool":"a"},{"tool":"b"},{"tool":"c","args":{"url":"u"}}]})"},
      fails("version: 1\nallow: [{tool: a, args: {path: null}}]",
            "failed to deserialize permission file: args object has keys but all are null; at least one non-null "
            "argument key is required"),
      fails("version: 2\nallow: [{tool: a, args: {}}]",
            "failed to deserialize permission file: args object is empty; at least one argument key is required"),
      fails("version: 2\nallow: [{tool: a, args: {domain: x}}]",
            R"(failed to deserialize permission file: unrecognized args keys: ["domain"])"),
  });
}

// Every conversion of versions 0 and 1: file rules of version 0 become filesystem rules, and
// the shell rules of version 1 grant change-directory access to the directory they name.
TEST(PermissionFile, OlderVersionsConvert) {
  auto v1 = [](std::string rules) { return "version: 1\nallow: [" + rules + "]\n"; };
  auto kept_with = [](std::string rules, std::string chdir) {
    std::string out = R"({"version":2,"allow":[)" + rules + "]";
    if (!chdir.empty()) out += R"(,"filesystem":{"allow":[{"access":["chdir"],"path":")" + chdir + R"("}]})";
    return out + "}";
  };
  auto shell = [](std::string args) { return "{tool: shell_exec, args: {" + args + "}}"; };
  auto shell_json = [](std::string args) { return R"({"tool":"shell_exec","args":{)" + args + "}}"; };
  check_files({
      // Version 0: path rules of the file tools.
      {"allow: [{tool: file_read, args: {path: /repo}}]",
       R"({"version":2,"filesystem":{"allow":[{"access":["read"],"path":"/repo"}]}})"},
      {"allow: [{tool: grep, args: {path: {exact: /r}}}, {tool: glob, args: {path: /g}}]",
       R"({"version":2,"filesystem":{"allow":[{"access":["read"],"path":"/r"},{"access":["read"],"path":"/g"}]}})"},
      {"allow: [{tool: file_read, args: {path: {glob: '/repo/*'}}}]",
       R"({"version":2,"allow":[{"tool":"file_read","args":{"path":{"glob":"/repo/*"}}}]})"},
      {"ask: [{tool: file_write, args: {path: /w}}]",
       R"({"version":2,"filesystem":{"ask":[{"access":["read","write"],"path":"/w"}]}})"},
      {"deny: [{tool: file_edit_hashline, args: {path: /x}}]",
       R"({"version":2,"deny":[{"tool":"file_edit_hashline","args":{"path":"/x"}}],)"
       R"("filesystem":{"deny":[{"access":["read","write"],"path":"/x"}]}})"},
      {"allow: [{tool: web_fetch, args: {path: /x}}, {tool: File_read, args: {path: /y}}]",
       R"({"version":2,"allow":[{"tool":"web_fetch","args":{"path":"/x"}},{"tool":"File_read","args":{"path":"/y"}}]})"},
      // Version 1: change-directory grants from shell rules, the rule itself kept.
      {v1(shell("command: 'cd /work'")), kept_with(shell_json(R"("command":"cd /work")"), "/work")},
      {v1(shell("command: ' pushd\t\"/my{,/**}\"  '")), kept_with(shell_json(R"("command":" pushd\t\"/my{,/**}\"  ")"), "/my{,/**}")},
      {v1(shell("command: 'cd ../x'")), kept_with(shell_json(R"("command":"cd ../x")"), "")},
      {v1(shell("command: 'cd $HOME'")), kept_with(shell_json(R"("command":"cd $HOME")"), "")},
      {v1(shell("command: 'cd ~user'")), kept_with(shell_json(R"("command":"cd ~user")"), "")},
      {v1(shell("command: 'cd ~/src'")), kept_with(shell_json(R"("command":"cd ~/src")"), "~/src")},
      {v1(shell("command: 'cd /a/*/b'")), kept_with(shell_json(R"("command":"cd /a/*/b")"), "")},
      {v1(shell("command: 'cd /a b'")), kept_with(shell_json(R"("command":"cd /a b")"), "")},
      {v1(shell("command: 'command cd /w'")), kept_with(shell_json(R"("command":"command cd /w")"), "/w")},
      {v1(shell("command: 'builtin -- pushd /w'")), kept_with(shell_json(R"("command":"builtin -- pushd /w")"), "/w")},
      {v1(shell("command: 'env cd /w'")), kept_with(shell_json(R"("command":"env cd /w")"), "")},
      {v1(shell("command_tokens: [command, -p, cd, /w, '*']")),
       kept_with(shell_json(R"("command_tokens":["command","-p","cd","/w","*"])"), "/w")},
      {v1(shell("command_tokens: [builtin, -p, cd, /w]")),
       kept_with(shell_json(R"("command_tokens":["builtin","-p","cd","/w"])"), "")},
      {v1(shell("command_tokens: [command, cd, /w, '*']")),
       kept_with(shell_json(R"("command_tokens":["command","cd","/w","*"])"), "/w")},
      {v1(shell("command_tokens: [cd, /w, '*']")), kept_with(shell_json(R"("command_tokens":["cd","/w","*"])"), "/w")},
      {v1(shell("command_tokens: [cd, /w, x]")), kept_with(shell_json(R"("command_tokens":["cd","/w","x"])"), "")},
      {v1(shell("executable: cd, subcommand: /w")), kept_with(shell_json(R"("executable":"cd","subcommand":"/w")"), "/w")},
      {v1(shell("executable: pushd, subcommand: [{glob: /w}]")),
       kept_with(shell_json(R"("executable":"pushd","subcommand":[{"glob":"/w"}])"), "/w")},
      {v1(shell("executable: command, subcommand: [--, cd, /w]")),
       kept_with(shell_json(R"("executable":"command","subcommand":["--","cd","/w"])"), "/w")},
      {v1(shell("executable: cd, subcommand: /w, flags_present: x")),
       kept_with(shell_json(R"("executable":"cd","subcommand":"/w","flags_present":["x"])"), "")},
      {v1("{tool: shell_service, args: {command: 'cd /w'}}"),
       kept_with(R"({"tool":"shell_service","args":{"command":"cd /w"}})", "")},
      // One grant per directory and bucket.
      {"version: 1\nallow: [{tool: shell_exec, args: {command: cd /d}}, {tool: shell_monitor, args: {command_tokens: [cd, /d]}}]\n"
       "deny: [{tool: shell_exec, args: {command: cd /d}}]\n",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"command":"cd /d"}},)"
       R"({"tool":"shell_monitor","args":{"command_tokens":["cd","/d"]}}],"deny":[{"tool":"shell_exec","args":{"command":"cd /d"}}],)"
       R"("filesystem":{"allow":[{"access":["chdir"],"path":"/d"}],"deny":[{"access":["chdir"],"path":"/d"}]}})"},
      {"version: 1\nallow: [{tool: shell_exec, args: {command: cd /d}}]\nfilesystem: {allow: [{access: read, path: /r}, [write, /w]]}",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"command":"cd /d"}}],"filesystem":{"allow":[)"
       R"({"access":["read"],"path":"/r"},{"access":["read","write"],"path":"/w"},{"access":["chdir"],"path":"/d"}]}})"},
  });
}

TEST(PermissionFile, AppendKeepsOrderAndDuplicates) {
  auto first = *permission_file_config_from_value(*parse_yaml("version: 2\nallow: [{tool: a}]\nfilesystem: {deny: [[[read], /x]]}"));
  auto second = *permission_file_config_from_value(*parse_yaml("version: 2\nallow: [{tool: a}, {tool: b}]\nask: [{tool: c}]"));
  first.append(second);
  EXPECT_EQ(rl::to_json(first),
            R"({"version":2,"allow":[{"tool":"a"},{"tool":"a"},{"tool":"b"}],"ask":[{"tool":"c"}],)"
            R"("filesystem":{"deny":[{"access":["read"],"path":"/x"}]}})");
  EXPECT_TRUE(second.is_empty());
  EXPECT_TRUE(PermissionFileConfigV2{}.is_empty());
  EXPECT_FALSE(first.is_empty());
}

TEST(PermissionFile, JsonSchema) {
  const auto schema = permission_file_json_schema();
  const auto& s = schema.as_object();
  EXPECT_EQ(s.at("title"), "Permissions file config");
  EXPECT_EQ(s.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s.at("required"), boost::json::array{"version"});
  EXPECT_EQ(s.at("additionalProperties"), false);
  EXPECT_EQ(s.at("properties").at("version"),
            boost::json::parse(R"({"const":2,"description":"Schema version. Always `2`.","default":2})"));
  std::vector<std::string> defs;
  for (const auto& kv : s.at("$defs").as_object()) defs.emplace_back(kv.key());
  std::ranges::sort(defs);
  EXPECT_EQ(defs, (std::vector<std::string>{"CommandTokensMatcher", "FilesystemCapability", "FilesystemRule",
                                            "FilesystemRuleBuckets", "FlagsPresentMatcher", "ModelPermissionArgs",
                                            "PathPermissionArgs", "PermissionArgs", "PermissionRule",
                                            "PermissionValueMatcher", "SearchPermissionArgs", "ShellPermissionArgs",
                                            "SubcommandMatcher", "UrlPermissionArgs"}));
  const auto& defs_obj = s.at("$defs").as_object();
  EXPECT_EQ(defs_obj.at("FilesystemRule").at("properties").at("access").at("uniqueItems"), true);
  EXPECT_EQ(defs_obj.at("PermissionRule").at("required"), boost::json::array{"tool"});
  EXPECT_EQ(defs_obj.at("PermissionArgs").at("anyOf").as_array().size(), 5u);
  EXPECT_EQ(defs_obj.at("FlagsPresentMatcher").at("oneOf").as_array().size(), 4u);

  OW_SKIP_WITHOUT_PEER(have_jsonschema(), "python3-jsonschema (run scripts/install-deps)");
  const base::TempDir dir;
  const std::string text = rl::schema_text(schema);
  const std::string sample = rl::to_json(*permission_file_config_from_value(*parse_yaml(R"(
version: 2
allow:
  - {tool: file_read}
  - {tool: shell_exec, args: {executable: git, subcommand: [push], command_tokens: [git, push, '*'], flags_present: {excludes: [--force]}}}
  - {tool: grep, args: {pattern: {glob: 'TODO*'}, path: src}, message: Search only the sources.}
ask: [{tool: web_fetch, args: {url: {exact: 'https://example.test'}}}]
ask-unless-allowed: [{tool: subagent, args: {model: gpt}}]
deny: [{tool: 'mcp__*'}]
filesystem:
  allow: [{access: [read, chdir], path: '/work{,/**}'}]
  deny: [[[write], /etc]]
)")));
  EXPECT_EQ(validate_with_jsonschema(dir.path(), text, sample), 0) << sample;
  for (std::string_view refused : {R"({})", R"({"version":1})", R"({"version":2,"allw":[]})",
                                   R"({"version":2,"allow":[{"tool":"a","args":{}}]})",
                                   R"({"version":2,"filesystem":{"allow":[{"access":[],"path":"/a"}]}})",
                                   R"({"version":2,"filesystem":{"allow":[{"access":["read","read"],"path":"/a"}]}})"})
    EXPECT_NE(validate_with_jsonschema(dir.path(), text, std::string(refused)), 0) << refused;
}

}  // namespace
}  // namespace ow::config
