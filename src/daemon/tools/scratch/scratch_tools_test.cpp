#include "daemon/tools/scratch/scratch_tools.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools::scratch {
namespace {

namespace fs = std::filesystem;

core::SessionId session_id() { return *core::SessionId::parse("0k3a9z-amber"); }

// Counts every open, read, write and create in one directory from when it is made.
class AccessWatch {
 public:
  explicit AccessWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS | IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_TO);
  }
  ~AccessWatch() { ::close(fd_); }
  AccessWatch(const AccessWatch&) = delete;
  AccessWatch& operator=(const AccessWatch&) = delete;
  bool any_event() const {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

class ScratchToolsTest : public ::testing::Test {
 protected:
  ScratchToolsTest() {
    project.tree().mkdir("outside");
    project.tree().write("outside/secret.txt", "outside\n");
    space = *ScratchSpace::initialize(project.tree().path("sessions"), session_id(), true).value();
  }
  fs::path scratch(std::string_view relative) const { return space->path() / std::string(relative); }
  void write_scratch(std::string_view relative, std::string_view content) const {
    std::ofstream(scratch(relative)) << content;
  }
  core::ToolOutput call(std::string_view name, const std::string& input) {
    auto adapter = new_scratch_adapter(space, name).second;
    return project.run(*adapter, input, project.context());
  }

  TestProject project;
  std::shared_ptr<ScratchSpace> space;
};

std::string json_path(std::string_view key, const fs::path& path) {
  return boost::json::serialize(boost::json::object{{key, path.string()}});
}

TEST_F(ScratchToolsTest, ARelativeNameReadsTheScratchFileNeverTheProjects) {
  project.write("notes.txt", "project copy\n");
  write_scratch("notes.txt", "scratch copy\n");
  const auto out = call("scratch_file_read", R"({"path":"notes.txt"})");
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_NE(text_of(out).find("scratch copy"), std::string::npos);
  EXPECT_EQ(text_of(out).find("project copy"), std::string::npos);

  const auto absolute = call("scratch_file_read", json_path("path", scratch("notes.txt")));
  ASSERT_FALSE(absolute.is_error) << text_of(absolute);
  EXPECT_NE(text_of(absolute).find("scratch copy"), std::string::npos);
}

TEST_F(ScratchToolsTest, WritesLandInTheScratchSpace) {
  const auto out = call("scratch_file_write", R"({"path":"sub/new.txt","content":"hello\n"})");
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(project_fs::read_whole_file(scratch("sub/new.txt")), "hello\n");
  EXPECT_FALSE(fs::exists(project.root() / "sub"));
}

// Every way out is refused before the wrapped tool touches anything outside the root.
TEST_F(ScratchToolsTest, PathsThatLeaveTheScratchRootAreRefusedWithoutFileAccess) {
  const fs::path outside = project.tree().path("outside");
  fs::create_directory_symlink(outside, scratch("link"));
  const fs::path rel_up = fs::relative(outside / "secret.txt", space->path());
  struct Case {
    const char* label;
    std::string path;
  };
  const Case cases[] = {
      {"climbs out with ..", "../x"},
      {"climbs out to a real file", rel_up.string()},
      {"absolute outside", (outside / "secret.txt").string()},
      {"home relative", "~/secret.txt"},
      {"link to outside", "link/secret.txt"},
  };
  for (const Case& c : cases) {
    for (const char* tool : {"scratch_file_read", "scratch_file_write", "scratch_file_edit_search_replace"}) {
      SCOPED_TRACE(std::string(c.label) + " / " + tool);
      AccessWatch watch(outside);
      boost::json::object input{{"path", c.path}, {"content", "x"}, {"old_string", "outside"}, {"new_string", "in"}};
      const auto out = call(tool, boost::json::serialize(input));
      ASSERT_TRUE(out.is_error);
      const std::string expected = std::string(tool) + ": path is outside this session's scratch space. Rejected path: " +
                                   c.path + ". Scratch tools are confined to " + space->path().string() + ";";
      EXPECT_TRUE(text_of(out).starts_with(expected)) << text_of(out);
      EXPECT_FALSE(watch.any_event());
      EXPECT_EQ(project_fs::read_whole_file(outside / "secret.txt"), "outside\n");
    }
  }
  // The watch does see a read there.
  AccessWatch watch(outside);
  EXPECT_EQ(project_fs::read_whole_file(outside / "secret.txt"), "outside\n");
  EXPECT_TRUE(watch.any_event());
}

TEST_F(ScratchToolsTest, APatchWithOnePathOutsideTouchesNothing) {
  write_scratch("a.txt", "a\n");
  const fs::path outside = project.tree().path("outside");
  AccessWatch watch(outside);
  const std::string patch = "*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+b\n*** Add File: " +
                            (outside / "new.txt").string() + "\n+x\n*** End Patch\n";
  const auto out = call("scratch_patch_edit", boost::json::serialize(boost::json::object{{"patch", patch}}));
  ASSERT_TRUE(out.is_error);
  EXPECT_NE(text_of(out).find("Rejected path: " + (outside / "new.txt").string()), std::string::npos);
  EXPECT_EQ(project_fs::read_whole_file(scratch("a.txt")), "a\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(watch.any_event());

  const std::string inside = "*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+b\n*** End Patch\n";
  const auto applied = call("scratch_patch_edit", boost::json::serialize(boost::json::object{{"patch", inside}}));
  ASSERT_FALSE(applied.is_error) << text_of(applied);
  EXPECT_EQ(project_fs::read_whole_file(scratch("a.txt")), "b\n");
}

TEST_F(ScratchToolsTest, ClassifyScratchRequest) {
  write_scratch("in.txt", "x");
  fs::create_symlink(project.tree().path("outside/secret.txt"), scratch("out-link"));
  const std::string outside = project.tree().path("outside/secret.txt").string();
  struct Case {
    const char* label;
    boost::json::value input;
    int expected;   // variant index: 0 not applicable, 1 inside, 2 outside
    std::string rejected;
  };
  const std::string two_paths = "*** Begin Patch\n*** Add File: ok.txt\n+x\n*** Delete File: ../gone.txt\n*** End Patch\n";
  const Case cases[] = {
      {"no path", boost::json::object{{"content", "x"}}, 0, ""},
      {"path not a string", boost::json::object{{"path", 3}}, 0, ""},
      {"patch that does not parse", boost::json::object{{"patch", "nonsense"}}, 0, ""},
      {"relative inside", boost::json::object{{"path", "in.txt"}}, 1, ""},
      {"absolute inside", boost::json::object{{"path", scratch("in.txt").string()}}, 1, ""},
      {"not yet existing inside", boost::json::object{{"path", "new/deeper.txt"}}, 1, ""},
      {"absolute outside", boost::json::object{{"path", outside}}, 2, outside},
      {"link inside the space", boost::json::object{{"path", "out-link"}}, 2, "out-link"},
      {"second patch path outside", boost::json::object{{"patch", two_paths}}, 2, "../gone.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScratchClassification got = classify_scratch_request(*space, c.input);
    ASSERT_EQ(got.index(), static_cast<std::size_t>(c.expected));
    if (const auto* out = std::get_if<ScratchOutside>(&got)) {
      EXPECT_EQ(out->error, (core::ToolError{core::ToolError::PathOutsideSessionScope{c.rejected, space->path().string()}}));
      EXPECT_EQ(out->error.display(),
                "path outside session scope: " + c.rejected + " (session project root: " + space->path().string() + ")");
    }
  }
}

TEST_F(ScratchToolsTest, SearchRootsAndUncheckedRemovalsAreNotOffered) {
  write_scratch("f.txt", "x");
  ScratchFileAccess access(space);
  EXPECT_FALSE(access.resolve_existing_search_root("."));
  EXPECT_EQ(access.remove_entry_no_follow("f.txt").error(), core::ToolError{core::ToolError::PermissionDenied{}});
  EXPECT_EQ(access.remove_entry_no_follow_checked("f.txt", core::EntryIdentity{}).error(),
            core::ToolError{core::ToolError::PermissionDenied{}});
  EXPECT_TRUE(fs::exists(scratch("f.txt")));

  // The offered operations stay beneath the root.
  const std::vector<std::uint8_t> bytes{'h', 'i'};
  EXPECT_EQ(access.write_file_reporting_target("w.txt", bytes).value(), space->path() / "w.txt");
  EXPECT_FALSE(access.write_file("../w.txt", bytes));
  EXPECT_TRUE(access.write_target_exists("w.txt"));
  EXPECT_FALSE(access.create_file_new("w.txt", bytes));
  ASSERT_TRUE(access.rename_no_replace("w.txt", "v.txt"));
  EXPECT_FALSE(access.rename("v.txt", "../v.txt"));
  EXPECT_EQ(access.validate_flag_path("v.txt").value(), "v.txt");
  ASSERT_TRUE(access.remove_file("v.txt"));
  EXPECT_FALSE(fs::exists(scratch("v.txt")));
}

TEST_F(ScratchToolsTest, TheDefinitionSpeaksOfTheScratchSpace) {
  rt::TestRuntime runtime;
  for (std::string_view name : scratch_tool_names()) {
    SCOPED_TRACE(name);
    auto adapter = new_scratch_adapter(space, name).second;
    ASSERT_NE(adapter, nullptr);
    const core::ToolDefinition def = runtime.block_on(adapter->definition());
    EXPECT_EQ(def.name, name);
    EXPECT_EQ(def.description.find(" in the project."), std::string::npos);
    EXPECT_TRUE(def.description.ends_with("rejected without file access."));
    EXPECT_NE(def.description.find("\n\nScope: this tool only reads and writes this session's scratch space."),
              std::string::npos);
  }
  const core::ToolDefinition rewritten = scratch_definition(
      core::ToolDefinition{"file_write", "Writes a file in the project.  \n", {}, {}, {{"file_write basic", {}}}},
      "file_write", "scratch_file_write");
  EXPECT_TRUE(rewritten.description.starts_with("Writes a file in the session's scratch space.\n\nScope:"));
  EXPECT_EQ(rewritten.examples.at(0).label, "scratch_file_write basic");
}

TEST_F(ScratchToolsTest, TheScratchTrioFollowsTheFormat) {
  struct Case {
    const char* format;
    std::vector<std::string> excluded;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"search_replace", {}, {"scratch_file_read", "scratch_file_write", "scratch_file_edit_search_replace"}},
      {"hashline", {}, {"scratch_file_write", "scratch_file_read_hashline", "scratch_file_edit_hashline"}},
      {"patch", {}, {"scratch_file_read", "scratch_file_write", "scratch_patch_edit"}},
      {"unknown", {}, {"scratch_file_read", "scratch_file_write", "scratch_file_edit_search_replace"}},
      {"hashline", {"scratch_file_write"}, {"scratch_file_read_hashline", "scratch_file_edit_hashline"}},
  };
  core::ToolMap registry;
  registry.emplace("file_read", nullptr);
  reconcile_scratch_tools_for_format(registry, space, "patch", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    reconcile_scratch_tools_for_format(registry, space, c.format, c.excluded);
    EXPECT_EQ(registered_scratch_tool_names(registry), c.expected);
    EXPECT_TRUE(registry.contains("file_read"));
  }
  const std::vector<std::string> denied{"scratch_file_edit_hashline"};
  EXPECT_EQ(automatic_scratch_tool_names(registry, denied), (std::vector<std::string>{"scratch_file_read_hashline"}));
  std::set<std::string, std::less<>> names{"glob"};
  insert_automatic_scratch_extras(names, registry, denied);
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"glob", "scratch_file_read_hashline"}));
}

}  // namespace
}  // namespace ow::daemon::tools::scratch
