// The provider's private session working directory on a real file system.
#include "providers/copilot/working_directory.hpp"

#include "base/test_temp_dir.hpp"
#include "providers/copilot/provider_testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace ow::providers::copilot {
namespace {

namespace fs = std::filesystem;
using testing::describe;

TEST(CopilotWorkingDirectory, APrivateDirectoryIsMadeReusedAndRemadeWhenGone) {
  base::TempDir parent;
  WorkingDirectorySlot slot(parent.path());
  auto first = slot.acquire();
  ASSERT_TRUE(first.has_value()) << describe(first.error());
  const fs::path path = (*first)->path();
  EXPECT_EQ(path.parent_path(), parent.path());
  const std::string name = path.filename().string();
  ASSERT_TRUE(name.starts_with("ostrawind-copilot-"));
  const std::string suffix = name.substr(std::string("ostrawind-copilot-").size());
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
  EXPECT_TRUE(suffix == "0" || suffix[0] != '0') << suffix;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  EXPECT_EQ(*slot.acquire(), *first);

  fs::remove_all(path);
  auto second = slot.acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->path(), path);
  EXPECT_TRUE(fs::is_directory((*second)->path()));
}

TEST(CopilotWorkingDirectory, TheDirectoryGoesWithItsLastHandle) {
  base::TempDir parent;
  fs::path path;
  {
    WorkingDirectorySlot slot(parent.path());
    auto held = *slot.acquire();
    path = held->path();
    std::ofstream(path / "notes.txt") << "x";
    fs::create_directory(path / "sub");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(CopilotWorkingDirectory, AFailedCreationNamesThePathAndTheCause) {
  base::TempDir parent;
  const fs::path missing = parent / "missing";
  auto created = create_private_working_directory(missing);
  ASSERT_FALSE(created.has_value());
  const std::string text = describe(created.error());
  EXPECT_TRUE(text.starts_with("copilot_working_directory_unavailable | Ostrawind could not create its private Copilot session working "
                               "directory " + (missing / "ostrawind-copilot-").string()))
      << text;
  EXPECT_TRUE(text.ends_with(": No such file or directory (os error 2)")) << text;
}

}  // namespace
}  // namespace ow::providers::copilot
