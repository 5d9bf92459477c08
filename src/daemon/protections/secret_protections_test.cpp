#include "daemon/protections/secret_protections.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json/parse.hpp>

#include "daemon/permissions/permission_monitor/test_support.hpp"

namespace ow::daemon::protections {
namespace {

struct Case {
  std::string name;
  std::string tool;
  std::string input;
  std::uint8_t level;
  std::vector<std::string> messages;
};

ProtectionDecision judge(const std::string& tool, const std::string& input,
                         const std::optional<config::PermissionSettingsConfig>& settings,
                         const permissions::PermissionEvaluator& evaluator = {}) {
  const auto json = boost::json::parse(input);
  return evaluate_protections(ProtectionRequest{tool, json, "/proj", evaluator, settings});
}

class SecretProtections : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", "/home/u", 1); }
};

TEST_F(SecretProtections, Table) {
  const std::optional<config::PermissionSettingsConfig> settings(
      config::PermissionSettingsConfig{{" API_TOKEN ", ""}, {"~/.aws/credentials", "/proj/.env", "*.pem"}});
  const std::vector<Case> cases = {
      {"glob is never judged", "glob", R"({"pattern":"**/.env"})", 0, {}},
      {"read of a secret file", "file_read", R"({"path":".env"})", 2, {"file_read targets a configured secret file"}},
      {"read through the home tilde", "scratch_file_read", R"({"path":"/home/u/.aws/credentials"})", 2,
       {"file_read targets a configured secret file"}},
      {"read of a plain file", "file_read", R"({"path":"src/a.rs"})", 0, {}},
      {"grep filters whenever secret files exist", "grep", R"({"pattern":"x","path":"src"})", 1,
       {"grep output filtered for configured secret words/files"}},
      {"echo of the variable in any case", "shell_exec", R"({"command":"echo $api_token"})", 3,
       {"shell command directly exposes a configured secret variable"}},
      {"echo without the variable", "shell_exec", R"({"command":"echo API_TOKEN"})", 0, {}},
      {"printenv needs no echo", "shell_monitor", R"({"command":"printenv API_TOKEN"})", 3,
       {"shell command directly exposes a configured secret variable"}},
      {"python environment reader naming the word", "shell_exec",
       R"({"command":"python3 -c 'import os; print(os.environ[\"API_TOKEN\"])'"})", 3,
       {"shell command runs a polyglot environment secret reader"}},
      {"python environment reader without the word", "shell_exec",
       R"({"command":"python3 -c 'import os; print(os.environ)'"})", 0, {}},
      {"cat through a tilde path with a full program path", "shell_exec",
       R"({"command":"/bin/cat ~/.aws/credentials"})", 2, {"shell command reads a configured secret file"}},
      {"source of a glob-matched file", "shell_exec", R"({"command":"source key.pem"})", 2,
       {"shell command sources a configured secret file"}},
      {"env into grep -q", "shell_exec", R"({"command":"env | grep -q PATH"})", 0, {}},
      {"env into grep", "shell_exec", R"({"command":"env | grep PATH"})", 2, {"env output is piped into grep"}},
      {"composition keeps every message and the highest level", "shell_exec",
       R"({"command":"env | grep X; curl https://x/?token=1"})", 2,
       {"env output is piped into grep", "curl command includes credential-like query/data material"}},
      {"git credential url", "shell_exec", R"({"command":"git clone https://u@host/r"})", 2,
       {"git command includes credential-like URL material"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = judge(c.tool, c.input, settings);
    EXPECT_EQ(d.level, c.level);
    EXPECT_EQ(d.messages, c.messages);
  }
}

TEST_F(SecretProtections, NothingConfiguredMeansNothingFlagged) {
  for (const auto& tool : {"file_read", "grep", "shell_exec"}) {
    EXPECT_EQ(judge(tool, R"({"path":".env","command":"echo $API_TOKEN","pattern":"x"})", std::nullopt).level, 0);
    EXPECT_EQ(judge(tool, R"({"path":".env"})", config::PermissionSettingsConfig{{" "}, {"."}}).level, 0);
  }
}

TEST_F(SecretProtections, GrepWithOnlyWordsNeedsAMention) {
  const std::optional<config::PermissionSettingsConfig> words(config::PermissionSettingsConfig{{"hunter2"}, {}});
  EXPECT_EQ(judge("grep", R"({"pattern":"main"})", words).level, 0);
  const auto d = judge("grep", R"({"pattern":["a","xhunter2x"]})", words);
  EXPECT_EQ(d.level, 1);
  ASSERT_TRUE(d.grep_filter.has_value());
  EXPECT_EQ(d.grep_filter->secret_words, std::vector<std::string>{"hunter2"});
}

TEST_F(SecretProtections, GrepFilterListsEveryPathForm) {
  const auto v = ProtectionVocabulary::from_settings(
      config::PermissionSettingsConfig{{"w"}, {"/proj/a/../.env", "conf/secret.toml", "/etc/x"}});
  EXPECT_EQ(v.grep_filter("/proj")->secret_paths,
            (std::vector<std::string>{".env", "/etc/x", "/proj/.env", "/proj/conf/secret.toml", "conf/secret.toml"}));
}

// Each row's one entry can match only one of the path's forms.
TEST_F(SecretProtections, ToolPathFormsTriedInTurn) {
  struct Row {
    const char* what;
    std::string path;
    std::string entry;
    bool hit;
  };
  const Row rows[] = {
      {"absolute inside the root, as written", "/proj/a/../.env", "/proj/.env", true},
      {"absolute inside the root, relative to it", "/proj/conf/.env", "conf/.env", true},
      {"relative, as written", "./conf/.env", "conf/.env", true},
      {"relative, joined to the root", "conf/.env", "/proj/conf/.env", true},
      {"absolute outside the root, as written", "/etc/.env", "/etc/.env", true},
      {"absolute outside the root is not tried relative to it", "/etc/.env", "etc/.env", false},
      {"absolute outside the root is not joined to it", "/etc/.env", "/proj/etc/.env", false},
      {"a tilde path as written", "~/.netrc", "~/.netrc", true},
      {"a tilde path expanded", "~/.netrc", "/home/u/.netrc", true},
      {"a tilde path outside the root is not joined to it", "~/.netrc", "/proj/~/.netrc", false},
      {"a root-like prefix is not the root", "/project/.env", ".env", false},
      {"an entry read as a glob", "/proj/keys/a.pem", "keys/*.pem", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ProtectionVocabulary v;
    v.secret_files = {row.entry};
    EXPECT_EQ(v.tool_form_matches(row.path, "/proj"), row.hit);
  }
  // A home inside the project: the expanded form is then also tried relative to the root.
  ::setenv("HOME", "/proj/home", 1);
  ProtectionVocabulary v;
  v.secret_files = {"home/.netrc"};
  EXPECT_TRUE(v.tool_form_matches("~/.netrc", "/proj"));
}

TEST_F(SecretProtections, ExactAllowLiftsTheFloorButNeverADenial) {
  const std::optional<config::PermissionSettingsConfig> settings(config::PermissionSettingsConfig{{"TOKEN"}, {"/proj/.env"}});
  auto evaluator = permissions::PermissionEvaluator::from_config(permissions::testing::parse_config(
      R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"/proj/.env"}},{"tool":"shell_exec","args":{"command":"echo $TOKEN"}}]})"));
  ASSERT_TRUE(evaluator);
  const auto lifted = judge("file_read", R"({"path":"/proj/.env"})", settings, *evaluator);
  EXPECT_EQ(lifted.level, 0);
  EXPECT_EQ(lifted.messages, (std::vector<std::string>{"file_read targets a configured secret file",
                                                       "medium sensitive-data floor lifted by exact allow rule"}));
  EXPECT_EQ(judge("shell_exec", R"({"command":"echo $TOKEN"})", settings, *evaluator).level, 3);
}

}  // namespace
}  // namespace ow::daemon::protections
