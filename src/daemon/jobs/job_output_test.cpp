#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/handle_words.hpp"
#include "daemon/jobs/job_labels.hpp"
#include "daemon/jobs/job_output.hpp"

namespace ow::daemon::jobs {
namespace {

using core::ToolResultContent;

core::ContentBlock text_block(std::string text) { return core::ContentBlock{core::ContentBlock::Text{std::move(text), {}}}; }

TEST(JobOutputPaths, FilesOfJobsAndSubagents) {
  const std::filesystem::path out = "/s/shell";
  EXPECT_EQ(output_file_path(out, "job_7", core::JobOutputChannel::Stdout), "/s/shell/job_7.stdout");
  EXPECT_EQ(output_file_path(out, "job_7", core::JobOutputChannel::Stderr), "/s/shell/job_7.stderr");

  const std::vector<std::pair<std::string, std::string>> ids = {
      {"a/b c", "a_b_c"}, {"caf\xC3\xA9", "caf_"}, {"Agent-9", "Agent-9"}, {"..", "__"}, {"x:y", "x_y"}};
  for (const auto& [id, want] : ids) EXPECT_EQ(sanitize_path_component(id), want) << id;

  const base::TempDir root;
  const core::SessionId session = core::SessionId::random();
  const std::filesystem::path dir = history::resolve_session_dir(root.path(), session);
  EXPECT_EQ(subagent_log_path(root.path(), session, "a/b c"), dir / "subagent-a_b_c.jsonl");
  EXPECT_EQ(subagent_plan_dir(root.path(), session, "a/b c"), dir / "subagent-plans-a_b_c");
  EXPECT_EQ(subagent_todo_dir(root.path(), session, "a/b c"), dir / "subagent-todos-a_b_c");
}

TEST(JobOutputTexts, CutsNeverSplitACharacter) {
  struct Row {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Row> bytes = {
      {"h\xC3\xA9llo", 2, "h"}, {"h\xC3\xA9llo", 3, "h\xC3\xA9"}, {"hello", 5, "hello"}, {"hello", 0, ""},
      {"\xE2\x82\xAC", 1, ""},
  };
  for (const Row& r : bytes) EXPECT_EQ(truncate_to_char_boundary(r.text, r.max), r.want) << r.text << " " << r.max;

  const std::string line121(121, 'x');
  const std::vector<Row> lines = {
      {line121, 120, std::string(117, 'x') + "..."},
      {std::string(120, 'x'), 120, std::string(120, 'x')},
      {"first\r\nsecond", 80, "first"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9..."},   // characters, not bytes
      {"", 10, ""},
  };
  for (const Row& r : lines) EXPECT_EQ(first_line_truncated(r.text, r.max), r.want) << r.text;

  EXPECT_FALSE(extract_tool_output_text(ToolResultContent::text("  \n\t \n"), 4096));
  EXPECT_EQ(extract_tool_output_text(ToolResultContent::text(std::string(5000, 'a')), 4096), std::string(4096, 'a'));
  EXPECT_EQ(extract_tool_output_text(ToolResultContent::blocks({text_block("a"), text_block("b")}), 4096), "a\nb");
  EXPECT_EQ(extract_tool_output_text(ToolResultContent::image({"image/png", {}, "fallback"}), 4096), "fallback");
}

TEST(JobOutputTexts, SummaryKeepsTheLastBytesAndTheWholeSize) {
  std::string big(10000, 'a');
  big.replace(10000 - 8192 - 1, 2, "\xC3\xA9");   // the cut falls inside this character
  const OutputSummary s = summarize_output(ToolResultContent::text(big));
  EXPECT_EQ(s.size, 10000u);
  EXPECT_EQ(s.tail, "\xEF\xBF\xBD" + std::string(8191, 'a'));
  const OutputSummary small = summarize_output(ToolResultContent::text("done\n"));
  EXPECT_EQ(small.tail, "done\n");
  EXPECT_EQ(small.size, 5u);
}

core::Message user(std::string text) {
  core::Message::User u;
  u.content = std::move(text);
  return core::Message{u};
}
core::Message assistant(std::vector<core::ContentBlock> blocks, std::int64_t secs = 0) {
  core::Message::Assistant a;
  a.blocks = std::move(blocks);
  a.emitted_at = base::Timestamp{secs, 0};
  return core::Message{a};
}
core::ContentBlock tool_use(std::string id, std::string name, boost::json::value input) {
  return core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), {}}};
}
core::Message results(std::vector<core::ToolResult> rs) {
  core::Message::ToolResult m;
  m.results = std::move(rs);
  return core::Message{m};
}
core::ToolResult result(std::string id, ToolResultContent content, bool error = false) {
  core::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = std::move(content);
  if (error) r.is_error = true;
  return r;
}

TEST(JobActivity, LinesOfTheLastTenItems) {
  std::vector<core::Message> history;
  for (int i = 0; i < 22; ++i) history.push_back(user("u" + std::to_string(i) + "\nsecond line"));
  history.push_back(assistant({text_block("thinking aloud"), tool_use("t1", "shell_exec", {})}));
  history.push_back(assistant({tool_use("t2", "file_read", {})}));   // no text: no line
  history.push_back(results({result("t1", ToolResultContent::text("boom"), true),
                             result("t2", ToolResultContent::image({"image/png", {}, "alt"}))}));
  const std::string got = summarize_activity(history);
  const std::string want =
      "[user] u15\n[user] u16\n[user] u17\n[user] u18\n[user] u19\n[user] u20\n[user] u21\n[assistant] thinking aloud\n"
      "[tool_result] [error] boom\n[tool_result] (image)";
  EXPECT_EQ(got, want);
  EXPECT_EQ(summarize_activity({}), "");

  // Lines of 200 four-byte characters stop the text before it passes 4095 bytes.
  std::string wide_text;
  for (int i = 0; i < 200; ++i) wide_text += "\xF0\x9F\x98\x80";
  std::vector<core::Message> wide;
  for (int i = 0; i < 10; ++i) wide.push_back(assistant({text_block(wide_text)}));
  const std::string cut = summarize_activity(wide);
  EXPECT_TRUE(cut.ends_with("\n...(truncated)")) << cut.substr(cut.size() - 40);
  EXPECT_EQ(cut.size(), 5 * (12 + 800) + 4 + std::string_view("\n...(truncated)").size()) << "five lines, then the mark";
}

TEST(JobActivity, CurrentToolIsTheEarliestUnanswered) {
  boost::json::object cmd;
  cmd["command"] = "make -j8\nmake install";
  boost::json::object other;
  other["path"] = "a.txt";
  const std::vector<core::Message> history = {
      assistant({tool_use("t1", "shell_exec", cmd)}, 1),
      results({result("t1", ToolResultContent::text("ok"))}),
      assistant({tool_use("t2", "shell_exec", cmd), tool_use("t3", "file_read", other)}, 2),
  };
  auto tool = current_tool_from_history(history);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->tool_name, "shell_exec");
  EXPECT_EQ(tool->brief, "make -j8");
  EXPECT_EQ(tool->started_at, (base::Timestamp{2, 0}));

  const std::vector<core::Message> json_input = {assistant({tool_use("t3", "file_read", other)})};
  EXPECT_EQ(current_tool_from_history(json_input)->brief, R"({"path":"a.txt"})");
  const std::vector<core::Message> empty_input = {assistant({tool_use("t4", "todo_read", boost::json::object{})})};
  EXPECT_FALSE(current_tool_from_history(empty_input)->brief);
  EXPECT_FALSE(current_tool_from_history({}));
}

// The tail of a sparse file of several GiB, against python3 reading its last bytes.
TEST(JobOutputTail, ReadsOnlyTheTailOfAHugeFile) {
  const base::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "big.stdout";
  {
    std::ofstream f(path, std::ios::binary);
    f << "head";
  }
  const std::uint64_t size = 5ull << 30;
  std::filesystem::resize_file(path, size - 9000);
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    for (int i = 0; i < 9000; ++i) f.put(static_cast<char>(i % 2 == 0 ? 'a' + i % 26 : (i % 7 == 0 ? '\xC3' : 'z')));
  }
  ASSERT_EQ(std::filesystem::file_size(path), size);
  auto tail = read_output_tail(path, 8192);
  ASSERT_TRUE(tail) << tail.error().message();
  const std::string script = tmp.path() / "tail.py";
  std::ofstream(script) << "import os,sys\n"
                           "f=open(sys.argv[1],'rb'); f.seek(max(0,os.path.getsize(sys.argv[1])-8192))\n"
                           "sys.stdout.buffer.write(f.read().decode('utf-8','replace').encode('utf-8'))\n";
  const std::string oracle_out = tmp.path() / "oracle";
  ASSERT_EQ(std::system(("python3 " + script + " " + path.string() + " > " + oracle_out).c_str()), 0);
  std::ifstream in(oracle_out, std::ios::binary);
  const std::string oracle((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(*tail, oracle);

  auto whole = read_output_tail(tmp.path() / "none", 10);
  EXPECT_FALSE(whole);
  {
    std::ofstream(tmp.path() / "short") << "abc";
  }
  EXPECT_EQ(read_output_tail(tmp.path() / "short", 8192).value_or("?"), "abc");
}

TEST(JobHandles, WordsAreDistinctLowerCaseAscii) {
  const auto words = handle_words();
  EXPECT_EQ(words.size(), 9623u);
  const std::set<std::string_view> distinct(words.begin(), words.end());
  EXPECT_EQ(distinct.size(), words.size());
  const std::regex shape("[a-z]+(_[a-z]+)*");
  for (std::string_view w : words) EXPECT_TRUE(std::regex_match(std::string(w), shape)) << w;
}

TEST(JobHandles, SubagentHandlesCountUpPastTakenNames) {
  struct Row {
    std::string name;
    std::optional<std::string> requested;
    std::set<std::string> taken;
    std::string want;   // a pattern
  };
  const std::vector<Row> rows = {
      {"free name", "scout", {}, "agent:scout"},
      {"plain and -2 taken", "scout", {"agent:scout", "agent:scout-2"}, "agent:scout-3"},
      {"a drawn word", std::nullopt, {}, "agent:[a-z_]+"},
  };
  for (const Row& r : rows) {
    const std::string got =
        generate_subagent_handle("agent", r.requested, [&](const std::string& h) { return r.taken.contains(h); });
    EXPECT_TRUE(std::regex_match(got, std::regex(r.want))) << r.name << ": " << got;
  }
  // Every plain word taken: after 32 draws a word gets "-2".
  const std::string suffixed = generate_subagent_handle(
      "agent", std::nullopt, [](const std::string& h) { return !h.ends_with("-2") && !h.ends_with("-3"); });
  EXPECT_TRUE(std::regex_match(suffixed, std::regex("agent:[a-z_]+-2"))) << suffixed;
}

}  // namespace
}  // namespace ow::daemon::jobs
