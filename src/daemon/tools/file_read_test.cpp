#include "daemon/tools/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/test_other_user.hpp"
#include "core/tool/tool_file.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools::file_read_test {
namespace {

namespace fs = std::filesystem;
using core::ImageCapability;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string numbered(std::string_view piece, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i <= to; ++i) out += fmt::format("{} | {}\n", i, piece);
  return out;
}

class FileReadTest : public ::testing::Test {
 protected:
  FileReadTest() {
    p.write("empty.txt", "");
    p.write("bin.dat", std::string("ab\0cd", 5));
    p.write("png.txt", kPng);
    p.write("pic.PNG", kPng);
    p.sparse("big.png", "", 5000001);
    p.write("latin1.txt", "ok\n\xe9t\xe9\n");
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += fmt::format("l{}\n", i);
    p.write("ten.txt", ten);
    p.write("notes.txt", "one\ntwo\nthree\n");
    p.write("plain.py", "x = 1\n");
    p.write("defs.py", "def f():\n    pass\n");
    p.write("long_line.txt", std::string(40000, 'x') + "\n");
    p.write("thousand.txt", repeat("123456789\n", 100));
    p.sparse("huge.txt", std::string(8192, 'a'), 30000000);
    p.write("exact.txt", repeat("abcdefghijklmno\n", 2048));
    p.write("over.txt", repeat("abcdefghijklmno\n", 2048) + "x");
    p.write("crlf.txt", "a\r\nb\r\nc\r\n");
    p.write("cjk.txt", repeat("漢字漢字漢字漢字漢字\n", 2000));
    p.tree().write("outside/secret.txt", "secret");
  }

  core::ToolOutput read(std::string_view input, ImageCapability capability = ImageCapability::undetermined,
                        std::string prefix = "") {
    core::ToolContext context = p.context();
    context.read_provenance = provenance;
    context.image_capability = capability;
    context.tool_name_prefix = std::move(prefix);
    return p.run(tool, input, context);
  }

  TestProject p;
  FileReadTool tool;
  std::shared_ptr<core::ReadProvenanceSink> provenance = std::make_shared<core::ReadProvenanceSink>();
};

TEST_F(FileReadTest, Texts) {
  const std::string utf8_tail =
      ". No file content or structural outline returned. Use an authorized UTF-8-converted copy.";
  struct Case {
    const char* input;
    ImageCapability capability;
    std::string expected;
    bool is_error;
  };
  const auto none = ImageCapability::undetermined;
  const std::vector<Case> cases = {
      {R"({"path":"empty.txt"})", none, "File exists but is empty (0 bytes).", false},
      {R"({"path":"empty.txt","offset":0})", none, "File exists but is empty (0 bytes).", false},
      {R"({"path":"empty.txt","offset":5})", none,
       "Requested offset 5 but file has only 0 lines (valid range: none — file is empty).", true},
      {R"({"path":"bin.dat"})", none, "binary file: 5 bytes total, not shown", false},
      {R"({"path":"bin.dat","mode":"bogus"})", none, "binary file: 5 bytes total, not shown", false},
      {R"({"path":"png.txt"})", ImageCapability::inline_image, "binary file: 16 bytes total, not shown", false},
      {R"({"path":"pic.PNG"})", none, "binary file: 16 bytes total, not shown", false},
      {R"({"path":"pic.PNG"})", ImageCapability::text_fallback,
       "[image file: pic.PNG, 16 bytes, image/png — to view this image, ask the user to include it with @pic.PNG]",
       false},
      {R"({"path":"big.png"})", ImageCapability::inline_image,
       "image file too large: 5000001 bytes (limit 5000000 bytes). Ask the user to resize the image.", false},
      {R"({"path":"latin1.txt"})", none,
       "Cannot read file as UTF-8: invalid byte sequence at byte 3 (line 2); file has 2 content lines" + utf8_tail,
       true},
      {R"({"path":"latin1.txt","offset":0,"limit":1})", none,
       "Cannot read file as UTF-8: invalid byte sequence at byte 3 (line 2); file has 2 content lines" + utf8_tail,
       true},
      {R"({"path":"ten.txt","offset":10})", none,
       "Requested offset 10 but file has only 10 lines (valid range: 0 to 9). Retry with offset 9 and limit 1.", true},
      {R"({"path":"ten.txt","offset":3,"limit":2})", none, "4 | l3\n5 | l4\n", false},
      {R"({"path":"crlf.txt","offset":1,"limit":1})", none, "2 | b\n", false},
      {R"({"path":"notes.txt","mode":"map"})", none,
       "[Structural outline unavailable: no supported parser for notes.txt. Showing normal file content.]\n\n"
       "1 | one\n2 | two\n3 | three\n",
       false},
      {R"({"path":"notes.txt","mode":"map","max_bytes":8})", none,
       "[Structural outline unavailable: no supported parser for notes.txt. Showing first 2 of 3 lines (8 chars "
       "shown, 6 chars omitted). Use offset and limit to read this file in chunks.]\n\n1 | one\n2 | two\n",
       false},
      {R"({"path":"plain.py","mode":"map"})", none,
       "[Structural outline found no definitions for plain.py. Showing normal file content.]\n\n1 | x = 1\n", false},
      {R"({"path":"plain.py","mode":"map","max_bytes":3})", none,
       "[Structural outline found no definitions for plain.py. Showing first 0 of 1 lines (0 chars shown, 6 chars "
       "omitted). Use offset and limit to read this file in chunks.]\n\n",
       false},
      {R"({"path":"thousand.txt","max_bytes":100})", none,
       "[Showing lines 1-10 of 100 total. Use offset and limit parameters to read more.]\n\n" +
           numbered("123456789", 1, 10),
       false},
      {R"({"path":"long_line.txt","mode":"full"})", none,
       "[Showing lines 1-0 of 1 total. Use offset and limit parameters to read more.]\n\n", false},
      // Bytes against characters: 62000 bytes but 22000 characters, so every line is kept and
      // the header still appears.
      {R"({"path":"cjk.txt","mode":"full"})", none,
       "[Showing lines 1-2000 of 2000 total. Use offset and limit parameters to read more.]\n\n" +
           numbered("漢字漢字漢字漢字漢字", 1, 2000),
       false},
      {R"({"path":"huge.txt","mode":"map"})", none,
       "File too large for outline (30000000 bytes, limit 10000000). Use offset and limit to read specific sections.",
       false},
      {R"({"path":"huge.txt"})", none,
       "File too large for outline (30000000 bytes, limit 10000000). Use offset and limit to read specific sections.",
       false},
      {R"({"path":"notes.txt","mode":"bogus"})", none,
       "invalid mode \"bogus\": expected \"default\", \"map\", or \"full\"", true},
      {R"({"path":"exact.txt"})", none, numbered("abcdefghijklmno", 1, 2048), false},
      {R"({"path":"over.txt"})", none,
       "[Structural outline unavailable: no supported parser for over.txt. Showing first 2048 of 2049 lines (32768 "
       "chars shown, 1 chars omitted). Use offset and limit to read this file in chunks.]\n\n" +
           numbered("abcdefghijklmno", 1, 2048),
       false},
      {R"({"path":"over.txt","offset":0})", none, numbered("abcdefghijklmno", 1, 2048) + "2049 | x\n", false},
      {R"({"path":"nodir/missing.txt"})", none, "file not found", true},
  };
  for (const Case& c : cases) {
    const core::ToolOutput out = read(c.input, c.capability);
    EXPECT_EQ(text_of(out), c.expected) << c.input;
    EXPECT_EQ(out.is_error, c.is_error) << c.input;
  }
}

TEST_F(FileReadTest, OutlineOfASourceFile) {
  const std::string text = text_of(read(R"({"path":"defs.py","mode":"map"})"));
  EXPECT_FALSE(text.starts_with("[Structural outline")) << text;
  EXPECT_NE(text.find("defs.py"), std::string::npos) << text;
}

TEST_F(FileReadTest, InlineImage) {
  const core::ToolOutput out = read(R"({"path":"pic.PNG"})", ImageCapability::inline_image);
  ASSERT_FALSE(out.is_error);
  const auto* image = std::get_if<core::ToolResultContent::kImage>(&out.content.value);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->media_type, "image/png");
  EXPECT_EQ(std::string(image->data.data.begin(), image->data.data.end()), kPng);
  EXPECT_EQ(image->text_fallback, "[image: pic.PNG, 16 bytes, image/png]");
}

TEST_F(FileReadTest, OutsideAllowedPathsNamesPushdWithThePrefix) {
  const fs::path secret = p.tree().path("outside/secret.txt");
  const core::ToolOutput out = read(fmt::format(R"({{"path":"{}"}})", secret.string()), ImageCapability::undetermined,
                                    "wrap_");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out),
            fmt::format("path is outside this session's allowed paths: {}. This session is anchored at {}; file "
                        "access is confined to the project root and paths the user has granted. To work in another "
                        "directory (for example a worktree), call wrap_pushd with that directory so the user can "
                        "approve access, or ask the user to grant access to the path.",
                        secret.string(), p.root().string()));
}

TEST_F(FileReadTest, PermissionDeniedByTheSystem) {
  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "needs root to drop to another user";
  const fs::path secret = p.write("private.txt", "mine");
  ::chmod(p.tree().root().c_str(), 0755);
  ::chmod(p.root().c_str(), 0755);
  ::chmod(secret.c_str(), 0600);
  const auto text = base::run_as_unprivileged([&] {
    FileReadRequest request{{"private.txt", {}, {}, {}, {}}, p.root(), "", p.access(), nullptr, {}, {}};
    return text_of(read_file_blocking(request));
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "permission denied by the operating system. If the user intends this access, they may need to adjust "
            "file permissions.");
}

TEST_F(FileReadTest, ProvenanceOnlyForWholeUncutDefaultReads) {
  const fs::path key = fs::canonical(p.root()) / "notes.txt";
  struct Case {
    const char* input;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {R"({"path":"notes.txt"})", true},
      {R"({"path":"notes.txt","mode":"full"})", true},
      {R"({"path":"notes.txt","max_bytes":50000})", false},   // behaves as the default cap, but was given
      {R"({"path":"notes.txt","max_bytes":100})", false},
      {R"({"path":"notes.txt","offset":0})", false},
      {R"({"path":"notes.txt","mode":"map"})", false},
      {R"({"path":"thousand.txt","max_bytes":100})", false},
      {R"({"path":"cjk.txt"})", false},
  };
  for (const Case& c : cases) {
    read(c.input);
    const auto record = provenance->take();
    EXPECT_EQ(record.has_value(), c.recorded) << c.input;
    if (record && c.recorded) {
      EXPECT_EQ(*record, (core::ReadRecord{key, core::content_hash("one\ntwo\nthree\n"), true})) << c.input;
    }
  }
  read(R"({"path":"empty.txt"})");
  EXPECT_EQ(provenance->take(), (core::ReadRecord{fs::canonical(p.root()) / "empty.txt", core::content_hash(""), true}));
  read(R"({"path":"empty.txt","mode":"map"})");
  EXPECT_FALSE(provenance->take());
}

TEST_F(FileReadTest, CrlfIsNormalisedInFullReads) {
  EXPECT_EQ(text_of(read(R"({"path":"crlf.txt"})")), "1 | a\n2 | b\n3 | c\n");
  EXPECT_EQ(provenance->take()->content_hash, core::content_hash("a\nb\nc\n"));
}

TEST_F(FileReadTest, FileGrownBetweenPassesIsRefused) {
  const fs::path grown = p.write("grown.txt", "one\ntwo\n");
  FileReadRequest request{{"grown.txt", 0, 1, {}, {}}, p.root(), "", p.access(), nullptr, {}, [&] {
                            std::ofstream(grown, std::ios::app) << "three\n";
                          }};
  const core::ToolOutput out = read_file_blocking(request);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "Unable to read file contents: file changed while reading (length changed between passes)");
}

TEST_F(FileReadTest, WithoutFileAccessTheProjectDirectoryIsUsed) {
  core::ToolContext context(p.root(), {}, nullptr, "s", "a");
  EXPECT_EQ(text_of(p.run(tool, R"({"path":"notes.txt"})", context)), "1 | one\n2 | two\n3 | three\n");
  EXPECT_TRUE(p.run(tool, R"({"path":"../outside/secret.txt"})", context).is_error);
}

// The window read over chunks as small as one byte: sequences cut across chunks are carried,
// an unfinished sequence at the end is refused at the file's length.
TEST_F(FileReadTest, StableTextAcrossChunkBorders) {
  struct Case {
    std::string content;
    std::size_t chunk;
    std::uint64_t start;
    std::optional<std::uint64_t> limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"é\nü€\r\nlast", 1, 0, std::nullopt, "1 | é\n2 | ü€\n3 | last\n"},
      {"é\nü€\r\nlast", 2, 1, 1, "2 | ü€\n"},
      {"ok\n\xe2\x82", 1, 0, std::nullopt,
       "Cannot read file as UTF-8: invalid byte sequence at byte 5 (line 2); file has 2 content lines. No file "
       "content or structural outline returned. Use an authorized UTF-8-converted copy."},
      {"a\nb\n\xc3(\n", 2, 0, std::nullopt,
       "Cannot read file as UTF-8: invalid byte sequence at byte 4 (line 3); file has 3 content lines. No file "
       "content or structural outline returned. Use an authorized UTF-8-converted copy."},
  };
  for (const Case& c : cases) {
    const fs::path path = p.write("window.txt", c.content);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto file = core::ProjectFile::boxed(std::move(fd));
    auto window = read_stable_text(*file, "", c.content.size(), c.start, c.limit, c.chunk);
    EXPECT_EQ(window ? window->text : window.error(), c.expected) << c.content;
  }
}

TEST_F(FileReadTest, Definition) {
  rt::TestRuntime runtime;
  const core::ToolDefinition definition = runtime.block_on(tool.definition());
  EXPECT_EQ(definition.name, "file_read");
  EXPECT_EQ(definition.examples.size(), 2u);
  EXPECT_TRUE(tool.is_read_only());
  EXPECT_TRUE(tool.callable_from_tool_flow());
  const auto& properties = definition.input_schema.as_object().at("properties").as_object();
  std::vector<std::string> order;
  for (const auto& member : properties) order.emplace_back(member.key());
  EXPECT_EQ(order, (std::vector<std::string>{"path", "offset", "limit", "max_bytes", "mode"}));
}

}  // namespace
}  // namespace ow::daemon::tools::file_read_test
