// The invalid-tool-JSON diagnostic on a real directory, and pruning of the autopsies directory.
#include "daemon/autopsy/autopsy_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::daemon::autopsy {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void touch(const fs::path& p, std::int64_t mtime_ms = -1) {
  std::ofstream(p) << "{}";
  if (mtime_ms >= 0) {
    const timeval at{static_cast<time_t>(mtime_ms / 1000), static_cast<suseconds_t>(mtime_ms % 1000 * 1000)};
    const timeval times[2] = {at, at};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

InvalidToolJson sample(const fs::path& root) {
  InvalidToolJson in;
  in.sessions_root = root;
  in.session_id = core::SessionId::random();
  in.prompt_id = core::PromptId::new_v7();
  in.block_index = 3;
  in.tool_use_id = "toolu_1";
  in.tool_name = "glob";
  in.raw_input = "{\"pattern\":\"*.c";
  return in;
}

TEST(InvalidToolJson, WritesTheRawArgumentsPrivatelyUnderItsDiagnosticName) {
  base::TempDir tmp;
  const InvalidToolJson in = sample(tmp.path());
  base::log::Capture capture;
  auto written = write_invalid_tool_json(in);
  ASSERT_TRUE(written) << written.error().display();

  EXPECT_EQ(written->parent_path(), autopsies_dir(tmp.path(), in.session_id));
  EXPECT_EQ(read_all(*written), in.raw_input) << "the content is the model's input exactly";
  EXPECT_EQ(mode_of(*written), 0600u);
  EXPECT_EQ(mode_of(written->parent_path()), 0700u);

  const std::string name = written->filename().string();
  const std::string head = "invalid_tool_json-" + in.session_id.as_str() + "-" + in.prompt_id.to_string() + "-";
  ASSERT_TRUE(name.starts_with(head)) << name;
  // {ms}-b3-{12 hex}-{12 hex}.json
  const std::string rest = name.substr(head.size());
  const std::size_t b = rest.find("-b3-");
  ASSERT_NE(b, std::string::npos) << rest;
  EXPECT_GT(std::stoll(rest.substr(0, b)), 1'600'000'000'000) << "milliseconds since the epoch";
  const std::string digests = rest.substr(b + 4);
  ASSERT_EQ(digests.size(), 12 + 1 + 12 + 5) << digests;
  EXPECT_EQ(digests[12], '-');
  EXPECT_TRUE(digests.ends_with(".json"));
  EXPECT_EQ(capture.lines_with_message("invalid tool JSON diagnostic written").size(), 1u);
}

TEST(InvalidToolJson, AnUnusableSessionsRootIsAnIoError) {
  base::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  InvalidToolJson in = sample(tmp / "file");
  auto written = write_invalid_tool_json(in);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, AutopsyWriteError::Kind::io);
  EXPECT_TRUE(written.error().display().starts_with("autopsy I/O failed: ")) << written.error().display();
}

TEST(PruneOldAutopsies, KeepsTheFiftyNewestCandidatesAndNothingElse) {
  struct Row {
    std::string name;
    int timestamped;                      // provider_error-{1000+i}.json, keys 1000 and up
    std::vector<std::string> extra;       // created too
    std::int64_t extra_mtime_ms;          // their modification time
    std::vector<std::string> removed;     // expected to be gone afterwards
  };
  constexpr std::int64_t kRecent = 1'700'000'000'000;
  const std::vector<Row> rows = {
      {"fifty candidates stay", 50, {}, kRecent, {}},
      {"the 51st removes the smallest key", 51, {}, kRecent, {"provider_error-1000.json"}},
      {"other entries are neither counted nor removed", 50,
       {"notes.txt", "provider_error-1.txt", "autopsy-5.json.tmp", "other-2.json"}, kRecent, {}},
      // A small trailing number is its key, whatever the file's age; "+" is accepted.
      {"a small trailing number goes first", 50, {"autopsy-+5.json"}, kRecent, {"autopsy-+5.json"}},
      {"a negative number counts as zero", 50, {"autopsy--7.json"}, kRecent, {"autopsy--7.json"}},
      // A digest after the last "-" is no number: the modification time orders the file.
      {"an old file named with a digest goes first", 50,
       {"invalid_tool_json-s-p-0-b0-aaaaaaaaaaaa-bbbbbbbbbbbb.json"}, 500,
       {"invalid_tool_json-s-p-0-b0-aaaaaaaaaaaa-bbbbbbbbbbbb.json"}},
      {"a recent file named with a digest stays", 50,
       {"invalid_tool_json-s-p-0-b0-aaaaaaaaaaaa-bbbbbbbbbbbb.json"}, kRecent, {"provider_error-1000.json"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::TempDir tmp;
    const fs::path dir = tmp.path();
    for (int i = 0; i < row.timestamped; ++i) touch(dir / ("provider_error-" + std::to_string(1000 + i) + ".json"));
    for (const auto& extra : row.extra) touch(dir / extra, row.extra_mtime_ms);
    const std::set<std::string> before = names_in(dir);
    ASSERT_TRUE(prune_old_autopsies(dir));
    std::set<std::string> expected = before;
    for (const auto& gone : row.removed) expected.erase(gone);
    EXPECT_EQ(names_in(dir), expected);
  }
}

TEST(PruneOldAutopsies, AMissingDirectoryIsAnError) {
  base::TempDir tmp;
  EXPECT_FALSE(prune_old_autopsies(tmp / "absent"));
}

}  // namespace
}  // namespace ow::daemon::autopsy
