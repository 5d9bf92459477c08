#include "core/tool/tool_file.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/tool/tool_file_errors.hpp"

namespace ow::core {
namespace {

class ToolFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ow-toolfile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<ToolFile> open(const std::string& name, std::string_view contents) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return std::make_unique<ProjectFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::filesystem::path dir_;
};

TEST_F(ToolFileTest, LengthAndEmptiness) {
  auto empty = open("empty", "");
  EXPECT_EQ(*empty->len(), 0u);
  EXPECT_TRUE(*empty->is_empty());
  auto full = open("full", "hello\nworld\n");
  EXPECT_FALSE(*full->is_empty());
  std::string text;
  ASSERT_TRUE(full->read_to_string(text));
  EXPECT_EQ(text, "hello\nworld\n");
  EXPECT_EQ(*full->len(), 12u);   // still the whole length after reading to the end
  EXPECT_EQ(*full->stream_position(), 12u);
  ASSERT_TRUE(full->rewind());
  std::uint8_t five[5];
  ASSERT_TRUE(full->read_exact(five));
  EXPECT_EQ(std::string(five, five + 5), "hello");
  EXPECT_EQ(*full->stream_len(), 12u);
  EXPECT_EQ(*full->stream_position(), 5u);
  ASSERT_TRUE(full->seek_relative(1));
  std::uint8_t rest[16];
  EXPECT_FALSE(full->read_exact(rest));   // fewer bytes than asked
}

TEST_F(ToolFileTest, NonUtf8TextIsRefused) {
  auto file = open("bin", std::string("\xff\xfe", 2));
  std::string text = "kept";
  EXPECT_FALSE(file->read_to_string(text));
  EXPECT_EQ(text, "kept");
}

TEST_F(ToolFileTest, LengthFailuresBecomeToolErrors) {
  struct Row {
    int error_number;
    ToolError expected;
  };
  const Row rows[] = {
      {ENOENT, ToolError{ToolError::FileNotFound{}}},
      {EACCES, ToolError{ToolError::PermissionDenied{}}},
      {EIO, ToolError{ToolError::PermissionDenied{}}},
      {EBADF, ToolError{ToolError::PermissionDenied{}}},
  };
  for (const Row& row : rows) EXPECT_EQ(tool_error_for_metadata_failure(row.error_number), row.expected) << row.error_number;
  EXPECT_EQ(tool_error_for_metadata_failure(ENOENT).display(), "file not found");
  EXPECT_EQ(tool_error_for_metadata_failure(EIO).display(), "permission denied");
  // A descriptor that is no open file: fstat fails with EBADF.
  const ProjectFile closed(-1);
  EXPECT_EQ(closed.len().error(), ToolError{ToolError::PermissionDenied{}});
}

class FailingLength final : public ToolFile {
 public:
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t>) override { return 0; }
  std::expected<std::uint64_t, std::error_code> seek(SeekFrom, std::int64_t) override { return 0; }
  std::expected<std::uint64_t, ToolError> len() const override {
    return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  }
};

TEST(ToolFile, IsEmptyPassesTheLengthErrorOn) {
  FailingLength f;
  EXPECT_EQ(f.is_empty().error(), ToolError{ToolError::PermissionDenied{}});
}

}  // namespace
}  // namespace ow::core
