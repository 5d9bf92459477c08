#include "core/state/state_values.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

TEST(CwdStack, PushPopCurrentDepth) {
  CwdStack s("/floor");
  EXPECT_EQ(s.current(), "/floor");
  EXPECT_EQ(s.depth(), 0u);
  s.push("/a");
  s.push("/b");
  EXPECT_EQ(s.current(), "/b");
  EXPECT_EQ(s.depth(), 2u);
  EXPECT_EQ(s.pop(), std::filesystem::path("/b"));
  EXPECT_EQ(s.pop(), std::filesystem::path("/a"));
  EXPECT_EQ(s.pop(), std::nullopt);
  EXPECT_EQ(s.current(), "/floor");
  EXPECT_EQ(s.depth(), 0u);
  s.push("rel");
  s.push("rel");
  EXPECT_EQ(s.depth(), 2u);
  EXPECT_EQ(CwdStack().current(), "");
}

TEST(ScratchWrite, Limits) {
  namespace json = boost::json;
  struct Row {
    std::string key;
    json::value value;
    std::string error;   // empty: accepted
  };
  const std::string big(65534, 'x');   // "..." is 65536 bytes
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xe2\x82\xac";
  const std::vector<Row> rows = {
      {std::string(256, 'k'), nullptr, ""},
      {std::string(257, 'k'), nullptr, "scratch pad key exceeds 256-byte limit (257 bytes)"},
      {three_byte, nullptr, "scratch pad key exceeds 256-byte limit (300 bytes)"},
      {"k", json::value(big), ""},
      {"k", json::value(big + "y"), "scratch pad value exceeds 65536-byte limit (65537 bytes)"},
      {"k", json::value(std::string(65533, 'x') + "\n"), "scratch pad value exceeds 65536-byte limit (65537 bytes)"},
      {std::string(300, 'k'), json::value(big + "y"), "scratch pad key exceeds 256-byte limit (300 bytes)"},
      {"k", json::object{}, ""},
  };
  for (const auto& r : rows) {
    auto got = validate_scratch_write(r.key, r.value);
    if (r.error.empty())
      EXPECT_TRUE(got.has_value()) << got.error();
    else
      EXPECT_EQ(got ? std::string() : got.error(), r.error);
  }
}

TEST(ScratchKey, SkillNameEncoding) {
  EXPECT_EQ(encode_skill_name_for_scratch_key("a.b.c"), "a_dot_b_dot_c");
  EXPECT_EQ(encode_skill_name_for_scratch_key("..."), "_dot__dot__dot_");
  EXPECT_EQ(encode_skill_name_for_scratch_key("plain"), "plain");
  EXPECT_EQ(encode_skill_name_for_scratch_key("a.b"), encode_skill_name_for_scratch_key("a_dot_b"));
}

TEST(ConversationUpdateText, MakeAndRead) {
  EXPECT_EQ(ConversationUpdateText::make("  First one.\n\tSecond one.  ")->as_str(), "First one. Second one.");
  EXPECT_EQ(ConversationUpdateText::make("")->as_str(), "");
  EXPECT_FALSE(ConversationUpdateText::make(""));
  EXPECT_EQ(ConversationUpdateText::make(" \t\n").error().display(), "conversation update must not be empty");
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "\xc3\xa9";
  EXPECT_TRUE(ConversationUpdateText::make(two_hundred));
  EXPECT_EQ(ConversationUpdateText::make(two_hundred + "x").error().display(),
            "conversation update exceeds 200 characters (got 201)");
  std::string spaced;
  for (int i = 0; i < 150; ++i) spaced += "a ";
  EXPECT_FALSE(ConversationUpdateText::make(spaced));   // still 299 characters once normalised
  std::string surplus = std::string(100, 'a') + std::string(150, ' ') + std::string(50, 'b');
  EXPECT_EQ(ConversationUpdateText::make(surplus)->as_str().size(), 151u);

  EXPECT_EQ(rl::try_from_json<ConversationUpdateText>(R"("   ")").error().display(),
            "conversation update must not be empty at line 1 column 5");
  auto cut = rl::from_json<ConversationUpdateText>("\"" + std::string(250, 'z') + "\"");
  EXPECT_EQ(cut.as_str(), std::string(200, 'z'));
  auto trailing = rl::from_json<ConversationUpdateText>("\"" + std::string(199, 'z') + " tail\"");
  EXPECT_EQ(trailing.as_str(), std::string(199, 'z') + " ");
}

TEST(GitDirectory, Validation) {
  EXPECT_EQ(GitDirectoryV1::make("").error(), GitDirectoryV1Error::empty);
  EXPECT_EQ(GitDirectoryV1::make("repo/.git").error(), GitDirectoryV1Error::not_absolute);
  EXPECT_EQ(GitDirectoryV1::make(" /repo/.git").error(), GitDirectoryV1Error::not_absolute);
  EXPECT_EQ(GitDirectoryV1::make("/repo/.git")->path(), "/repo/.git");
  EXPECT_EQ(rl::try_from_json<GitDirectoryV1>(R"("rel")").error().message, "git directory path must be absolute");
  EXPECT_EQ(rl::try_from_json<GitDirectoryV1>(R"("")").error().message, "git directory path must not be empty");
}

TEST(StateValues, RecordForms) {
  struct Row {
    std::string name, input, output_or_error;
    std::function<std::expected<std::string, std::string>(std::string_view)> rt;
  };
  auto rt = [](auto tag) {
    using T = typename decltype(tag)::type;
    return [](std::string_view in) -> std::expected<std::string, std::string> {
      auto v = rl::try_from_json<T>(in);
      if (!v) return std::unexpected(v.error().display());
      return rl::to_json(*v);
    };
  };
  const std::vector<Row> rows = {
      {"observation exists only", R"({"exists":false})", R"({"exists":false})", rt(rl::tag_t<FileObservation>{})},
      {"observation null len", R"({"exists":true,"len":null,"modified_unix_nanos":-5})",
       R"({"exists":true,"modified_unix_nanos":-5})", rt(rl::tag_t<FileObservation>{})},
      {"plan empty", R"({})", "missing field `name` at line 1 column 2", rt(rl::tag_t<TrackedPlanV1>{})},
      {"plan name only", R"({"name":"a"})", "missing field `fingerprint` at line 1 column 12",
       rt(rl::tag_t<TrackedPlanV1>{})},
      {"plan extra", R"({"x":1,"fingerprint":"zz","name":"dir/p.md"})", R"({"name":"dir/p.md","fingerprint":"zz"})",
       rt(rl::tag_t<TrackedPlanV1>{})},
      {"domain unknown", R"("weather")", R"("weather")", rt(rl::tag_t<SessionStateDomain>{})},
      {"todo status exact", R"("In_Progress")",
       "unknown variant `In_Progress`, expected one of `pending`, `in_progress`, `done`, `blocked` at line 1 column 13",
       rt(rl::tag_t<TodoStatus>{})},
      {"todo status spaced", R"("in progress")",
       "unknown variant `in progress`, expected one of `pending`, `in_progress`, `done`, `blocked` at line 1 column 13",
       rt(rl::tag_t<TodoStatus>{})},
      {"update", R"({"emitted_at":"2024-01-02T03:04:05.500+01:00","text":" hi  there "})",
       R"({"text":"hi there","emitted_at":"2024-01-02T02:04:05.500Z"})", rt(rl::tag_t<ConversationUpdateV1>{})},
      {"update dup", R"({"text":"a","text":"b","emitted_at":"2024-01-02T03:04:05Z"})",
       "duplicate field `text` at line 1 column 18", rt(rl::tag_t<ConversationUpdateV1>{})},
  };
  for (const auto& r : rows) {
    auto got = r.rt(r.input);
    EXPECT_EQ(got ? *got : got.error(), r.output_or_error) << r.name;
  }
}

TEST(StateValues, Labels) {
  EXPECT_EQ(display_label(TodoStatus::in_progress), "in progress");
  EXPECT_EQ(display_label(TodoStatus::blocked), "blocked");
  auto values = todo_status_wire_values();
  EXPECT_EQ(std::vector<std::string_view>(values.begin(), values.end()),
            (std::vector<std::string_view>{"pending", "in_progress", "done", "blocked"}));
}

TEST(StateValues, PlanFingerprintIsBlake3Hex) {
  // b3sum of the empty input and of "abc".
  EXPECT_EQ(plan_fingerprint(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(plan_fingerprint("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(StateValues, Schemas) {
  auto text = [](const rl::TypeOps& t) {
    const rl::TypeOps* roots[] = {&t};
    return rl::schema_text(rl::openapi_components(roots), false);
  };
  EXPECT_EQ(text(rl::ops_of<FileObservation>()),
            R"({"schemas":{"FileObservation":{"type":"object","required":["exists"],"properties":{"exists":{"type":"boolean"},)"
            R"("len":{"type":["integer","null"],"format":"int64","minimum":0},"modified_unix_nanos":{"type":["integer","null"],"format":"int64"}}}}})");
  EXPECT_EQ(text(rl::ops_of<ConversationUpdateV1>()),
            R"({"schemas":{"ConversationUpdateText":{"type":"string"},"ConversationUpdateV1":{"type":"object","required":["text","emitted_at"],)"
            R"("properties":{"emitted_at":{"type":"string","format":"date-time"},"text":{"$ref":"#/components/schemas/ConversationUpdateText"}}}}})");
}

}  // namespace
}  // namespace ow::core
