// The steps of one load on their own: discovery, substitution and its command runner,
// migration of a layer, and the merge of two layers.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/document/readers.hpp"
#include "config/loader/discovery.hpp"
#include "config/loader/merge.hpp"
#include "config/loader/migration.hpp"
#include "config/loader/substitution.hpp"

namespace ow::config {
namespace {

namespace fs = std::filesystem;

DocumentValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : DocumentValue();
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("ow-loader-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  static inline std::atomic<int> counter_{0};
  fs::path path_;
};

TEST(Discovery, OneFilePerDirectory) {
  TempDir dir;
  EXPECT_EQ(discover_in(dir.path() / "missing").value(), std::nullopt);
  EXPECT_EQ(discover_in(dir.path()).value(), std::nullopt);
  dir.write("config.yml", "a: 1");
  EXPECT_EQ(discover_in(dir.path()).value(), dir.path() / "config.yml");
  dir.write("config.yaml", "a: 1");
  auto collision = discover_in(dir.path());
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().display(),
            "multiple config files in " + dir.path().string() + ": [\"config.yaml\", \"config.yml\"]");
  const fs::path ini = dir.write("settings.ini", "a = 1");
  EXPECT_EQ(discover_in(ini).value(), ini);
  auto read = read_config_document(ini);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "failed to parse config at " + ini.string() + ": unsupported config extension: \"ini\"");
  EXPECT_EQ(parse_config_document(dir.path() / "config", "x").error().display(),
            "failed to parse config at " + (dir.path() / "config").string() + ": unsupported config extension: \"\"");
  EXPECT_TRUE(read_config_document(dir.write("empty.yaml", ""))->is_null());
  EXPECT_FALSE(read_config_document(dir.write("empty.json", "")));
}

TEST(UserConfigDir, EnvironmentOrder) {
  struct Row {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> expected;
  };
  for (const Row& row : {Row{{{"OSTRAWIND_CONFIG_PATH", "/c/config.toml"}, {"HOME", "/h"}}, "/c/config.toml"},
                         Row{{{"OSTRAWIND_CONFIG_PATH", ""}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/ostrawind"},
                         Row{{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/ostrawind"},
                         Row{{}, std::nullopt}}) {
    auto dir = user_config_dir(MapEnvironment(row.vars));
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, row.expected);
  }
}

TEST(Substitution, Templates) {
  MapEnvironment env({{"HOME", "/home/u"}, {"EMPTY", ""}, {"HOME_DIR", "/hd"}, {"OSTRAWIND_CONFIG_PATH", "/cfg"}});
  RealCommandTiming timing;
  const LoadEffects effects{&env, &timing};
  struct Row {
    std::string text;
    std::string expected;   // the result, or the error display
  };
  const std::string src = std::string(kSubstituteEnvVarsSource);
  const std::vector<Row> rows = {
      {"a$$b", "a$b"},
      {"$", "malformed substitution \"$\" in " + src},
      {"end$", "malformed substitution \"$\" in " + src},
      {"$HOME/x", "/home/u/x"},
      {"${HOME}/x", "/home/u/x"},
      {"$HOME_DIR", "/hd"},
      {"${A:-fallback}", "fallback"},
      {"${EMPTY:-fallback}", "fallback"},
      {"[${EMPTY}]", "[]"},
      {"${HOME:-x}", "/home/u"},
      {"${A:-a$$b}", "a$b"},
      {"${A:-${B}}", "malformed substitution \"${\" in " + src},
      {"${1}", "malformed substitution \"${1}\" in " + src},
      {"${A", "malformed substitution \"${A\" in " + src},
      {"${A:x}", "malformed substitution \"${A:x}\" in " + src},
      {"$1", "malformed substitution \"$1\" in " + src},
      {"$(echo", "malformed substitution \"$(echo\" in " + src},
      {"$\xC3\xA9", "malformed substitution \"$\xC3\xA9\" in " + src},
      {"${USER_DIRECTORY}", "/cfg"},
      {"$NOPE", "env var $NOPE referenced in " + src + " is not set (in a configuration file `$$` writes a literal `$`)"},
      {"$(echo hi)", "command substitution \"$(echo hi)\" in " + src +
                         " is not enabled; set `config_command_substitution` in your user/global config (project "
                         "configs and permissions files cannot run commands)"},
  };
  for (const Row& row : rows) {
    auto out = substitute_env_vars(row.text, effects);
    EXPECT_EQ(out ? *out : out.error().display(), row.expected) << row.text;
  }
  auto gated = substitute_gated({"x", "${Y:-z}", "$(printf 'v\\n\\n')"}, true, effects);
  ASSERT_TRUE(gated);
  EXPECT_EQ(*gated, (std::vector<std::string>{"x", "z", "v"}));

  EXPECT_EQ(unescape_pointer_token("a~01~1b"), "a~1/b");
  auto segments = parse_substitution_template("$(echo (a))", "src");
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->at(0).text, "echo (a)");
}

TEST(Substitution, DocumentsLenientAndStrict) {
  MapEnvironment env;
  env.set("A", "1");
  RealCommandTiming timing;
  const LoadEffects effects{&env, &timing};
  const DocumentValue doc = json(R"({"providers":{"a":{"key":"$FOO"}},"a/b":["${A}","$FOO"],"$FOO":2})");
  auto lenient = substitute_document(doc, "f.yaml", false, true, effects);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(to_json_text(lenient->tree), R"({"providers":{"a":{"key":"${FOO}"}},"a/b":["1","${FOO}"],"$FOO":2})");
  ASSERT_EQ(lenient->warnings.size(), 2u);
  EXPECT_EQ(lenient->warnings[0], (SubstitutionWarning{"FOO", "f.yaml", "/providers/a/key"}));
  EXPECT_EQ(lenient->warnings[1].pointer, "/a~1b/1");
  EXPECT_EQ(substitute_document(doc, "f.yaml", false, false, effects).error().display(),
            "env var $FOO referenced in f.yaml at /providers/a/key, line 1 is not set (in a configuration file `$$` writes a literal `$`)");
  // Commands are refused before anything runs, even after an unset variable.
  EXPECT_EQ(substitute_document(json(R"x(["$FOO","$(touch /tmp/x)"])x"), "f", false, false, effects).error().display(),
            "command substitution \"$(touch /tmp/x)\" in f at /1, line 1 is not enabled; set `config_command_substitution` in your "
            "user/global config (project configs and permissions files cannot run commands)");
}

// Counts polls, so tests see that the runner waits through the effect.
class CountingTiming final : public CommandTiming {
 public:
  void wait() override {
    waits.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::atomic<int> waits{0};
};

TEST(CommandRunner, Results) {
  CountingTiming timing;
  struct Row {
    std::string command;
    CommandResult expected;
  };
  for (const Row& row : {Row{"printf 'v\\n\\n'", "v"}, Row{"printf 'v\\r\\n'", "v\r"}, Row{"echo out; echo err >&2", "out"},
                         Row{"exit 3", std::unexpected(std::string("command failed: exit code 3"))},
                         Row{"kill -9 $$", std::unexpected(std::string("command failed: unknown exit code"))},
                         Row{"printf '\\377ok'", "\xEF\xBF\xBDok"}}) {
    EXPECT_EQ(run_command_with_timeout(row.command, std::chrono::milliseconds(5000), timing), row.expected) << row.command;
  }
  EXPECT_EQ(run_command_with_timeout("sleep 10", std::chrono::milliseconds(200), timing),
            std::unexpected(std::string("command timed out after 200 ms")));
  EXPECT_GT(timing.waits.load(), 0);
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(CommandRunner, TimeOutKillsWhatTheCommandStarted) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "grandchild.pid";
  CountingTiming timing;
  const std::string command = "sleep 60 & echo $! > '" + pidfile.string() + "'; wait";
  EXPECT_EQ(run_command_with_timeout(command, std::chrono::milliseconds(300), timing),
            std::unexpected(std::string("command timed out after 300 ms")));
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The group was killed; the orphan is reaped by whoever adopted it.
  for (int i = 0; i < 200 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(CommandRunner, DistinctCommandsRunOnceInParallel) {
  TempDir dir;
  const fs::path log = dir.path() / "runs";
  MapEnvironment env;
  RealCommandTiming timing;
  const std::string count = "$(echo run >> '" + log.string() + "'; echo ok)";
  const std::string slow = "$(sleep 0.3; echo slow)";
  DocumentValue doc = DocumentValue::array(
      {DocumentValue::string(count), DocumentValue::string(count + "-" + slow), DocumentValue::string(slow)});
  auto out = substitute_document(doc, "g", true, false, {&env, &timing});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(to_json_text(out->tree), R"(["ok","ok-slow","slow"])");
  std::ifstream runs(log);
  std::string line;
  int lines = 0;
  while (std::getline(runs, line)) ++lines;
  EXPECT_EQ(lines, 1);
  auto failing = substitute_document(DocumentValue::string("$(exit 4)"), "g", true, false, {&env, &timing});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().display(), "command substitution in g failed: command failed: exit code 4");
}

TEST(LayerMigration, Table) {
  struct Row {
    std::string document;
    std::string expected;   // the migrated document, or the error display
    std::vector<std::string> roots = {};
  };
  const std::vector<Row> rows = {
      {R"({"version":4,"defaults":{"full":"m"}})", R"({"version":4,"modelgroups":{"ostrawind:default_model_full":"m"}})",
       {"ostrawind:default_model_full"}},
      {R"({"version":3,"defaults":{"mini":null}})", "f:defaults.mini: null tier defaults are not valid; omit the tier to inherit"},
      {R"({"version":3,"defaults":{"full":7}})", "f:defaults.full: tier default must be a selector string"},
      {R"({"version":3,"defaults":{"full":"@mg:x"}})", R"({"version":4,"modelgroups":{}})"},
      {R"({"version":3,"defaults":{"full":"m","other":"x"},"modelgroups":{"ostrawind:default_model_full":["m","n"]}})",
       R"({"version":4,"modelgroups":{"ostrawind:default_model_full":["m","n"]}})"},
      {R"({"tui":{"editor":{"chord":"ctrl-e"},"copy":{"copy-prompt-chord":5}}})",
       R"({"tui":{"editor":{},"copy":{},"keyboard":{"commands":{"open-editor":"ctrl-e","copy-prompt":5}}},"version":4})"},
      {R"({"version":2,"tui":{"editor":{"chord":"x"},"keyboard":{"commands":{"open-editor":"y"}}}})",
       R"({"version":4,"tui":{"editor":{},"keyboard":{"commands":{"open-editor":"y"}}}})"},
      {R"({"version":3,"tui":{"editor":{"chord":"x"}}})", R"({"version":4,"tui":{"editor":{"chord":"x"}}})"},
      {R"({"models":{"a":{"inherits":false},"b":{"inherits":"a"}}})", R"({"models":{"a":{},"b":{"inherits":"a"}},"version":4})"},
      {R"({"models":{"a":{"inherits":true}}})",
       "f:models.a.inherits: legacy `inherits: true` cannot be migrated because no parent model name is stored"},
      {R"({"version":"3"})", "f:version: version must be an integer"},
      {R"({"version":256})", "f:version: version is too large"},
      {R"({"version":0})", "f:version: unsupported app config version 0; supported versions are 1, 2, 3, and 4"},
      {R"([1])", "f:$: app config must be an object"},
      {R"({"modelgroups":{"ostrawind:mine":"m"}})", "f:modelgroups.ostrawind:mine: unknown reserved ostrawind model group; use a shipped name"},
      {R"({"modelgroups":{"ostrawind:plan_facet":"m"}})", R"({"modelgroups":{"ostrawind:plan_facet":"m"},"version":4})"},
      {R"({"modelgroups":{"g":null}})", "f:modelgroups.g: group values cannot be null; omit the key to inherit"},
      {R"({"modelgroups":{"g":7}})",
       "f:modelgroups.g: group must be a selector string or a list of strings: data did not match any variant of untagged enum Wire"},
      {R"({"modelgroups":{"g":[]}})", "f:modelgroups.g: group member list must not be empty"},
      {R"({"modelgroups":{"g":["m"," mg:other "]}})", "f:modelgroups.g[1]: group references must be the complete member value"},
      {R"({"modelgroups":{"g":["m","a b"]}})", "f:modelgroups.g[1]: selector must not contain whitespace"},
      {R"({"modelgroups":{"g":["@mg:"]}})", "f:modelgroups.g[0]: group reference name must not be empty"},
      {R"({"modelgroups":{"g":["mg:ostrawind:x"]}})",
       "f:modelgroups.g[0]: unknown reserved ostrawind model group reference; use a shipped name"},
  };
  for (const Row& row : rows) {
    auto migrated = migrate_layer(json(row.document), "f");
    EXPECT_EQ(migrated ? to_json_text(migrated->document) : migrated.error().display(), row.expected) << row.document;
    if (migrated) {
      EXPECT_EQ(migrated->legacy_tier_roots, row.roots) << row.document;
    }
  }
  auto precedence = migrate_layer(json(R"({"defaults":{"full":"m"},"modelgroups":{"ostrawind:default_model_full":"n"}})"), "f");
  ASSERT_TRUE(precedence);
  ASSERT_EQ(precedence->warnings.size(), 1u);
  EXPECT_EQ(precedence->warnings[0].display(),
            "warning: modelgroups.ostrawind:default_model_full: authored model group `ostrawind:default_model_full` "
            "takes precedence over the legacy `defaults.full = \"m\"` in f; the legacy choice is dropped");
  EXPECT_TRUE(precedence->warnings[0].is_config_precedence_warning());
}

TEST(LayerMerge, Table) {
  struct Row {
    std::string base;
    std::string overlay;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {R"({"a":1,"b":{"x":1,"y":2}})", R"({"b":{"y":3,"z":4},"c":5})", R"({"a":1,"b":{"x":1,"y":3,"z":4},"c":5})"},
      {R"({"a":1,"b":{"x":1}})", R"({"b":null})", R"({"a":1})"},
      {R"({"b":{"x":1,"y":2}})", R"({"b":{"x":null}})", R"({"b":{"y":2}})"},
      {R"({"models":{"m":{"provider_name":"p","max_tokens":10}}})", R"({"models":{"m":{"max_tokens":20}}})",
       R"({"models":{"m":{"max_tokens":20}}})"},
      {R"({"providers":{"p":{"url":"u","enabled":true}}})", R"({"providers":{"p":{"enabled":false}}})",
       R"({"providers":{"p":{"url":"u","enabled":false}}})"},
      {R"({"l":["a","b","a"]})", R"({"l":["!a","c"]})", R"({"l":["b","a","c"]})"},
      {R"({"l":["a"]})", R"({"l":["\\!a","\\\\!a"]})", R"({"l":["a","!a","\\!a"]})"},
      {R"({"l":["a"]})", R"({"l":{"k":1}})", R"({"l":{"k":1}})"},
      {R"({"l":["a"]})", R"({"l":["!z"]})", "negation target \"z\" not found in merged array in over.json (at /l/0, line 1)"},
      {R"({"l":["a"]})", R"({"l":["c","!c"]})", "negation target \"c\" not found in merged array in over.json (at /l/1, line 1)"},
      {R"({"l":["a"]})", R"({"l":["!"]})", "merge error in over.json: empty negation target (literal \"!\") (at /l/0, line 1)"},
  };
  for (const Row& row : rows) {
    auto merged = merge_layers(json(row.base), json(row.overlay), "over.json");
    EXPECT_EQ(merged ? to_json_text(merged->document) : merged.error().display(), row.expected) << row.overlay;
  }
}

TEST(LayerMerge, ProvenanceFollowsNegationsAndReplacedModels) {
  auto merged = merge_layers(json(R"({"l":["a","b",{"k":1}],"models":{"m":{"x":1},"n":{}},"g":1})"),
                             json(R"({"l":["!a","c"],"models":{"m":{"y":2}},"p":{"q":true}})"), "over.json");
  ASSERT_TRUE(merged);
  std::vector<std::string> rows;
  for (const auto& o : merged->provenance)
    rows.push_back(o.pointer + " <- " + (o.layer == ConfigLayer::global ? "global" : "project") + ":" + o.source_pointer);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      " <- project:", "/l <- project:/l", "/l/0 <- global:/l/1", "/l/1 <- global:/l/2",
                      "/l/1/k <- global:/l/2/k", "/l/2 <- project:/l/1", "/models <- project:/models",
                      "/models/m <- project:/models/m", "/models/m/y <- project:/models/m/y", "/models/n <- global:/models/n",
                      "/g <- global:/g", "/p <- project:/p", "/p/q <- project:/p/q"}));
}

}  // namespace
}  // namespace ow::config
