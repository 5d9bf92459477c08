// file_write over real files in a temporary project: the clobber guard at its edges, the
// preview, the write layer's refusals, kept permission bits, and a write killed between the
// temporary file and the rename.
#include "daemon/tools/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs_seam.hpp"
#include "base/test_umask.hpp"
#include "core/tool/path_messages.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string clobber_refusal(std::string_view path, std::uint64_t existing, std::uint64_t length) {
  return fmt::format(
      "operation not available in this context: refusing to overwrite `{}` ({} bytes) with a {}-byte replacement: "
      "this looks like an accidental clobber of a much larger file. Delete the file first and re-create it with the "
      "intended content.",
      path, existing, length);
}

const core::DiffPreviewContent* preview_of(const core::ToolOutput& out) {
  if (!out.live_display) return nullptr;
  const auto* diff = std::get_if<core::ToolLiveDisplayContent::DiffPreview>(&(*out.live_display)->value);
  return diff ? &diff->diff_preview : nullptr;
}

class FileWriteTest : public ::testing::Test {
 protected:
  core::ToolOutput write(const std::string& path, const std::string& content, bool with_access = true) {
    core::ToolContext context = p.context();
    if (!with_access) context.file_access = nullptr;
    context.write_target = write_target;
    boost::json::object input{{"path", path}, {"content", content}};
    return p.run(tool, boost::json::serialize(input), context);
  }
  std::string content(std::string_view relative) const {
    return project_fs::read_whole_file(p.root() / std::string(relative));
  }

  TestProject p;
  FileWriteTool tool;
  std::shared_ptr<core::WriteTargetSink> write_target = std::make_shared<core::WriteTargetSink>();
};

TEST_F(FileWriteTest, ClobberGuardAtItsEdges) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> existing;   // size of the file there before
    std::uint64_t length;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"new.txt", std::nullopt, 5, false},
      {"l99_s991.txt", 991, 99, true},     // 990 < 991
      {"l99_s990.txt", 990, 99, false},    // 990 is not below 990
      {"l100_s1m.txt", 1000000, 100, false},
      {"l50_s600.txt", 600, 50, true},
      {"l50_s400.txt", 400, 50, false},
      {"empty_over_empty.txt", 0, 0, false},
      {"empty_over_one.txt", 1, 0, true},
      {"empty_new.txt", std::nullopt, 0, false},
  };
  for (const bool with_access : {true, false}) {
    for (const Row& row : rows) {
      const std::string name = std::string(with_access ? "a_" : "f_") + row.name;
      const std::string before = row.existing ? std::string(*row.existing, 'o') : std::string();
      if (row.existing) p.write(name, before);
      const std::string replacement(row.length, 'n');
      const core::ToolOutput out = write(name, replacement, with_access);
      const std::string label = name + (with_access ? " (session access)" : " (project layer)");
      EXPECT_EQ(out.is_error, row.refused) << label;
      const auto target = write_target->take();
      if (row.refused) {
        EXPECT_EQ(text_of(out), clobber_refusal(name, *row.existing, row.length)) << label;
        EXPECT_EQ(content(name), before) << label;
        EXPECT_FALSE(target) << label;
        EXPECT_FALSE(out.live_display) << label;
        continue;
      }
      EXPECT_EQ(text_of(out), fmt::format("wrote {} bytes to {}", row.length, name)) << label;
      EXPECT_EQ(content(name), replacement) << label;
      EXPECT_EQ(target, p.root() / name) << label;
      const auto* preview = preview_of(out);
      ASSERT_EQ(preview != nullptr, row.length > 0) << label;
      if (preview) {
        EXPECT_EQ(preview->old_path.has_value(), row.existing.has_value()) << label;
      }
    }
  }
}

TEST_F(FileWriteTest, PreviewShowsTheFirstTenLinesCutOnACharacterBoundary) {
  p.write("lines.txt", "old\n");
  std::string body;
  // 767 ASCII bytes then a three-byte character: the cut at 768 bytes falls inside it.
  body += std::string(767, 'a') + "\u20ac tail\r\n";
  for (int i = 2; i <= 25; ++i) body += fmt::format("line {}\n", i);
  const core::ToolOutput out = write("lines.txt", body);
  ASSERT_FALSE(out.is_error) << text_of(out);
  const auto* preview = preview_of(out);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->summary, fmt::format("wrote {} bytes to lines.txt", body.size()));
  EXPECT_EQ(preview->old_path, "lines.txt");
  EXPECT_EQ(preview->new_path, "lines.txt");
  std::vector<core::DiffPreviewLine> expected{core::DiffPreviewLine::added(std::string(767, 'a') + "…")};
  for (int i = 2; i <= 10; ++i) expected.push_back(core::DiffPreviewLine::added(fmt::format("line {}", i)));
  EXPECT_EQ(preview->lines, expected);
  EXPECT_EQ(preview->omitted_line_count, 15u);
}

// The lines past the shown ten are only counted: the count follows the same line split.
TEST(FileWritePreview, OmittedLinesCountLikeTheSplit) {
  auto repeated = [](std::string_view line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
  };
  struct Case {
    std::string what;
    std::string content;
    std::size_t shown;
    std::uint64_t omitted;
  };
  const std::vector<Case> cases = {
      {"one line without a line feed", "only", 1, 0},
      {"a blank line", "\n", 1, 0},
      {"ten lines exactly", repeated("x\n", 10), 10, 0},
      {"twelve lines", repeated("x\n", 12), 10, 2},
      {"an unterminated last line counts", repeated("x\n", 11) + "y", 10, 2},
      {"blank lines count", repeated("\n", 13), 10, 3},
      {"carriage returns stay within their lines", repeated("x\r\n", 11) + "\r", 10, 2},
  };
  for (const Case& c : cases) {
    const auto preview = build_write_preview("f.txt", false, c.content, "wrote");
    ASSERT_TRUE(preview.has_value()) << c.what;
    EXPECT_EQ(preview->lines.size(), c.shown) << c.what;
    EXPECT_EQ(preview->omitted_line_count, c.omitted) << c.what;
  }
}

TEST_F(FileWriteTest, WriteLayerRefusalsAndParents) {
  base::ScopedUmask mask(022);
  p.write("notes.txt", "notes\n");
  p.tree().symlink("p/link.txt", p.root() / "notes.txt");
  p.tree().write("elsewhere/out.txt", "outside\n");
  const fs::path outside = p.tree().path("elsewhere/out.txt");

  core::ToolOutput out = write("link.txt", "replaced through a link\n");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "path traversal outside project root");
  EXPECT_EQ(content("notes.txt"), "notes\n");
  EXPECT_TRUE(fs::is_symlink(p.root() / "link.txt"));

  out = write(outside.string(), "escaped\n");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), core::format_write_scope_denial(outside.string(), p.root().string()));
  EXPECT_EQ(project_fs::read_whole_file(outside), "outside\n");
  EXPECT_FALSE(write_target->take());
  EXPECT_FALSE(out.live_display);

  out = write("a/b/c.txt", "deep\n");
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(content("a/b/c.txt"), "deep\n");
  EXPECT_EQ(mode_of(p.root() / "a"), 0755u);
  EXPECT_EQ(mode_of(p.root() / "a/b"), 0755u);
  EXPECT_EQ(mode_of(p.root() / "a/b/c.txt"), 0644u);
}

TEST_F(FileWriteTest, ReplacementKeepsPermissionBits) {
  // A umask that would narrow a fresh file: the kept bits are set exactly.
  base::ScopedUmask mask(077);
  const fs::path script = p.write("run.sh", "#!/bin/sh\necho old\n");
  fs::permissions(script, static_cast<fs::perms>(0755));
  const core::ToolOutput out = write("run.sh", "#!/bin/sh\necho new\n");
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(content("run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(script), 0755u);
  ASSERT_FALSE(write("fresh.txt", "x").is_error);
  EXPECT_EQ(mode_of(p.root() / "fresh.txt"), 0600u);
  // No temporary is left beside the file.
  for (const auto& entry : fs::directory_iterator(p.root()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// Dies at the rename, after the temporary file was written and flushed.
class DieAtRename final : public base::FileSystem {
 public:
  int renameat(int, const char*, int, const char*) override { ::_exit(7); }
};

// No runtime here: the death test forks, and a forked child should find no other threads.
TEST(FileWriteKill, AWriteKilledBeforeTheRenameLeavesTheOldContentWhole) {
  // Forked, not re-executed: the child must write into this test's own tree.
  GTEST_FLAG_SET(death_test_style, "fast");
  project_fs::TestTree tree;
  const fs::path root = tree.mkdir("p");
  auto access = std::make_shared<allowed_paths::SessionFileAccess>(
      root, root, allowed_paths::NoCallGrants{}, allowed_paths::make_shared_allowed_paths(root),
      std::make_shared<allowed_paths::CwdExternalCache>());
  const std::string old_content = std::string(4096, 'o') + "\n";
  tree.write("p/keep.txt", old_content);
  const std::string new_content = std::string(8192, 'n') + "\n";
  EXPECT_EXIT(
      {
        DieAtRename dying;
        base::ScopedFileSystem seam(dying);
        write_file_blocking(FileWriteRequest{root, "keep.txt", new_content, access, nullptr});
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(project_fs::read_whole_file(root / "keep.txt"), old_content);
  // The kill came after the temporary was written whole, before it took the name.
  std::vector<fs::path> temporaries;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().ends_with(".tmp")) temporaries.push_back(entry.path());
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_EQ(project_fs::read_whole_file(temporaries[0]), new_content);
  const core::ToolOutput out = write_file_blocking(FileWriteRequest{root, "keep.txt", new_content, access, nullptr});
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(project_fs::read_whole_file(root / "keep.txt"), new_content);
}

}  // namespace
}  // namespace ow::daemon::tools
