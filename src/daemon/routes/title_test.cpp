// The title rules, the operation digest (checked against b3sum), the error answers and the
// replay of stored correlated results.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "daemon/routes/title.hpp"

namespace ow::daemon::routes {
namespace {

namespace json = boost::json;
using Invalid = TitleError::Invalid;
using Normalized = std::expected<std::optional<std::string>, Invalid>;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(title_rules, TrimThenControlThenLength) {
  struct Row {
    std::string name, title;
    Normalized expected;
  };
  const std::string long_text = repeat("a", 130);
  const std::vector<Row> rows = {
      {"spaces only clear", "   ", std::optional<std::string>()},
      {"empty clears", "", std::optional<std::string>()},
      {"unicode white space only clears", "\u00A0\u2003\t\n", std::optional<std::string>()},
      {"surrounding white space trimmed", "\u3000 Release notes\n", std::optional<std::string>("Release notes")},
      {"120 two-byte characters", repeat("\u00E9", 120), std::optional<std::string>(repeat("\u00E9", 120))},
      {"120 after trimming", "  " + repeat("x", 120) + "  ", std::optional<std::string>(repeat("x", 120))},
      {"121 characters", repeat("a", 121), std::unexpected(Invalid::too_long)},
      {"121 four-byte characters", repeat("\U0001F600", 121), std::unexpected(Invalid::too_long)},
      {"inner line feed", "a\nb", std::unexpected(Invalid::control_character)},
      {"inner DEL", "a\x7F" "b", std::unexpected(Invalid::control_character)},
      {"inner C1 control", "a\u0085b", std::unexpected(Invalid::control_character)},
      {"inner U+009F", "a\u009Fb", std::unexpected(Invalid::control_character)},
      {"a long title with a tab names the control", long_text + "\t" + long_text,
       std::unexpected(Invalid::control_character)},
      {"U+00A0 inside is kept", "a\u00A0b", std::optional<std::string>("a\u00A0b")},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_title(row.title), row.expected) << row.name;
}

std::string shell_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string b3sum(const std::string& text) {
  const std::string path = ::testing::TempDir() + "/title_digest_input";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return shell_output("b3sum --no-names '" + path + "'");
}

TEST(title_rules, DigestIsBlake3OfTheCompactDocumentWithTheTitleAsReceived) {
  OW_SKIP_WITHOUT_PEER(!shell_output("command -v b3sum").empty(), "b3sum");
  struct Row {
    std::string title, document;
  };
  const std::vector<Row> rows = {
      {"Release notes", R"({"command":"title","title":"Release notes"})"},
      {" Release notes ", R"({"command":"title","title":" Release notes "})"},
      {"say \"hi\"\n\u00E9", "{\"command\":\"title\",\"title\":\"say \\\"hi\\\"\\n\u00E9\"}"},
  };
  for (const Row& row : rows) {
    auto digest = title_operation_digest(row.title);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, b3sum(row.document)) << row.title;
  }
}

TEST(title_errors, AnswersAndStoredBodies) {
  using E = TitleError;
  struct Row {
    E error;
    int status;
    std::string answer;       // the body the route answers
    std::string stored_code;  // what a correlated failure is kept as
    std::string stored_message;
  };
  const std::vector<Row> rows = {
      {E{E::InvalidTitle{Invalid::too_long}}, 400,
       R"({"code":"title_too_long","message":"session title must be at most 120 characters"})", "title_too_long",
       "session title must be at most 120 characters"},
      {E{E::InvalidTitle{Invalid::control_character}}, 400,
       R"({"code":"title_contains_control_character","message":"session title must not contain control characters"})",
       "title_contains_control_character", "session title must not contain control characters"},
      {E{E::MetadataWrite{"disk full"}}, 500, R"({"code":"metadata_write_failed","message":"disk full"})",
       "title_mutation_failed", "disk full"},
      {E{E::RegistryWrite{"is a directory"}}, 500, R"({"code":"registry_write_failed","message":"is a directory"})",
       "title_mutation_failed", "is a directory"},
      {E{E::OperationReplay{"gone"}}, 500, R"({"code":"operation_replay_failed","message":"gone"})",
       "title_mutation_failed", "gone"},
      {E{E::EventPublish{}}, 503,
       R"({"code":"event_publish_failed","message":"session title changed, but the daemon is shutting down before it could publish the event"})",
       "event_publish_failed", "session title changed, but event publication failed"},
      {E{E::ClientProtocol{core::ClientProtocolError::Kind::OperationPayloadConflict}}, 409,
       rl::to_json(core::ClientProtocolError(core::ClientProtocolError::Kind::OperationPayloadConflict).to_body()),
       "operation_payload_conflict",
       core::ClientProtocolError(core::ClientProtocolError::Kind::OperationPayloadConflict).display()},
  };
  for (const Row& row : rows) {
    const httpd::Response answer = row.error.response();
    EXPECT_EQ(answer.status, row.status) << row.answer;
    EXPECT_EQ(answer.body, row.answer);
    const core::ClientProtocolErrorBody stored = title_error_body(row.error);
    EXPECT_EQ(stored.code, row.stored_code) << row.answer;
    EXPECT_EQ(stored.message, row.stored_message) << row.answer;
    EXPECT_FALSE(stored.detail) << row.answer;
  }
}

core::ClientOperationResultV1 stored(core::KnownClientOperationStatus status) {
  core::ClientOperationResultV1 result;
  result.status = status;
  return result;
}

TEST(title_replay, StoredResultsBecomeTheAnswer) {
  using S = core::KnownClientOperationStatus;
  core::SessionTitleResponse done{"Release notes", true, true, std::nullopt, std::nullopt};
  core::ClientOperationResultV1 completed = stored(S::completed);
  completed.outcome = rl::to_value(done);
  core::ClientOperationResultV1 malformed = stored(S::completed);
  malformed.outcome = json::value(json::object{{"title", 7}});
  core::ClientOperationResultV1 failed = stored(S::failed);
  failed.error = core::ClientProtocolErrorBody{"title_mutation_failed", "disk full", std::nullopt};
  core::ClientOperationResultV1 unknown = stored(S::in_progress);

  EXPECT_EQ(replay_title_result(completed), done);
  struct Row {
    std::string name;
    core::ClientOperationResultV1 result;
    std::string message;   // of the 500 operation_replay_failed; a prefix for the malformed row
  };
  const std::vector<Row> rows = {
      {"completed without outcome", stored(S::completed), "correlated title outcome missing"},
      {"malformed outcome", malformed, "correlated title outcome malformed: "},
      {"failed with its message", failed, "disk full"},
      {"failed without an error", stored(S::failed), "correlated title operation failed"},
      {"still in progress", unknown, "correlated title operation has unknown status"},
  };
  for (const Row& row : rows) {
    auto replayed = replay_title_result(row.result);
    ASSERT_FALSE(replayed) << row.name;
    EXPECT_EQ(replayed.error().status(), 500) << row.name;
    EXPECT_EQ(replayed.error().code(), "operation_replay_failed") << row.name;
    EXPECT_TRUE(replayed.error().message().starts_with(row.message)) << row.name << ": " << replayed.error().message();
  }
}

TEST(title_request, OperationContextIsOptionalAndTitleRequired) {
  EXPECT_TRUE(rl::try_from_json<TitleRequest>(R"({"title":"x","operation_context":null})"));
  EXPECT_TRUE(rl::try_from_json<TitleRequest>(R"({"title":""})"));
  auto missing = rl::try_from_json<TitleRequest>(R"({"operation_context":null})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cls, rl::ReadError::Class::data);
}

}  // namespace
}  // namespace ow::daemon::routes
