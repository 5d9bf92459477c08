#include "daemon/agent_loop/helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>

#include "base/digest.hpp"
#include "base/fs_seam.hpp"
#include "base/hex.hpp"
#include "base/test_temp_dir.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::agent_loop::helpers {
namespace {

namespace fs = std::filesystem;

core::SessionId session() { return core::SessionId::parse("0k3a9z-amber").value(); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SpillTest : public ::testing::Test {
 protected:
  core::ToolResultContent cap(core::ToolResultContent content, std::size_t reserve = 0, std::string call_id = "call_1") {
    return runtime_.block_on(cap_durable_tool_result_content_with_budget("shell_exec", std::move(call_id),
                                                                         std::move(content), tmp_.path(), reserve,
                                                                         session()));
  }
  static std::string text_of(const core::ToolResultContent& c) { return std::get<core::ToolResultContent::kText>(c.value); }
  fs::path spill_dir() const { return tmp_.path() / "0k3a9z-amber" / "tool-results"; }

  base::TempDir tmp_;
  rt::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(SpillTest, TheCapIsTheBaseLessTheReserve) {
  struct Row {
    std::size_t size;
    std::size_t reserve;
    bool spills;
  };
  for (const Row& row : {Row{102400, 0, false}, Row{102401, 0, true}, Row{102300, 100, false},
                         Row{102301, 100, true}, Row{0, 0, false}}) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes, reserve " + std::to_string(row.reserve));
    const std::string text(row.size, 'a');
    const auto out = cap(core::ToolResultContent::text(text), row.reserve);
    const std::string got = text_of(out);
    if (!row.spills) {
      EXPECT_EQ(got, text);
      continue;
    }
    EXPECT_EQ(got.size(), kDurableToolResultCap - row.reserve) << "head and marker fill the cap exactly";
    EXPECT_NE(got.find("[tool output truncated: tool=shell_exec; original_bytes=" + std::to_string(row.size) +
                       "; spill_path="),
              std::string::npos);
  }
}

TEST_F(SpillTest, AReserveAboveTheBaseLeavesNothing) {
  EXPECT_EQ(text_of(cap(core::ToolResultContent::text("x"), kDurableToolResultCap + 1)), "");
  EXPECT_EQ(text_of(cap(core::ToolResultContent::text(""), kDurableToolResultCap + 1)), "")
      << "an empty text fits even a cap of 0";
}

TEST_F(SpillTest, LabelsOfCallIdentifiers) {
  struct Row {
    std::string id;
    std::string label;
  };
  for (const Row& row : {Row{"call_1", "call_1"}, Row{"toolu-01.AbC", "toolu-01.AbC"}, Row{"a/b c", "a_b_c"},
                         Row{"../..", ".._.."}, Row{"/:*", "___"}, Row{"", "tool-call"},
                         Row{"\xc3\xa9t\xc3\xa9", "_t_"}}) {
    EXPECT_EQ(spill_label(row.id), row.label) << row.id;
  }
}

TEST_F(SpillTest, ALargeResultSpillsIntoAPrivateFileNamedByItsHash) {
  const std::string text(200 * 1024, 'z');
  const std::string hash = base::hex_encode(base::blake3(text)).substr(0, 8);
  const std::string got = text_of(cap(core::ToolResultContent::text(text), 0, "call/7"));
  const fs::path file = spill_dir() / ("call_7-" + hash + ".txt");
  ASSERT_TRUE(fs::exists(file)) << "the tool-results directory is created by the first spill";
  EXPECT_EQ(slurp(file), text);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string marker = "[tool output truncated: tool=shell_exec; original_bytes=204800; spill_path=" +
                             file.string() + "; spill_hash=" + hash + "]";
  ASSERT_GE(got.size(), marker.size());
  EXPECT_EQ(got.substr(got.size() - marker.size()), marker);
  EXPECT_EQ(got.substr(0, got.size() - marker.size()), std::string(kDurableToolResultCap - marker.size(), 'z'));
}

TEST_F(SpillTest, AnExistingSpillFileIsTruncatedAndMadePrivate) {
  const std::string text(kDurableToolResultCap + 1, 'q');
  const fs::path file = spill_dir() / ("call_1-" + base::hex_encode(base::blake3(text)).substr(0, 8) + ".txt");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << std::string(kDurableToolResultCap * 2, 'o');
  fs::permissions(file, fs::perms::all);
  cap(core::ToolResultContent::text(text));
  EXPECT_EQ(slurp(file), text);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SpillTest, ASymlinkPlantedAtTheSpillPathIsNotFollowed) {
  const std::string text(kDurableToolResultCap + 10, 'p');
  const fs::path file = spill_dir() / ("call_1-" + base::hex_encode(base::blake3(text)).substr(0, 8) + ".txt");
  const fs::path victim = tmp_.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_directories(file.parent_path());
  fs::create_symlink(victim, file);

  const std::string got = text_of(cap(core::ToolResultContent::text(text)));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(file));
  const std::string marker = "[tool output truncated: tool=shell_exec; original_bytes=102410; full_output_unavailable]";
  EXPECT_EQ(got, std::string(kDurableToolResultCap - marker.size(), 'p') + marker) << "the head is still kept";
}

// A spill beside a v1 session must not make its legacy directory appear: the store would then
// find the session in both layouts.
TEST_F(SpillTest, AV1SessionSpillsIntoItsOwnDirectory) {
  const fs::path sessions = tmp_.path() / "sessions";
  const fs::path v1 = tmp_.path() / "sessions-v1" / "0k3a9z-amber";
  fs::create_directories(v1);
  std::ofstream(v1 / "format.json") << "{}";
  const std::string text(kDurableToolResultCap + 1, 'v');
  const auto out = runtime_.block_on(
      cap_durable_tool_result_content("grep", "c", core::ToolResultContent::text(text), sessions, session()));
  const fs::path file = v1 / "tool-results" / ("c-" + base::hex_encode(base::blake3(text)).substr(0, 8) + ".txt");
  EXPECT_NE(text_of(out).find("; spill_path=" + file.string() + ";"), std::string::npos);
  EXPECT_EQ(slurp(file), text);
  EXPECT_FALSE(fs::exists(sessions / "0k3a9z-amber"));
  EXPECT_EQ(session_tool_results_dir(sessions, session()), v1 / "tool-results");
}

TEST_F(SpillTest, WithoutAStorageDirectoryNothingIsWritten) {
  const std::string text(kDurableToolResultCap + 1, 'w');
  const auto out = runtime_.block_on(cap_durable_tool_result_content("grep", "c", core::ToolResultContent::text(text),
                                                                     fs::path(), session()));
  const std::string got = text_of(out);
  EXPECT_NE(got.find("; full_output_unavailable]"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::current_path() / "0k3a9z-amber")) << "never into the working directory";
}

TEST_F(SpillTest, OversizedBlocksComeBackAsTheHeadOfTheirJson) {
  std::vector<core::ContentBlock> blocks{core::ContentBlock{core::ContentBlock::Text{std::string(110000, 'b'), {}}}};
  const std::string got = text_of(cap(core::ToolResultContent::blocks(blocks)));
  EXPECT_EQ(got.rfind("[{\"type\":\"text\",\"text\":\"bbb", 0), 0u) << got.substr(0, 40);
  EXPECT_EQ(got.size(), kDurableToolResultCap);

  std::vector<core::ContentBlock> small{core::ContentBlock{core::ContentBlock::Text{"hi", {}}}};
  EXPECT_EQ(cap(core::ToolResultContent::blocks(small)), core::ToolResultContent::blocks(small));
  const auto image = core::ToolResultContent::image({"image/png", rl::Bytes{std::vector<std::uint8_t>(200000, 1)}, "img"});
  EXPECT_EQ(cap(image), image) << "other kinds pass unchanged";
}

TEST_F(SpillTest, TheHeadEndsOnACharacterBoundary) {
  // Two-byte characters from the start: the head's byte budget is odd or even by the marker,
  // and a cut inside a character moves back to its start.
  std::string text;
  while (text.size() <= kDurableToolResultCap) text += "\xc3\xa9";
  const std::string got = text_of(cap(core::ToolResultContent::text(text)));
  const std::size_t head = got.find("[tool output truncated");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(head % 2, 0u);
  EXPECT_LE(got.size(), kDurableToolResultCap);
  EXPECT_GE(got.size(), kDurableToolResultCap - 1);
}

TEST(LoopTexts, MarkerTruncationAndLiveDisplayClip) {
  EXPECT_EQ(truncate_utf8_for_marker("abcdef", 2), "...");
  EXPECT_EQ(truncate_utf8_for_marker("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_utf8_for_marker("abcdef", 5), "ab...");
  EXPECT_EQ(truncate_utf8_for_marker("a\xc3\xa9xyz", 5), "a...") << "no half character before the dots";
  EXPECT_EQ(kLiveDisplayClipMarker.size(), 40u);
  EXPECT_EQ(clip_for_live_display(std::string(8192, 'a')), std::string(8192, 'a'));
  EXPECT_EQ(clip_for_live_display(std::string(9000, 'a')),
            std::string(8192, 'a') + "\n\n[tool output clipped for live display]");
}

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ToolResultImages, NamesStartAboveTheNumberAndNeverReplaceAFile) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string max = std::to_string(kMax);
  struct Row {
    const char* name;
    std::string media_type;
    std::uint64_t number;
    std::vector<std::string> present;   // names taken before the call
    std::string expected;               // the file written, or the error text
  };
  const std::vector<Row> rows = {
      {"png", "image/png", 0, {}, "mcp-image-1.png"},
      {"jpeg", "image/jpeg", 0, {}, "mcp-image-1.jpeg"},
      {"gif", "image/gif", 7, {}, "mcp-image-8.gif"},
      {"webp", "image/webp", 0, {}, "mcp-image-1.webp"},
      {"svg", "image/svg+xml", 0, {}, "unsupported image media type: image/svg+xml"},
      {"upper case", "IMAGE/PNG", 0, {}, "unsupported image media type: IMAGE/PNG"},
      {"a taken name moves on", "image/png", 4, {"mcp-image-5.png"}, "mcp-image-6.png"},
      {"another extension takes no name", "image/png", 4, {"mcp-image-5.jpeg"}, "mcp-image-5.png"},
      {"saturates at the largest number", "image/png", kMax - 1, {}, "mcp-image-" + max + ".png"},
      {"the largest number taken exhausts the attempts", "image/png", kMax, {"mcp-image-" + max + ".png"},
       "could not allocate a unique MCP image filename"},
  };
  const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0, 1, 2};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::TempDir tmp;
    const fs::path dir = tmp.path() / "session" / "tool-results";
    for (const std::string& name : row.present) {
      fs::create_directories(dir);
      std::ofstream(dir / name) << "old";
    }
    auto written = persist_tool_result_image_blocking(dir, row.number, row.media_type, bytes);
    if (!row.expected.starts_with("mcp-image-")) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), row.expected);
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, dir / row.expected) << "missing parents are made";
    EXPECT_EQ(slurp(*written), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(mode_of(*written), 0600u);
    for (const std::string& name : row.present) EXPECT_EQ(slurp(dir / name), "old");
  }
}

TEST(ToolResultImages, ALinkAtANameIsATakenName) {
  base::TempDir tmp;
  const fs::path dir = tmp.path() / "tool-results";
  fs::create_directories(dir);
  std::ofstream(tmp.path() / "victim") << "keep";
  fs::create_symlink(tmp.path() / "victim", dir / "mcp-image-1.png");
  fs::create_symlink(tmp.path() / "nowhere", dir / "mcp-image-2.png");
  auto written = persist_tool_result_image_blocking(dir, 0, "image/png", std::vector<std::uint8_t>{1});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->filename(), "mcp-image-3.png");
  EXPECT_EQ(slurp(tmp.path() / "victim"), "keep");
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
}

// The bytes reach the file but never storage.
class FailingSync : public base::FileSystem {
 public:
  int fsync(int) override {
    errno = EIO;
    return -1;
  }
};

TEST(ToolResultImages, AFailedWriteLeavesNoFile) {
  base::TempDir tmp;
  const fs::path dir = tmp.path() / "tool-results";
  fs::create_directories(dir);
  FailingSync failing;
  std::expected<fs::path, std::string> written;
  {
    base::ScopedFileSystem seam(failing);
    written = persist_tool_result_image_blocking(dir, 0, "image/gif", std::vector<std::uint8_t>(4096, 7));
  }
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("mcp-image-1.gif"), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(ToolResultImages, TheSessionServiceWritesOnTheBlockingPool) {
  base::TempDir tmp;
  rt::Runtime runtime{{.worker_threads = 1}};
  auto service = std::make_shared<SessionToolResultImagePersistence>(tmp.path() / "s" / "tool-results");
  const auto first = runtime.block_on(service->persist_image(0, "image/png", {1, 2}));
  const auto second = runtime.block_on(service->persist_image(0, "image/png", {3}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, tmp.path() / "s/tool-results/mcp-image-1.png");
  EXPECT_EQ(*second, tmp.path() / "s/tool-results/mcp-image-2.png") << "the same number never overwrites";
  const auto refused = runtime.block_on(service->persist_image(0, "text/plain", {1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported image media type: text/plain");
}

}  // namespace
}  // namespace ow::daemon::agent_loop::helpers
