#include "v4a/parser.hpp"

#include <gtest/gtest.h>

namespace ow::v4a {
namespace {

std::string patch(std::string_view body) { return "*** Begin Patch\n" + std::string(body) + "*** End Patch"; }

const std::string kHeaderList =
    "' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', '*** Delete File: {path}', "
    "'*** Update File: {path}'";
const std::string kUnexpectedTail =
    "'. Every line should start with ' ' (context line), '+' (added line), or '-' (removed line)";

TEST(ParsePatch, ErrorsCarryTheirTextAndLine) {
  struct Row {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"empty", "", "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"blank", " \n\t\n ", "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"begin only", "*** Begin Patch", "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"no begin", "*** Add File: a\n+x\n*** End Patch",
       "invalid patch: The first line of the patch must be '*** Begin Patch'"},
      {"no end", "*** Begin Patch\n*** Add File: a\n+x",
       "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"three-line wrapper", "<<'EOF'\n*** Begin Patch\nEOF",
       "invalid patch: The first line of the patch must be '*** Begin Patch'"},
      {"wrapper around no end", "<<EOF\n*** Begin Patch\n*** Add File: a\nEOF",
       "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"unknown header", patch("*** Frobnicate File: a\n"),
       "invalid hunk at line 2, '*** Frobnicate File: a" + kHeaderList},
      {"blank line after an add", patch("*** Add File: a\n+x\n\n*** Delete File: b\n"),
       "invalid hunk at line 4, '" + kHeaderList},
      {"empty update", patch("*** Update File: a\n"), "invalid hunk at line 2, Update file hunk for path 'a' is empty"},
      {"empty move", patch("*** Add File: x\n*** Update File: a\n*** Move to: b\n"),
       "invalid hunk at line 3, Update file hunk for path 'a' is empty"},
      {"header-less first line unexpected", patch("*** Update File: a\nfoo\n"),
       "invalid hunk at line 3, Unexpected line found in update hunk: 'foo" + kUnexpectedTail},
      {"@@ without space first", patch("*** Update File: a\n@@x\n-a\n"),
       "invalid hunk at line 3, Unexpected line found in update hunk: '@@x" + kUnexpectedTail},
      {"@@ without space later", patch("*** Update File: a\n@@\n-a\n@@x\n-b\n"),
       "invalid hunk at line 5, Expected update hunk to start with a @@ context marker, got: '@@x'"},
      {"end of file right after @@", patch("*** Update File: a\n@@\n*** End of File\n"),
       "invalid hunk at line 4, Update hunk does not contain any lines"},
      {"@@ last before end", patch("*** Update File: a\n@@\n"),
       "invalid hunk at line 4, Update hunk does not contain any lines"},
      {"context after end of file", patch("*** Update File: a\n@@\n-a\n*** End of File\n b\n"),
       "invalid hunk at line 6, Expected update hunk to start with a @@ context marker, got: ' b'"},
      {"*** right after @@", patch("*** Update File: a\n@@\n*** Delete File: b\n"),
       "invalid hunk at line 4, Unexpected line found in update hunk: '*** Delete File: b" + kUnexpectedTail},
      {"line numbers inside a wrapper", "<<'EOF'\n*** Begin Patch\n*** Nope\n*** End Patch\nEOF",
       "invalid hunk at line 2, '*** Nope" + kHeaderList},
      {"windows line endings", "*** Begin Patch\r\n*** Update File: a\r\n@@\r\nbad\r\n*** End Patch\r\n",
       "invalid hunk at line 4, Unexpected line found in update hunk: 'bad" + kUnexpectedTail},
  };
  for (const Row& row : rows) {
    auto parsed = parse_patch(row.text);
    ASSERT_FALSE(parsed) << row.name;
    EXPECT_EQ(parsed.error().display(), row.error) << row.name;
  }
}

Hunk add(std::string path, std::string contents) { return Hunk{AddFile{std::move(path), std::move(contents)}}; }
Hunk del(std::string path) { return Hunk{DeleteFile{std::move(path)}}; }
Hunk update(std::string path, std::optional<std::string> move_to, std::vector<UpdateChunk> chunks) {
  return Hunk{UpdateFile{std::move(path), std::move(move_to), std::move(chunks)}};
}

TEST(ParsePatch, AcceptedShapes) {
  struct Row {
    std::string name;
    std::string text;
    std::vector<Hunk> hunks;
  };
  const std::vector<Row> rows = {
      {"no hunks", "*** Begin Patch\n*** End Patch", {}},
      {"indented end marker", "*** Begin Patch\n*** Add File: a\n+x\n   *** End Patch  \n", {add("a", "x\n")}},
      {"wrapped markers only", "<<'EOF'\n*** Begin Patch\n*** End Patch\nEOF", {}},
      {"double-quoted wrapper", "<<\"EOF\"\n*** Begin Patch\n*** Delete File: d\n*** End Patch\nEOF", {del("d")}},
      {"add with a lone plus", patch("*** Add File: a\n+x\n+\n"), {add("a", "x\n\n")}},
      {"add with nothing", patch("*** Add File: a\n"), {add("a", "")}},
      {"add then delete", patch("*** Add File: x\n+1\n*** Delete File: y\n"), {add("x", "1\n"), del("y")}},
      {"update, anchors and end of file",
       patch("*** Update File: src/a.c\n*** Move to: src/b.c\n@@ int main() {\n a\n-b\n+c\n\n@@\n-z\n+y\n*** End of File\n"),
       {update("src/a.c", "src/b.c",
               {UpdateChunk{{"a", "b", ""}, {"a", "c", ""}, "int main() {", false},
                UpdateChunk{{"z"}, {"y"}, std::nullopt, true}})}},
      {"header-less first chunk", patch("*** Update File: a\n-x\n+y\n"),
       {update("a", std::nullopt, {UpdateChunk{{"x"}, {"y"}, std::nullopt, false}})}},
      {"@@ with empty anchor text", patch("*** Update File: a\n@@ \n-x\n"),
       {update("a", std::nullopt, {UpdateChunk{{"x"}, {}, std::string(), false}})}},
      {"*** ends an update inside a chunk", patch("*** Update File: a\n@@\n-x\n*** Delete File: b\n"),
       {update("a", std::nullopt, {UpdateChunk{{"x"}, {}, std::nullopt, false}}), del("b")}},
  };
  for (const Row& row : rows) {
    auto parsed = parse_patch(row.text);
    ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().display();
    EXPECT_EQ(*parsed, row.hunks) << row.name;
  }
}

TEST(ParsePatch, BlankLinesBetweenChunksAreSkipped) {
  // A tab-only line ends a chunk (no prefix) and is then skipped as blank.
  auto parsed = parse_patch(patch("*** Update File: a\n@@\n-x\n\t\n@@\n-p\n"));
  ASSERT_TRUE(parsed);
  const auto& chunks = std::get<UpdateFile>((*parsed)[0].v).chunks;
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].before_lines, std::vector<std::string>{"p"});
}

TEST(HunkPaths, ReportedAndResolved) {
  const Hunk moved = update("a/x", "b/y", {UpdateChunk{{"1"}, {"2"}, std::nullopt, false}});
  EXPECT_EQ(moved.path(), "b/y");
  EXPECT_EQ(moved.resolve_path("/w"), std::filesystem::path("/w/a/x"));
  EXPECT_EQ(del("../d").resolve_path("/w"), std::filesystem::path("/w/../d"));
  EXPECT_EQ(add("/abs/f", "").resolve_path("/w"), std::filesystem::path("/abs/f"));
}

TEST(PatchTargetPaths, InPatchOrderAsWritten) {
  struct Row {
    std::string text;
    std::vector<std::string> paths;
  };
  const std::vector<Row> rows = {
      {"*** Add File: x\n+1\n*** End Patch", {}},   // no begin marker: no paths at all
      {patch("*** Add File: x\n+1\n*** Delete File: y\n"), {"x", "y"}},
      {patch("*** Update File: a\n*** Move to: b\n@@\n-1\n+2\n"), {"a", "b"}},
      {patch("*** Delete File: /etc/passwd\n*** Delete File: /etc/passwd\n"), {"/etc/passwd", "/etc/passwd"}},
      {patch("*** Update File: a\n@@\nbad\n"), {}},
  };
  for (const Row& row : rows) EXPECT_EQ(patch_target_paths(row.text), row.paths) << row.text;
}

}  // namespace
}  // namespace ow::v4a
