#include "hashline/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::hashline {
namespace {

TEST(ResolveAnchor, AgainstCurrentText) {
  const std::string text = "a\nb\n";  // lines a, b and the EOF marker
  const auto lines = compute_line_hashes(text);
  const auto anchor = [&](std::uint64_t line) { return format_anchor(line, lines[line - 1].hash_text()); };
  struct Case {
    std::string anchor;
    std::size_t index;  // when message is empty
    std::string message;
  };
  const std::vector<Case> cases = {
      {anchor(1), 0, ""},
      {anchor(3), 2, ""},
      {"4#" + std::string(lines[2].hash_text()), 0,
       "edit[0] anchor line 4 is out of range (file has 3 lines)"},
      // The right hash at the wrong number is a mismatch, never a relocation.
      {"2#" + std::string(lines[0].hash_text()), 0,
       "edit[0] anchor line 2 has hash mismatch: expected " + std::string(lines[0].hash_text()) +
           ", actual " + std::string(lines[1].hash_text()) + ". Re-read the file for fresh anchors."},
      {"2", 0, "edit[0] invalid anchor: malformed anchor \"2\": expected format <line>#<hash>"},
      {"0#ZZZZ", 0, "edit[0] invalid anchor: bad line number in anchor \"0#ZZZZ\""},
  };
  for (const auto& c : cases) {
    const auto r = resolve_anchor_text(c.anchor, lines);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.anchor << ": " << r.error().display();
      EXPECT_EQ(*r, c.index) << c.anchor;
    } else {
      ASSERT_FALSE(r.has_value()) << c.anchor;
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

TEST(ResolveAnchor, CarriesEditIndexAndHashes) {
  const auto lines = compute_line_hashes("x\nx");
  const auto r = resolve_anchor(ParsedAnchor{"QWMN", 2}, lines, 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (BatchError{BatchError::HashMismatch{7, 2, "QWMN", "KTWK"}}));
  EXPECT_EQ(resolve_anchor(ParsedAnchor{"KTWK", 2}, lines, 7), 1u);
}

}  // namespace
}  // namespace ow::hashline
