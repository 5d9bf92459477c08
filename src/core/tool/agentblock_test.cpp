#include "core/tool/agentblock.hpp"

#include <gtest/gtest.h>

#include "core/tool/media_type.hpp"

namespace ow::core {
namespace {

TEST(AgentBlockName, ExactNameIgnoringAsciiCase) {
  EXPECT_TRUE(is_agentblock_name(".agentblock"));
  EXPECT_TRUE(is_agentblock_name(".AgentBlock"));
  EXPECT_FALSE(is_agentblock_name("x.agentblock"));
  EXPECT_FALSE(is_agentblock_name(".agentblocks"));
  EXPECT_FALSE(is_agentblock_name("agentblock"));
}

struct BlockCase {
  std::string path;
  bool blocked;
};

void expect_blocked(const AgentBlockMatcher& m, std::initializer_list<BlockCase> cases) {
  for (const BlockCase& c : cases) EXPECT_EQ(m.is_blocked(c.path), c.blocked) << c.path;
}

TEST(AgentBlockMatcher, CommentsOnlyBlockNothingButTheRuleFile) {
  auto m = AgentBlockMatcher::compile({{"/p", {"# nothing here", "", "   ", "\t# indented comment"}}});
  EXPECT_EQ(m.rule_set_count(), 0u);
  expect_blocked(m, {{"/p/a.txt", false}, {"/p/.agentblock", true}, {"/elsewhere/.AGENTBLOCK", true}});
}

TEST(AgentBlockMatcher, RulesApplyOnlyBelowTheirDirectory) {
  auto m = AgentBlockMatcher::compile({{"/p/sub", {"*.pem", "secrets/"}}});
  expect_blocked(m, {{"/p/sub/key.pem", true},
                     {"/p/sub/deep/key.pem", true},
                     {"/p/key.pem", false},
                     {"/p/subway/key.pem", false},
                     {"/q/sub/key.pem", false},
                     {"p/sub/key.pem", false},
                     {"/p/sub/secrets", true},
                     {"/p/sub/secrets/a/b.txt", true},
                     {"/p/sub/secretsx", false},
                     {"/p/sub", false}});
}

TEST(AgentBlockMatcher, BareNameBlocksTheDirectoryAndEverythingBelow) {
  auto m = AgentBlockMatcher::compile({{"/p", {"build"}}});
  expect_blocked(m, {{"/p/build", true}, {"/p/build/out/x.o", true}, {"/p/src/build", true}, {"/p/builds", false}});
}

TEST(AgentBlockMatcher, NegationReallowsOnlyThePathItNames) {
  auto m = AgentBlockMatcher::compile({{"/p", {"*.env", "!public.env", "private/", "!private/ok.txt"}}});
  expect_blocked(m, {{"/p/a.env", true},
                     {"/p/public.env", false},
                     {"/p/x/public.env", false},
                     {"/p/private/ok.txt", true},
                     {"/p/private/other.txt", true}});
}

TEST(AgentBlockMatcher, TheRuleDirectoryItselfIsAskedByItsFullPath) {
  auto m = AgentBlockMatcher::compile({{"/p/proj", {"proj"}}, {"/p/other", {"x"}}});
  expect_blocked(m, {{"/p/proj", true}, {"/p/other", false}, {"/p/other/x", true}});
}

TEST(AgentBlockMatcher, EmptyDirectoryAppliesToEveryPath) {
  auto m = AgentBlockMatcher::compile({{"", {"*.key"}}});
  expect_blocked(m, {{"a.key", true}, {"/abs/b.key", true}, {"./c/d.key", true}, {"e.txt", false}});
}

TEST(AgentBlockMatcher, RuleLinesAreTrimmedButEscapedTrailingSpacesKept) {
  auto m = AgentBlockMatcher::compile({{"/p", {"  token.txt  ", "name\\ ", "\u3000wide\u3000"}}});
  expect_blocked(m, {{"/p/token.txt", true},
                     {"/p/name ", true},
                     {"/p/name", false},
                     {"/p/wide", true}});
}

TEST(AgentBlockMatcher, LaterRuleFilesAddToEarlierOnes) {
  auto m = AgentBlockMatcher::compile({{"/p", {"*.log"}}, {"/p/sub", {"!keep.log"}}});
  // A negation in another file does not undo a block from the first one.
  expect_blocked(m, {{"/p/sub/keep.log", true}, {"/p/sub/x.txt", false}});
}

TEST(MediaType, ImageTypesBySuffix) {
  EXPECT_EQ(image_media_type("a.png"), "image/png");
  EXPECT_EQ(image_media_type("PHOTO.JPG"), "image/jpeg");
  EXPECT_EQ(image_media_type("x.Jpeg"), "image/jpeg");
  EXPECT_EQ(image_media_type("anim.gif"), "image/gif");
  EXPECT_EQ(image_media_type("w.webp"), "image/webp");
  EXPECT_EQ(image_media_type("logo.svg"), std::nullopt);
  EXPECT_EQ(image_media_type("png"), std::nullopt);
}

TEST(MediaType, Messages) {
  EXPECT_EQ(binary_file_message(1234), "binary file: 1234 bytes total, not shown");
  EXPECT_EQ(image_too_large_message(6000000),
            "image file too large: 6000000 bytes (limit 5000000 bytes). Ask the user to resize the image.");
  EXPECT_EQ(image_text_fallback_message("img/a.png", 42, "image/png"),
            "[image file: img/a.png, 42 bytes, image/png \xE2\x80\x94 to view this image, ask the user to include "
            "it with @img/a.png]");
  EXPECT_EQ(utf8_read_rejection_message(3, 2, 2),
            "Cannot read file as UTF-8: invalid byte sequence at byte 3 (line 2); file has 2 content lines. No file "
            "content or structural outline returned. Use an authorized UTF-8-converted copy.");
}

TEST(MediaType, Utf8RejectionLocation) {
  struct Row {
    std::string content;
    Utf8RejectionLocation expected;
  };
  for (const Row& r : {Row{std::string("a\nb\xff"), {3, 2, 2}}, Row{std::string("\xff\n"), {0, 1, 1}},
                       Row{std::string("ok\n\xc3(\n"), {3, 2, 2}}, Row{std::string("x\ny\n\xed\xa0\x80z"), {4, 3, 3}}}) {
    auto up_to = utf8_valid_up_to(r.content);
    ASSERT_TRUE(up_to.has_value()) << r.content;
    EXPECT_EQ(utf8_rejection_location(*up_to, r.content), r.expected) << r.content;
  }
  EXPECT_EQ(utf8_valid_up_to("héllo\n"), std::nullopt);
}

}  // namespace
}  // namespace ow::core
