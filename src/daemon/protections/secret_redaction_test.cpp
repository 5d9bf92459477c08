#include "daemon/protections/secret_redaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "core/goal/notification.hpp"
#include "core/message/message.hpp"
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

core::Notification notification_of(std::string summary, std::optional<std::string> detail,
                                   core::NotificationType type = {core::NotificationType::JobComplete{0}}) {
  core::Notification n;
  n.notification_type = std::move(type);
  n.source = "shell_exec:job";
  n.summary = std::move(summary);
  if (detail) n.detail = rl::RawJson{std::move(*detail)};
  return n;
}

// What reaches the model beside tool results: the texts of a process's output lose a file's
// line and a value, also where a detail holds them JSON-escaped; the user's own words, a tool
// result (screened when its call completed) and a detail with nothing to withhold stay as they
// were, byte for byte.
TEST(SecretRedaction, MessagesThatCarryAProcesssOutput) {
  const SecretRedactor redactor(SecretTexts{{"line \"one\" of the key\n"}, {"tok-1234-VALUE"}});
  const std::string w(kSecretWithheld);
  using M = core::Message;
  using T = core::NotificationType;
  auto batch = [](core::Notification n) { return M{M::Notification{{std::move(n)}, {}}}; };
  auto reminder = [](std::string body) {
    return M{M::SystemReminder{core::SystemReminder{"hook", "Hook", std::move(body), {}, {}}}};
  };
  auto tool_result = [](std::string text) {
    return M{M::ToolResult{{core::ToolResult{"c1", core::ToolResultContent::text(std::move(text)), false}}, {}, {}}};
  };
  struct MessageRow {
    std::string name;
    M input;
    M expected;
    std::size_t withheld;
  };
  auto fencepost = [](std::string summary, std::string file, std::string continuation) {
    M::CompactionFencepost f;
    f.summary = std::move(summary);
    f.reattachment.included_files.push_back(core::IncludedFileEntry{"/p/sshc/id_rsa", std::move(file), 30});
    f.continuation_prompt = std::move(continuation);
    return M{std::move(f)};
  };
  const std::string tail = R"({"output_tail":"x line \"one\" of the key\nTOKEN=tok-1234-VALUE\n","output_size_bytes":40})";
  const std::string kept = R"({"output_tail" : "ordinary \u0041 text", "output_size_bytes": 5})";
  const std::vector<MessageRow> rows = {
      {"a job's tail in its detail", batch(notification_of("job done", tail)),
       batch(notification_of("job done", R"({"output_tail":"x )" + w + R"(\nTOKEN=)" + w + R"(\n","output_size_bytes":40})")), 2},
      {"a detail with nothing to withhold", batch(notification_of("job done", kept)),
       batch(notification_of("job done", kept)), 0},
      {"a detail that is no JSON", batch(notification_of("s", std::string("tok-1234-VALUE {"))),
       batch(notification_of("s", w + " {")), 1},
      {"a service's line and summary",
       batch(notification_of("service web stdout output: tok-1234-VALUE", std::nullopt,
                             {T::ServiceOutput{"web", core::ServiceOutputStream::Stdout, "tok-1234-VALUE", false}})),
       batch(notification_of("service web stdout output: " + w, std::nullopt,
                             {T::ServiceOutput{"web", core::ServiceOutputStream::Stdout, w, false}})),
       2},
      {"a shared local command", M{M::LocalCommand{"cat k", "line \"one\" of the key\n", "tok-1234-VALUE", 0, true, {}, {}}},
       M{M::LocalCommand{"cat k", w + "\n", w, 0, true, {}, {}}}, 2},
      {"a hook's reminder", reminder("saw tok-1234-VALUE"), reminder("saw " + w), 1},
      {"a sub-agent's completion",
       M{M::SubagentComplete{"sa", {core::SubagentResultKind::success, "tok-1234-VALUE"}, "done: tok-1234-VALUE", {}}},
       M{M::SubagentComplete{"sa", {core::SubagentResultKind::success, w}, "done: " + w, {}}}, 2},
      {"a compaction's summary, a file it carries and its continuation",
       fencepost("hook: tok-1234-VALUE", "line \"one\" of the key\nrest", "### sshc\nline \"one\" of the key\n"),
       fencepost("hook: " + w, w + "\nrest", "### sshc\n" + w + "\n"), 3},
      {"the user's own words", M{M::User{"my tok-1234-VALUE", {}, {}, {}}}, M{M::User{"my tok-1234-VALUE", {}, {}, {}}}, 0},
      {"a tool result", tool_result("tok-1234-VALUE"), tool_result("tok-1234-VALUE"), 0},
  };
  for (const MessageRow& row : rows) {
    M message = row.input;
    EXPECT_EQ(redact_message(message, redactor), row.withheld) << row.name;
    EXPECT_EQ(message, row.expected) << row.name;
    EXPECT_EQ(carries_process_output(row.input), row.name != "the user's own words" && row.name != "a tool result")
        << row.name;
  }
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
