#include "cli/update_check/update_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_temp_dir.hpp"
#include <fstream>
#include <iterator>

namespace ow::cli::update_check {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void spit(const std::filesystem::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(UpdateCheckDue, OnceADayAndAFutureRecordUpToAWeek) {
  const base::Timestamp now{1'800'000'000, 500'000'000};
  const auto at = [&](std::int64_t offset) { return base::format_rfc3339({now.seconds + offset, 0}, base::TimestampStyle::offset); };
  struct Row {
    const char* name;
    std::string last_check;
    bool due;
  };
  const Row rows[] = {
      {"23 hours ago", at(-23 * 3600), false},
      {"one second short of a day", at(-86'399), false},
      {"a day ago", at(-86'400), true},
      {"25 hours ago", at(-25 * 3600), true},
      {"now", at(0), false},
      {"three days ahead", at(3 * 86'400), false},
      {"seven days ahead", at(604'800), false},
      {"eight days ahead", at(8 * 86'400), true},
      {"not a time", "yesterday", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_due(row.last_check, now), row.due);
  }
  // Whole seconds in UTC, whatever offset the record was written with: 23 hours ago.
  EXPECT_FALSE(check_due("2027-01-14T08:00:00.9+05:00", *base::parse_rfc3339("2027-01-15T02:00:00Z")));
}

TEST(UpdateCheckAnswer, OnlyALineStartingWithYAccepts) {
  for (const char* yes : {"y", "Y", "yes", "Yes", "  y  ", "yep"}) EXPECT_TRUE(answer_is_yes(yes)) << yes;
  for (const char* no : {"", "n", "no", " ", "N", "ok y"}) EXPECT_FALSE(answer_is_yes(no)) << no;
}

TEST(UpdateCheckState, WrittenCompactAtExactly0600AndReadBack) {
  base::TempDir dir;
  const std::filesystem::path path = state_path(dir.path());
  EXPECT_EQ(path.filename(), "update_check.json");
  const mode_t old = ::umask(0);
  const UpdateCheckState state{1, "2027-01-01T15:00:00+00:00", 7};
  ASSERT_TRUE(save_state(path, state));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path), R"({"schema_version":1,"last_check":"2027-01-01T15:00:00+00:00","highest_seq":7})");
  EXPECT_EQ(load_state(path), state);

  // A missing key, a file that is not JSON, and no file at all are no record.
  for (const char* text : {R"({"schema_version":1,"last_check":"2027-01-01T15:00:00+00:00"})", "{not json", ""}) {
    spit(path, text);
    EXPECT_EQ(load_state(path), std::nullopt) << text;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(load_state(path), std::nullopt);
  // A directory where the file should be: the writer's error.
  std::filesystem::create_directories(path / "inside");
  EXPECT_FALSE(save_state(path, state));
}

}  // namespace
}  // namespace ow::cli::update_check
