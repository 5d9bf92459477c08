#include "daemon/protections/secret_redaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "daemon/protections/agent_block_checker.hpp"

namespace ow::daemon::protections {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUA\n  short\n";

struct Row {
  std::string name;
  std::string output;
  std::string expected;
};

TEST(SecretRedaction, Table) {
  const SecretRedactor redactor(SecretTexts{{kKey, "vault: \"quoted\\path\" here\n"}, {"tok-1234-VALUE", "ab"}});
  const std::string w(kSecretWithheld);
  const std::vector<Row> rows = {
      {"a line at the start and the end", "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUA\nok\n-----BEGIN OPENSSH PRIVATE KEY-----",
       w + "\nok\n" + w},
      {"inside a longer line", "key=b3BlbnNzaC1rZXktdjEAAAAABG5vbmUA;", "key=" + w + ";"},
      {"a line cut at the end of one read", "cat:\nb3BlbnNzaC1rZX", "cat:\n" + w},
      {"the rest of that line at the start of the next", "1rZXktdjEAAAAABG5vbmUA\nmore", w + "\nmore"},
      {"a piece in the middle of a line stays", "x b3BlbnNzaC1r y", "x b3BlbnNzaC1r y"},
      {"JSON-escaped", R"({"text":"vault: \"quoted\\path\" here"})", R"({"text":")" + w + R"("})"},
      {"a value anywhere", "TOKEN=tok-1234-VALUE\n", "TOKEN=" + w + "\n"},
      {"a short value", "a ab c", "a " + w + " c"},
      {"short lines are not secrets", "short\n", "short\n"},
      {"nothing to withhold", "hello world\n", "hello world\n"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    std::string text = row.output;
    redactor.redact(text);
    EXPECT_EQ(text, row.expected) << row.name;
  }
}

TEST(SecretRedaction, EveryTextOfAToolOutput) {
  const SecretRedactor redactor(SecretTexts{{}, {"tok-1234-VALUE"}});
  core::ToolOutput output;
  output.content = core::ToolResultContent::blocks({core::ContentBlock{core::ContentBlock::Text{"a tok-1234-VALUE"}}});
  output.live_display = rl::Box<core::ToolLiveDisplayContent>(
      core::ToolLiveDisplayContent{core::ToolResultContent::text("live tok-1234-VALUE")});
  EXPECT_EQ(redact_tool_output(output, redactor), 2u);
  const auto& blocks = std::get<core::ToolResultContent::kBlocks>(output.content.value);
  EXPECT_EQ(std::get<core::ContentBlock::Text>(blocks[0].value).text, "a [secret withheld]");
  EXPECT_EQ(std::get<std::string>(std::get<core::ToolResultContent>((*output.live_display)->value).value),
            "live [secret withheld]");
}

// The session's sources on a real disk: a secret folder read whole, a pattern, a fenced file
// of the project, a word and the variable it names; the redactor follows a changed file.
TEST(SecretRedaction, SessionSourcesFromTheDisk) {
  base::TempDir tmp;
  const fs::path home = tmp.path() / "home", project = tmp.path() / "project";
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(home / ".ssh/id_rsa", "SSH-LINE-0001-secret\n");
  write(project / "keys/a.pem", "PEM-LINE-0002-secret\n");
  write(project / ".agentblock", "vault.txt\n");
  write(project / "vault.txt", "VAULT-LINE-0003-fenced\n");
  write(project / "plain.txt", "PLAIN-LINE-0004-open\n");
  ::setenv("OW_REDACTION_TEST_TOKEN", "env-value-0005", 1);
  RedactionRequest request;
  request.project_dir = project.string();
  request.settings = config::PermissionSettingsConfig{{"OW_REDACTION_TEST_TOKEN"}, {(home / ".ssh").string(), "keys/*.pem"}};
  request.fence = LazyAgentBlockChecker::make(project, true, nullptr);
  const std::string all = "SSH-LINE-0001-secret PEM-LINE-0002-secret VAULT-LINE-0003-fenced PLAIN-LINE-0004-open env-value-0005";
  auto redacted = [&](const RedactionRequest& r) {
    std::string text = all;
    if (auto redactor = session_secret_redactor(r)) redactor->redact(text);
    return text;
  };
  const std::string w(kSecretWithheld);
  EXPECT_EQ(redacted(request), w + " " + w + " " + w + " PLAIN-LINE-0004-open " + w);
  // A bypass mode guards no secrets; the fence still holds.
  request.protect_secrets = false;
  EXPECT_EQ(redacted(request), "SSH-LINE-0001-secret PEM-LINE-0002-secret " + w +
                                   " PLAIN-LINE-0004-open env-value-0005");
  request.protect_secrets = true;
  write(home / ".ssh/id_rsa", "SSH-LINE-0006-rotated\n");
  std::string text = "SSH-LINE-0006-rotated";
  session_secret_redactor(request)->redact(text);
  EXPECT_EQ(text, w);
  ::unsetenv("OW_REDACTION_TEST_TOKEN");
}

}  // namespace
}  // namespace ow::daemon::protections
