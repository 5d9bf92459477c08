#include "core/ids/project_key.hpp"

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"

namespace ow::core {
namespace {

namespace fs = std::filesystem;

bool lower_hex16(const std::string& key) {
  return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ProjectKeyTest, KeyIsTheFirstEightBytesOfTheHashOfThePathBytes) {
  EXPECT_EQ(project_key_from_canonical_bytes("/work/project"), "65d80d2c48b3d23b");
}

TEST(ProjectKeyTest, EverySpellingOfOneDirectoryHasOneKey) {
  base::TempDir tmp;
  fs::create_directories(tmp / "real" / "sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  const fs::path spellings[] = {tmp / "real", tmp / "link", tmp / "real" / "sub" / "..", tmp / "link" / "."};
  auto expected = canonical_project_key(tmp / "real");
  ASSERT_TRUE(expected) << expected.error().display();
  EXPECT_TRUE(lower_hex16(*expected)) << *expected;
  EXPECT_EQ(*expected, project_key_from_canonical_bytes(fs::canonical(tmp / "real").native()));
  for (const fs::path& p : spellings) {
    auto key = canonical_project_key(p);
    ASSERT_TRUE(key) << p << ": " << key.error().display();
    EXPECT_EQ(*key, *expected) << p;
  }
  auto other = canonical_project_key(tmp / "real" / "sub");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *expected);
}

TEST(ProjectKeyTest, AMissingDirectoryHasNoKey) {
  base::TempDir tmp;
  auto key = canonical_project_key(tmp / "gone");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, ProjectKeyError::Kind::ProjectCanonicalization);
}

}  // namespace
}  // namespace ow::core
