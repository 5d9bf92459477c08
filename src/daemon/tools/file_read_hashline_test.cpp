#include "daemon/tools/file_read_hashline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/tool/media_type.hpp"
#include "daemon/tools/test_project.hpp"
#include "hashline/hash.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using core::ImageCapability;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

std::string anchor(std::string_view text, std::size_t line) {
  const auto lines = hashline::compute_line_hashes(text);
  return hashline::format_anchor(line, lines[line - 1].hash_text());
}

// The rendered lines [from, to] (1-based) of `text`.
std::string rendered(std::string_view text, std::size_t from, std::size_t to) {
  return render_hashline_range(hashline::compute_line_hashes(text), from - 1, to);
}

std::string lines_of(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = fmt::format("{}", i);
    line.resize(width, 'x');
    out += line + "\n";
  }
  return out;
}

class FileReadHashlineTest : public ::testing::Test {
 protected:
  core::ToolOutput read(std::string_view input, ImageCapability capability = ImageCapability::undetermined) {
    core::ToolContext context = p.context();
    context.read_provenance = provenance;
    context.image_capability = capability;
    return p.run(tool, input, context);
  }

  TestProject p;
  FileReadHashlineTool tool;
  std::shared_ptr<core::ReadProvenanceSink> provenance = std::make_shared<core::ReadProvenanceSink>();
};

TEST_F(FileReadHashlineTest, Texts) {
  const std::string notes = "one\ntwo\r\nthree\n";
  const std::string ten = lines_of(10, 3);
  p.write("notes.txt", notes);
  p.write("ten.txt", ten);
  p.write("empty.txt", "");
  p.write("bin.dat", std::string("ab\0cd", 5));
  p.write("png.txt", kPng);
  p.write("pic.png", kPng);
  p.sparse("big.png", "", 6000000);
  p.write("latin1.txt", "ok\n\xe9t\xe9\n");
  const std::string bad_hash = "2#" + std::string(anchor(notes, 1)).substr(2);
  struct Case {
    std::string input;
    std::string text;
    bool is_error = false;
    ImageCapability capability = ImageCapability::undetermined;
  };
  const std::string invalid = "file_read_hashline invalid input: ";
  const std::vector<Case> cases = {
      // The carriage return stays in the text; the EOF marker is the last line.
      {R"({"path":"notes.txt"})", rendered(notes, 1, 4)},
      {R"({"path":"empty.txt"})", "File exists but is empty (0 bytes).\n1#XSKM | \n"},
      {R"({"path":"empty.txt","start":"1#XSKM","end":"1#XSKM","limit":5,"mode":"full"})", invalid +
       "start/end anchors cannot be combined with offset/limit; re-read the file and use either numeric pagination "
       "or line#hash anchors", true},
      {R"({"path":"empty.txt","end":"1#XSKM"})", "File exists but is empty (0 bytes).\n1#XSKM | \n"},
      {R"({"path":"empty.txt","start":"2#XSKM"})", invalid + "anchor line 2 is out of range (file has 1 lines)", true},
      {R"({"path":"empty.txt","offset":1})",
       "Requested offset 1 but file has only 0 lines (valid range: none — file is empty).", true},
      {R"({"path":"ten.txt","start":")" + anchor(ten, 9) + R"("})", rendered(ten, 9, 11)},
      {R"({"path":"ten.txt","end":")" + anchor(ten, 2) + R"("})", rendered(ten, 1, 2)},
      {R"({"path":"ten.txt","start":")" + anchor(ten, 4) + R"(","end":")" + anchor(ten, 5) + R"(","mode":"full"})",
       rendered(ten, 4, 5)},
      {R"({"path":"ten.txt","start":")" + anchor(ten, 5) + R"(","end":")" + anchor(ten, 4) + R"("})",
       invalid + "end anchor line 4 is before start line 5; re-read the file and provide an ordered range", true},
      {R"({"path":"notes.txt","start":")" + bad_hash + R"("})",
       invalid + "anchor line 2 has hash mismatch: expected " + bad_hash.substr(2) + ", actual " +
           anchor(notes, 2).substr(2) + ". Re-read the file for fresh anchors.",
       true},
      {R"({"path":"notes.txt","end":"2#zzzz"})",
       invalid + "invalid hash format in anchor \"2#zzzz\": expected 4 chars from ZPMQVRWSNKTXJBYH", true},
      {R"({"path":"ten.txt","offset":11})", "Requested offset 11 but file has only 11 lines (valid range: 0 to 10).",
       true},
      {R"({"path":"ten.txt","offset":10,"limit":5})", rendered(ten, 11, 11)},
      {R"({"path":"ten.txt","offset":2,"limit":2})", rendered(ten, 3, 4)},
      {R"({"path":"ten.txt","limit":0})", ""},
      {R"({"path":"ten.txt","offset":1,"mode":"map"})", invalid +
       "offset/limit cannot be combined with explicit mode \"map\"; use default or full for paginated reads, or omit "
       "offset/limit for the whole outline", true},
      {R"({"path":"ten.txt","start":"1#ZZZZ","mode":"map"})", invalid +
       "start/end anchors cannot be combined with explicit mode \"map\"; use default/full for anchored content reads "
       "or omit the anchors", true},
      {R"({"path":"ten.txt","mode":"tree"})",
       invalid + "invalid mode \"tree\": expected \"default\", \"map\", or \"full\"", true},
      {R"({"path":"ten.txt","offset":-1})", invalid +
       "input does not match the tool schema: invalid value: integer `-1`, expected u64", true},
      // Map with max_bytes alone is accepted; the budget cuts only the outline-less fallback.
      {R"({"path":"ten.txt","mode":"map"})",
       "[Structural outline found no definitions. Showing hashline content.]\n\n" + rendered(ten, 1, 11)},
      {R"({"path":"ten.txt","mode":"map","max_bytes":100})",
       "[Structural outline unavailable. Showing truncated hashline content (11 lines total, 5 omitted). Use "
       "start/end anchors or offset and limit to read chunks.]\n\n" +
           rendered(ten, 1, 3) + "[...5 lines omitted...]\n" + rendered(ten, 9, 11)},
      {R"({"path":"missing.txt"})",
       "file not found: missing.txt (parent exists; nearest entries: latin1.txt, empty.txt, notes.txt)", true},
      {R"({"path":"bin.dat"})", "binary file: 5 bytes total, not shown"},
      {R"({"path":"png.txt"})", "binary file: 16 bytes total, not shown", false, ImageCapability::inline_image},
      {R"({"path":"big.png"})", core::image_too_large_message(6000000), false, ImageCapability::inline_image},
      {R"({"path":"big.png"})", core::image_text_fallback_message("big.png", 6000000, "image/png"), false,
       ImageCapability::text_fallback},
      {R"({"path":"big.png"})", "binary file: 6000000 bytes total, not shown"},
      {R"({"path":"latin1.txt"})", core::utf8_read_rejection_message(3, 2, 2), true},
  };
  for (const auto& c : cases) {
    const core::ToolOutput out = read(c.input, c.capability);
    EXPECT_EQ(out.is_error, c.is_error) << c.input;
    EXPECT_EQ(text_of(out), c.text) << c.input;
  }
}

TEST_F(FileReadHashlineTest, InlineImage) {
  p.write("pic.png", kPng);
  const core::ToolOutput out = read(R"({"path":"pic.png"})", ImageCapability::inline_image);
  const auto* image = std::get_if<core::ToolResultContent::kImage>(&out.content.value);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->media_type, "image/png");
  EXPECT_EQ(image->data.data.size(), kPng.size());
  EXPECT_EQ(image->text_fallback, "[image: pic.png, 16 bytes, image/png]");
}

TEST_F(FileReadHashlineTest, OutlineThresholdAndBudget) {
  // 75000 bytes of text is read whole, then cut to the budget since every line gains an anchor.
  const std::string at = lines_of(1500, 49);   // 1500 lines of 50 bytes
  const std::string over = at + "y";
  p.write("at.txt", at);
  p.write("over.txt", over);
  const std::string whole = text_of(read(R"({"path":"at.txt"})"));
  EXPECT_TRUE(whole.starts_with("[File has 1501 lines. Showing lines 1-")) << whole.substr(0, 120);
  EXPECT_NE(whole.find(" lines omitted...]\n"), std::string::npos);
  EXPECT_TRUE(whole.ends_with("1501#" + anchor(at, 1501).substr(5) + " | \n")) << whole.substr(whole.size() - 80);
  EXPECT_FALSE(provenance->take());

  const std::string outlined = text_of(read(R"({"path":"over.txt"})"));
  EXPECT_TRUE(outlined.starts_with("[Structural outline unavailable. Showing truncated hashline content (1501 lines "
                                   "total, "))
      << outlined.substr(0, 120);
  EXPECT_EQ(text_of(read(R"({"path":"over.txt","mode":"full","max_bytes":60})")),
            "[File has 1501 lines. Showing lines 1-1 and 1501-1501 (1499 lines omitted in middle). Use start/end "
            "anchors or offset and limit to read specific ranges.]\n\n" +
                rendered(over, 1, 1) + "[...1499 lines omitted...]\n" + rendered(over, 1501, 1501));
  // A first line longer than the budget leaves only the header and the marker.
  EXPECT_EQ(text_of(read(R"({"path":"over.txt","mode":"full","max_bytes":30})")),
            "[File has 1501 lines. Showing lines 1-1 and 1501-1501 (1499 lines omitted in middle). Use start/end "
            "anchors or offset and limit to read specific ranges.]\n\n[...1499 lines omitted...]\n");
  const std::string paged = text_of(read(R"({"path":"over.txt","offset":1500})"));
  EXPECT_EQ(paged, rendered(over, 1501, 1501));
}

TEST_F(FileReadHashlineTest, OutlineCarriesAnchors) {
  std::string source = "def first():\n    return 1\n";
  source += std::string(76000, '#') + "\n";
  source += "def second():\n    return 2\n";
  p.write("big.py", source);
  const std::string out = text_of(read(R"({"path":"big.py"})"));
  EXPECT_NE(out.find(anchor(source, 1)), std::string::npos) << out;
  EXPECT_NE(out.find(anchor(source, 4)), std::string::npos) << out;
}

TEST_F(FileReadHashlineTest, ProvenanceOnlyForPlainWholeReads) {
  const std::string text = "a\r\nb\n";
  p.write("f.txt", text);
  for (const std::string_view input : {R"({"path":"f.txt","max_bytes":1000})", R"({"path":"f.txt","offset":0})",
                                       R"({"path":"f.txt","mode":"map"})"}) {
    EXPECT_FALSE(read(input).is_error) << input;
    EXPECT_FALSE(provenance->take()) << input;
  }
  EXPECT_EQ(text_of(read(R"({"path":"f.txt"})")), rendered(text, 1, 3));
  EXPECT_EQ(provenance->take(), (core::ReadRecord{fs::canonical(p.root()) / "f.txt", core::content_hash(text), true}));
}

TEST(TruncateWholeLines, MarkerSitsAtTheCut) {
  const std::string content = "1\n2\n3\n4\n5\n6\n7\n8\n";
  EXPECT_EQ(truncate_whole_lines(content, 100, 8), content);
  EXPECT_EQ(truncate_whole_lines(content, 8, 8),
            "[File has 8 lines. Showing lines 1-2 and 8-8 (5 lines omitted in middle). Use start/end anchors or "
            "offset and limit to read specific ranges.]\n\n1\n2\n[...5 lines omitted...]\n8\n");
}

}  // namespace
}  // namespace ow::daemon::tools
