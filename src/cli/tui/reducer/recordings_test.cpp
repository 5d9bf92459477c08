// The recorded streams of testdata/ (one `data:` payload per line) reduce to the hand-checked
// card dumps beside them. UPDATE_SNAPSHOTS=1 rewrites the dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/tui/reducer/card_dump.hpp"
#include "cli/tui/reducer/recording.hpp"

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Recordings, ReduceToTheirGoldenDumps) {
  const fs::path dir = fs::path(OW_SOURCE_DIR) / "src/cli/tui/reducer/testdata";
  const bool update = std::getenv("UPDATE_SNAPSHOTS") != nullptr && std::string(std::getenv("UPDATE_SNAPSHOTS")) == "1";
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    fs::path base = entry.path();
    base.replace_extension();
    const ReplayResult r = replay_recording(read_file(entry.path()), read_file(base.string() + ".prompt"));
    EXPECT_EQ(r.unparsed, 0u) << entry.path();
    EXPECT_EQ(r.state.check_invariants(), std::vector<std::string>{}) << entry.path();
    const std::string dump = dump_cards(r.state);
    const fs::path golden = base.string() + ".golden";
    if (update) {
      std::ofstream(golden, std::ios::binary) << dump;
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing; UPDATE_SNAPSHOTS=1 writes it";
    EXPECT_EQ(dump, read_file(golden)) << entry.path() << " (UPDATE_SNAPSHOTS=1 rewrites the golden file)";
  }
  EXPECT_GE(files, 4u);
}

}  // namespace
}  // namespace ow::cli::tui
