#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/record/api.hpp"
#include "core/catalog/feedback_artifact.hpp"

namespace ow::core {
namespace {

const std::string kMeta =
    R"({"identity_kind":"file","device":1,"inode":2,"captured_length":3,"prefix_digest":"ab"})";

TEST(FeedbackManifest, Entries) {
  struct Case {
    std::string input;
    bool known;
    std::string written;
  };
  const std::vector<Case> cases = {
      {R"({"availability":"maybe","x":1})", false, R"({"availability":"maybe","x":1})"},
      {"42", false, "42"},
      {R"("text")", false, R"("text")"},
      {R"({"kind":"main_session","reason":"gone","availability":"unavailable"})", true,
       R"({"availability":"unavailable","kind":"main_session","reason":"gone"})"},
      {R"({"availability":"available","artifact_id":"i","display_name":"d","kind":"crash_dump","byte_length":9,"version_token":"t","snapshot_metadata":)" + kMeta + "}",
       true,
       R"({"availability":"available","artifact_id":"i","display_name":"d","kind":"crash_dump","byte_length":9,"version_token":"t","snapshot_metadata":)" + kMeta + "}"},
  };
  for (const auto& c : cases) {
    auto e = rl::from_json<FeedbackArtifactManifestEntry>(c.input);
    EXPECT_EQ(e.entry.is_known(), c.known) << c.input;
    EXPECT_EQ(rl::to_json(e), c.written) << c.input;
  }
  auto m = rl::from_json<FeedbackArtifactManifest>(R"({"entries":[1,{"availability":"unavailable","kind":"x","reason":"r"}],"v":2})");
  EXPECT_EQ(m.entries.size(), 2u);
  EXPECT_FALSE(rl::try_from_json<FeedbackArtifactManifest>("{}"));
}

TEST(FeedbackKinds, PinnedContentTypes) {
  auto unknown = rl::from_json<FeedbackArtifactKind>(R"("crash_dump")");
  EXPECT_FALSE(pinned_content_type(unknown));
  EXPECT_EQ(as_str(unknown), "crash_dump");
  EXPECT_TRUE(check_feedback_content_type(unknown, "full", "whatever/type"));
  FeedbackArtifactKind log = FeedbackArtifactKindKnown::daemon_log;
  EXPECT_TRUE(check_feedback_content_type(log, "snapshot", "application/x-ndjson; charset=utf-8"));
  EXPECT_EQ(check_feedback_content_type(log, "zstd", "application/x-ndjson; charset=utf-8").error().display(),
            "content-type mismatch: expected application/zstd, got application/x-ndjson; charset=utf-8");
  EXPECT_FALSE(check_feedback_content_type(FeedbackArtifactKindKnown::main_session, "full", "application/jsonl"));
  auto file = rl::from_json<FeedbackArtifactIdentityKind>(R"("File")");
  EXPECT_FALSE(file.is_known());
  EXPECT_EQ(rl::to_json(file), R"("File")");
  EXPECT_EQ(FeedbackArtifactId::mint().as_str().size(), 22u);
}

TEST(FeedbackErrors, KnownOrUnknown) {
  auto oversized = rl::from_json<FeedbackArtifactError>(R"({"type":"oversized_artifact","code":"oversized_artifact","message":"m"})");
  EXPECT_EQ(oversized.http_status(), 413);
  EXPECT_EQ(rl::to_json(oversized), R"({"type":"oversized_artifact","code":"oversized_artifact","message":"m"})");
  auto future = rl::from_json<FeedbackArtifactError>(R"({"type":"quota","code":"quota","message":"m","z":[1]})");
  EXPECT_EQ(future.http_status(), 500);
  EXPECT_EQ(rl::to_json(future), R"({"type":"quota","code":"quota","message":"m","z":[1]})");
  EXPECT_FALSE(rl::from_json<FeedbackArtifactError>("[1]").error.is_known());
  EXPECT_FALSE(rl::from_json<FeedbackArtifactError>(R"({"type":"stale_snapshot","code":"stale_snapshot"})").error.is_known());
  auto extra = rl::from_json<FeedbackArtifactError>(R"({"type":"unknown_artifact","code":"c","message":"m","extra":1})");
  EXPECT_EQ(extra.http_status(), 404);
  EXPECT_EQ(rl::to_json(extra), R"({"type":"unknown_artifact","code":"c","message":"m"})");
}

}  // namespace
}  // namespace ow::core
