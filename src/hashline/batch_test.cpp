#include "hashline/batch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/record/api.hpp"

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

// A batch written as JSON in which "@N" stands for the current anchor of line N of `text`.
std::vector<BatchEdit> batch(std::string_view text, const std::string& json) {
  const auto lines = compute_line_hashes(text);
  std::string filled;
  for (std::size_t i = 0; i < json.size();) {
    std::size_t end = i + 1;
    while (json[i] == '@' && end < json.size() && std::isdigit(static_cast<unsigned char>(json[end]))) ++end;
    if (end == i + 1) {
      filled += json[i++];
      continue;
    }
    const auto line = std::stoul(json.substr(i + 1, end - i - 1));
    filled += line <= lines.size() ? format_anchor(line, lines[line - 1].hash_text()) : format_anchor(line, "ZZZZ");
    i = end;
  }
  std::vector<BatchEdit> out;
  const boost::json::value parsed = boost::json::parse(filled);
  for (const auto& item : parsed.as_array()) {
    auto read = rl::try_from_value<BatchEdit>(item);
    if (!read) throw std::runtime_error(read.error().message + ": " + filled);
    out.push_back(std::move(*read));
  }
  return out;
}

struct ApplyCase {
  std::string name;
  std::string text;
  std::string edits;  // JSON, "@N" for the anchor of line N
  std::string result;  // the new text, or the error text when `fails`
  bool fails = false;
};

void run_cases(const std::vector<ApplyCase>& cases) {
  for (const auto& c : cases) {
    const auto edits = batch(c.text, c.edits);
    const auto r = validate_and_apply(c.text, edits);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.name << ": " << *r;
      EXPECT_EQ(r.error().display(), c.result) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, c.result) << c.name;
    }
  }
}

TEST(ValidateAndApply, Results) {
  const std::string abcd = "a\nb\nc\nd\n";  // line 5 is the EOF marker
  run_cases({
      {"insert and delete", abcd,
       R"([{"op":"insert_before","anchor":"@2","lines":["x"]},{"op":"delete","start":"@4"}])", "a\nx\nb\nc\n"},
      {"blank payload lines", "a\n", R"([{"op":"replace","start":"@1","lines":["","b",""]}])", "\nb\n\n"},
      {"insert_before line 1", "a\nb", R"([{"op":"insert_before","anchor":"@1","lines":["top"]}])", "top\na\nb"},
      {"inserts at one anchor keep batch order", "a\nb\n",
       R"([{"op":"insert_after","anchor":"@1","lines":["3"]},{"op":"insert_before","anchor":"@1","lines":["1"]},
           {"op":"insert_after","anchor":"@1","lines":["4"]},{"op":"insert_before","anchor":"@1","lines":["2"]}])",
       "1\n2\na\n3\n4\nb\n"},
      {"delete of the EOF marker alone changes nothing", "a\nb\n", R"([{"op":"delete","start":"@3"}])", "a\nb\n"},
      {"EOF marker delete never conflicts", "a\nb\n",
       R"([{"op":"delete","start":"@3"},{"op":"replace","start":"@2","end":"@3","lines":["z"]}])", "a\nz\n"},
      {"insert_before the EOF marker appends", "a\n", R"([{"op":"insert_before","anchor":"@2","lines":["b","c"]}])",
       "a\nb\nc\n"},
      {"replace of the EOF marker appends", "a\n", R"([{"op":"replace","start":"@2","lines":["b"]}])", "a\nb\n"},
      {"insert_after the last line without final newline", "a\nb",
       R"([{"op":"insert_after","anchor":"@2","lines":["c"]}])", "a\nb\nc"},
      {"delete the only line", "a\n", R"([{"op":"delete","start":"@1"}])", "\n"},
      {"delete the only line and the EOF marker", "a\n", R"([{"op":"delete","start":"@1","end":"@2"}])", ""},
      {"delete through the EOF marker keeps a final newline", "a\nb\nc\n",
       R"([{"op":"delete","start":"@2","end":"@4"}])", "a\n"},
      {"empty file: replace", "", R"([{"op":"replace","start":"@1","lines":["x"]}])", "x"},
      {"empty file: insert_before", "", R"([{"op":"insert_before","anchor":"@1","lines":["x"]}])", "x\n"},
      {"empty file: insert_after", "", R"([{"op":"insert_after","anchor":"@1","lines":["x"]}])", "\nx"},
      {"adjacent spans", "1\n2\n3\n4\n5\n6",
       R"([{"op":"replace","start":"@2","end":"@3","lines":["x"]},{"op":"delete","start":"@4","end":"@5"}])",
       "1\nx\n6"},
      {"insert_after just before a span", "1\n2\n3\n4\n5\n6\n7",
       R"([{"op":"insert_after","anchor":"@3","lines":["i"]},{"op":"replace","start":"@4","end":"@6","lines":["r"]}])",
       "1\n2\n3\ni\nr\n7"},
      {"CRLF lines stay, inserted lines get a bare newline", "a\r\nb\r\n",
       R"([{"op":"insert_after","anchor":"@1","lines":["x"]},{"op":"replace","start":"@2","lines":["y"]}])",
       "a\r\nx\ny\n"},
      {"an anchor whose hash occurs elsewhere is valid", "x\nx\nx\n", R"([{"op":"replace","start":"@2","lines":["y"]}])",
       "x\ny\nx\n"},
  });
}

TEST(ValidateAndApply, Errors) {
  const std::string text = "1\n2\n3\n4\n5\n6\n7\n";
  const auto lines = compute_line_hashes(text);
  const std::string h2(lines[1].hash_text());
  const std::string h3(lines[2].hash_text());
  run_cases({
      {"empty batch", text, "[]", "batch must contain at least one edit", true},
      {"carriage return in a delete's payload comes first", text, R"([{"op":"delete","lines":["ok","a\rb"]}])",
       "edit[0] line[1] must not contain newline characters", true},
      {"newline in payload before a missing anchor", text,
       R"([{"op":"replace","start":"@1","lines":["x"]},{"op":"insert_before","lines":["a\nb"]}])",
       "edit[1] line[0] must not contain newline characters", true},
      {"replace without lines", text, R"([{"op":"replace","start":"@1"}])",
       "edit[0] replace requires a non-empty `lines` array", true},
      {"replace with empty lines", text, R"([{"op":"replace","start":"@1","lines":[]}])",
       "edit[0] replace requires a non-empty `lines` array", true},
      {"delete with empty lines", text, R"([{"op":"delete","start":"@1","lines":[]}])",
       "edit[0] delete must not include `lines`", true},
      {"insert without anchor", text, R"([{"op":"insert_after","lines":["x"]}])",
       "edit[0] insert_before/insert_after require `anchor` and non-empty `lines`", true},
      {"insert with start", text, R"([{"op":"insert_after","anchor":"@1","start":"@1","lines":["x"]}])",
       "edit[0] has fields inconsistent with its `op`", true},
      {"insert without lines", text, R"([{"op":"insert_before","anchor":"@1"}])",
       "edit[0] insert_before/insert_after require `anchor` and non-empty `lines`", true},
      {"end without start", text, R"([{"op":"delete","end":"@2"}])", "edit[0] replace/delete require `start`", true},
      {"span with anchor", text, R"([{"op":"delete","start":"@2","anchor":"@2"}])",
       "edit[0] has fields inconsistent with its `op`", true},
      {"invalid anchor", text, R"([{"op":"delete","start":"2"}])",
       "edit[0] invalid anchor: malformed anchor \"2\": expected format <line>#<hash>", true},
      {"invalid end anchor", text, R"([{"op":"delete","start":"@2","end":"3#zzzz"}])",
       "edit[0] invalid anchor: invalid hash format in anchor \"3#zzzz\": expected 4 chars from ZPMQVRWSNKTXJBYH",
       true},
      {"out of range", text, R"([{"op":"insert_before","anchor":"@9","lines":["x"]}])",
       "edit[0] anchor line 9 is out of range (file has 8 lines)", true},
      {"moved line is a mismatch, not a relocation", text, R"([{"op":"delete","start":"3#)" + h2 + R"("}])",
       "edit[0] anchor line 3 has hash mismatch: expected " + h2 + ", actual " + h3 +
           ". Re-read the file for fresh anchors.",
       true},
      {"insert_after the EOF marker", text, R"([{"op":"insert_after","anchor":"@8","lines":["x"]}])",
       "edit[0] insert_after on EOF marker (line 8) is not valid", true},
      {"delete of the sole empty line", "", R"([{"op":"delete","start":"@1"}])",
       "edit[0] cannot delete the sole synthetic line of an empty file; use replace with a non-empty `lines` array",
       true},
      {"reversed range", text, R"([{"op":"delete","start":"@5","end":"@3"}])", "edit[0] range end 3 is before start 5",
       true},
      {"overlapping spans", text,
       R"([{"op":"delete","start":"@1"},{"op":"replace","start":"@2","end":"@4","lines":["x"]},{"op":"delete","start":"@4","end":"@5"}])",
       "edit[1] and edit[2] have overlapping spans", true},
      {"insert_before the first line of a span", text,
       R"([{"op":"replace","start":"@4","end":"@6","lines":["r"]},{"op":"insert_before","anchor":"@4","lines":["i"]}])",
       "edit[1] insertion anchor is inside a replace/delete span", true},
      {"insert inside a span, insert first", "a\nb\nc\nd\n",
       R"([{"op":"insert_before","anchor":"@2","lines":["x"]},{"op":"delete","start":"@4"},
           {"op":"replace","start":"@2","end":"@3","lines":["y"]}])",
       "edit[0] insertion anchor is inside a replace/delete span", true},
      {"a later stale edit fails a valid batch", text,
       R"([{"op":"replace","start":"@1","lines":["x"]},{"op":"delete","start":"2#)" + h3 + R"("}])",
       "edit[1] anchor line 2 has hash mismatch: expected " + h3 + ", actual " + h2 +
           ". Re-read the file for fresh anchors.",
       true},
  });
}

TEST(BatchEditRecord, RefusesUnknownFieldsAndOps) {
  EXPECT_FALSE(rl::try_from_json<BatchEdit>(R"({"op":"replace","start":"1#ZZZZ","text":"x"})").has_value());
  const auto unknown = rl::try_from_json<BatchEdit>(R"({"op":"move"})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("unknown variant `move`"), std::string::npos) << unknown.error().message;
  const auto nulls = rl::try_from_json<BatchEdit>(R"({"op":"delete","start":"1#ZZZZ","end":null,"lines":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (BatchEdit{OpKind::delete_, std::nullopt, "1#ZZZZ", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace ow::hashline
