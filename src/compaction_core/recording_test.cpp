// A session recorded from `ostrawind exec` (testdata/generate_session.py): its projections at
// three context windows and its continuation prompt are golden files, and the prompt's
// verbatim lines read back, through python3, as the entries they stand for.
// UPDATE_SNAPSHOTS=1 rewrites the golden files after a reviewed change.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "compaction_core/canonical.hpp"
#include "compaction_core/tail.hpp"
#include "compaction_core/test_messages.hpp"
#include "core/state/durable_state.hpp"
#include "session_history/reader.hpp"

namespace ow::compaction_core {
namespace {

namespace fs = std::filesystem;

const fs::path kTestdata = fs::path(OW_SOURCE_DIR) / "src/compaction_core/testdata";
constexpr std::string_view kSummary = "The session read notes, listed them and tracked its steps as todos.";

std::vector<core::Message> recorded() {
  auto history = session_history::read_v1_history(kTestdata / "recorded_session.jsonl");
  EXPECT_TRUE(history) << history.error().display();
  std::vector<core::Message> out;
  if (history)
    for (session_history::HistoryRecordV1& record : history->records) out.push_back(std::move(record.message));
  return out;
}

// The todos the recorded session ended with, from its state updates.
std::vector<core::TodoSnapshot> recorded_todos(const std::vector<core::Message>& log) {
  core::DurableSessionState state;
  for (const core::Message& m : log)
    if (const auto* update = std::get_if<core::Message::StateUpdate>(&m.value)) core::apply_delta(state, update->delta, update->emitted_at);
  return state.todo_snapshots();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_golden(const std::string& text, const std::string& name) {
  const fs::path path = kTestdata / name;
  const char* update = std::getenv("UPDATE_SNAPSHOTS");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(text, slurp(path)) << "golden file " << name << " differs; UPDATE_SNAPSHOTS=1 rewrites it";
}

TEST(RecordedSession, ProjectionsAtThreeWindows) {
  const std::vector<core::Message> log = recorded();
  ASSERT_GE(log.size(), 250u);
  for (std::uint32_t window : {8000u, 200000u, 1000000u}) {
    const ContinuationProjection p = build_continuation_projection(log, window);
    EXPECT_FALSE(p.projection.recent_turns.empty()) << window;
    EXPECT_FALSE(p.projection.literal_messages.empty()) << window;
    expect_golden(rl::to_json_pretty(p.projection) + "\n", "projection_" + std::to_string(window) + ".json");
  }
}

TEST(RecordedSession, ContinuationPrompt) {
  const std::vector<core::Message> log = recorded();
  const ContinuationProjection p = build_continuation_projection(log, 200000);
  core::ReattachmentState state;
  state.todos = recorded_todos(log);
  ASSERT_FALSE(state.todos.empty());
  const ImageReattachmentSelection images = select_image_reattachment(p.projection.literal_messages);
  expect_golden(render_canonical_continuation_prompt_with_images(kSummary, p.projection, state, images, ""),
                "continuation_prompt_200000.txt");
}

TEST(RecordedSession, VerbatimLinesReadBackAsTheirEntries) {
  // The recorded window, with images from an attachment and a tool result after it.
  std::vector<core::Message> log = recorded();
  log.push_back(test::user("look at this <png> & tell me what's \"there\""));
  log.push_back(test::image("shots/a&b.png", std::vector<std::uint8_t>(4096, 0xAB)));
  log.push_back(test::answer({test::call_block("img", "file_read", R"({"path":"shots/b.png"})")}));
  log.push_back(test::results({test::image_result("img", std::vector<std::uint8_t>(300, 0xCD), "[image]")}));
  const ContinuationProjection p = build_continuation_projection(log, 1000000);
  ASSERT_GE(p.projection.literal_messages.size(), 4u);

  base::TempDir dir;
  std::string expected;
  for (const core::Message& m : p.projection.literal_messages) expected += rl::to_json(elide_image_payloads(m)) + "\n";
  std::ofstream(dir / "expected.jsonl", std::ios::binary) << expected;
  std::ofstream(dir / "prompt.txt", std::ios::binary)
      << render_canonical_continuation_prompt(kSummary, p.projection, core::ReattachmentState{}, "");

  const std::string command = "/usr/bin/python3 " + (kTestdata / "literal_round_trip.py").string() + " " +
                              (dir / "prompt.txt").string() + " " + (dir / "expected.jsonl").string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  OW_SKIP_WITHOUT_PEER(fs::exists("/usr/bin/python3"), "/usr/bin/python3");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok " + std::to_string(p.projection.literal_messages.size()) + "\n");
}

}  // namespace
}  // namespace ow::compaction_core
