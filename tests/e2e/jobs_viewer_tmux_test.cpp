// The jobs viewer in the real terminal interface against the real daemon, in tmux: the
// scripted provider starts a long background shell job and a short one; /jobs lists them, the
// output pages and follows, the stop confirmation stops, the search, the filter, the narrow
// form, a click on a sidebar job, a missing handle, output logs that were removed, and a
// background tool flow whose retained document the detail shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// `$$` is a literal `$` in a configuration file.
constexpr std::string_view kRules =
    "        - {matcher: {exact: start}, count: 1, response: {tool_use: {calls: ["
    "{id: c1, name: shell_exec, input: {command: \"for i in $$(seq 1 2000); do echo line $$i; sleep 0.01; done\", "
    "background: true}}, "
    "{id: c2, name: shell_exec, input: {command: \"printf 'alpha\\\\nbeta\\\\n'\", background: true}}]}}}\n"
    "        - {matcher: {history_contains: start}, response: {text: \"Both jobs started.\"}}\n";

// A background tool flow that reads two files.
constexpr std::string_view kFlowRules =
    "        - {matcher: {exact: flow}, count: 1, response: {tool_use: {calls: [{id: f1, name: tool_flow, input: "
    "{name: read-context, tools: [file_read], background: true, "
    "code: \"a = file_read(path=\\\"README.md\\\")\\nb = file_read(path=\\\"AGENTS.md\\\")\\n[a, b]\"}}]}}}\n"
    "        - {matcher: {history_contains: flow}, response: {text: \"Flow started.\"}}\n";

std::optional<std::pair<int, int>> find_on_screen(const std::string& screen, std::string_view text) {
  std::istringstream lines(screen);
  std::string line;
  for (int row = 0; std::getline(lines, line); ++row) {
    if (const auto at = line.find(text); at != std::string::npos) {
      int column = 0;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      return std::pair{column, row};
    }
  }
  return std::nullopt;
}

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

class jobs_viewer_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  // The configuration and the permission rules in the user's layer.
  void start(std::uint16_t columns = 150, std::string_view rules = kRules, std::string_view prompt = "start",
             std::string_view ready = "Both jobs started.") {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules));
    spit(dir_ / "xdg/config/ostrawind/permissions.yaml", "version: 2\nallow: [{tool: shell_exec}, {tool: tool_flow}]\n");
    const std::string script =
        "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, columns, 45});
    ASSERT_TRUE(wait("created session"));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
    tmux_->send_literal(prompt);
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(wait(ready, 30s));
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  bool wait_re(const std::string& pattern, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(std::regex(pattern), timeout);
  }
  void keys(std::initializer_list<std::string> names) const { tmux_->send_keys(names); }
  // The slash line typed and submitted as it is (Esc closes the typeahead that would take
  // the Enter).
  void command(std::string_view line) const {
    tmux_->send_literal(line);
    ASSERT_TRUE(wait("Accept")) << tmux_->screen();
    keys({"Escape"});
    ASSERT_TRUE(tmux_->wait_gone("Accept")) << tmux_->screen();
    keys({"Enter"});
  }
  std::string buffer_when(std::string_view expected) const {
    std::string buffer;
    for (int i = 0; i < 250; ++i) {
      const auto shown = tmux_->tmux({"show-buffer"});
      buffer = shown.status == 0 ? shown.output : std::string();
      if (buffer == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return buffer;
  }
  // The handle of the job whose row shows `part`.
  std::string handle_of(std::string_view part) const {
    std::istringstream lines(tmux_->screen());
    std::string line;
    while (std::getline(lines, line)) {
      const auto at = line.find(part);
      if (at == std::string::npos) continue;
      const auto begin = line.rfind(' ', at);
      const auto end = line.find_first_of(" │", at);
      return line.substr(begin + 1, end - begin - 1);
    }
    return {};
  }

  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(jobs_viewer_tmux, ListsPagesFollowsStopsSearchesAndFilters) {
  start();
  command("/jobs");
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  ASSERT_TRUE(wait("shell_exec:printf")) << tmux_->screen();
  // The long job is the newest live job: listed first and selected.
  ASSERT_TRUE(wait("stdout @ 0")) << tmux_->screen();
  ASSERT_TRUE(wait("line 1")) << tmux_->screen();
  ASSERT_TRUE(wait("> [")) << tmux_->screen();

  // End follows the tail while the job runs.
  keys({"End"});
  ASSERT_TRUE(wait_re("stdout: bytes [0-9]+-([0-9]+) of \\1")) << tmux_->screen();
  const std::string first = tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("stdout @ [1-9]"), 10s));
  // More than a page behind the tail, so that a page back leaves output below.
  ASSERT_TRUE(wait_re("of ([5-9][0-9]{3}|[1-9][0-9]{4,})", 60s)) << tmux_->screen();
  EXPECT_NE(tmux_->screen(), first) << "the tail advances";

  keys({"PPage"});
  ASSERT_TRUE(wait("-- new output below (End to resume) --")) << tmux_->screen();
  keys({"Space"});
  ASSERT_TRUE(wait("stderr @ 0")) << tmux_->screen();
  keys({"Space"});
  ASSERT_TRUE(wait("stdout @ 0")) << tmux_->screen();

  // The stop confirmation opens on Cancel: Enter stops nothing.
  keys({"c"});
  ASSERT_TRUE(wait("Confirm stop")) << tmux_->screen();
  EXPECT_TRUE(wait("Keep the job running"));
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Confirm stop")) << tmux_->screen();
  EXPECT_TRUE(wait("status: running")) << tmux_->screen();
  keys({"c"});
  ASSERT_TRUE(wait("Confirm stop"));
  keys({"1"});
  // The stop's own flash gives way to its outcome as soon as the daemon answers.
  ASSERT_TRUE(wait_re("(Stopping|Killed) job shell_exec:")) << tmux_->screen();
  ASSERT_TRUE(wait("Killed job shell_exec:")) << tmux_->screen();
  ASSERT_TRUE(wait("status: cancelled")) << tmux_->screen();

  // "Y" with the list focused copies the handle.
  const std::string handle = handle_of("shell_exec:for-");
  ASSERT_FALSE(handle.empty()) << tmux_->screen();
  keys({"Y"});
  EXPECT_TRUE(wait("Copied ")) << tmux_->screen();
  EXPECT_EQ(buffer_when(handle), handle);

  // The search line filters the rows; Esc clears it.
  keys({"/"});
  ASSERT_TRUE(wait("search: ")) << tmux_->screen();
  tmux_->send_literal("printf");
  ASSERT_TRUE(wait("search: printf")) << tmux_->screen();
  // The list's row goes (the detail still shows the selected job).
  ASSERT_TRUE(tmux_->wait_gone("] shell_exec:for-")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(wait("] shell_exec:for-")) << tmux_->screen();

  // "a" shows only the live jobs: both have ended.
  keys({"a"});
  ASSERT_TRUE(tmux_->wait_gone("] shell_exec:printf")) << tmux_->screen();
  keys({"a"});
  ASSERT_TRUE(wait("] shell_exec:printf")) << tmux_->screen();

  // Esc closes the viewer.
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();
}

TEST_F(jobs_viewer_tmux, AFlowJobShowsItsRetainedDocument) {
  spit(project() / "README.md", "readme line\n");
  spit(project() / "AGENTS.md", "agents line\n");
  start(150, kFlowRules, "flow", "Flow started.");
  command("/jobs");
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  ASSERT_TRUE(wait("tool_flow:read-context-")) << tmux_->screen();
  // The only job is selected: its detail is the flow's retained document.
  ASSERT_TRUE(wait("retained result: complete", 30s)) << tmux_->screen();
  EXPECT_TRUE(wait("readme line")) << tmux_->screen();
  EXPECT_TRUE(wait("\"status\":\"ok\"")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();
}

TEST_F(jobs_viewer_tmux, NarrowFormSidebarClickMissingHandleAndRemovedLogs) {
  start(70);
  // A missing handle.
  command("/jobs nope");
  ASSERT_TRUE(wait("Job nope not found")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();

  // At 70 columns the tabbed form; Tab shows the detail.
  command("/jobs");
  ASSERT_TRUE(wait(" Tree │ Detail ")) << tmux_->screen();
  ASSERT_TRUE(wait("shell_exec:printf")) << tmux_->screen();
  keys({"Tab"});
  ASSERT_TRUE(wait("handle: shell_exec:")) << tmux_->screen();
  keys({"Tab"});
  ASSERT_TRUE(wait("> [")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();

  // The short job's logs removed from the session directory: its output is unavailable, the
  // rest of the viewer keeps working.
  std::size_t removed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "xdg/data")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find("c2") != std::string::npos &&
        (name.ends_with(".stdout") || name.ends_with(".stderr") || name.ends_with(".log"))) {
      fs::remove(entry.path());
      ++removed;
    }
  }
  ASSERT_GT(removed, 0u) << "the short job's output logs";
  tmux_->resize(150, 45);
  command("/jobs");
  ASSERT_TRUE(wait("shell_exec:printf")) << tmux_->screen();
  keys({"Down"});
  ASSERT_TRUE(wait("handle: shell_exec:printf")) << tmux_->screen();
  ASSERT_TRUE(wait("output unavailable: ")) << tmux_->screen();
  keys({"Up"});
  ASSERT_TRUE(wait("handle: shell_exec:for-")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();

  // A click on the sidebar's job row opens the viewer on that job.
  ASSERT_TRUE(wait("Active 1/2")) << tmux_->screen();
  const auto header = find_on_screen(tmux_->screen(), "Active 1/2");
  ASSERT_TRUE(header) << tmux_->screen();
  // The row under the pane's header is the live job.
  tmux_->send_bytes(sgr(0, header->first + 4, header->second + 1) + sgr(0, header->first + 4, header->second + 1, 'm'));
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  EXPECT_TRUE(wait("handle: shell_exec:for-")) << tmux_->screen();
}

// The help opens over the viewer (its key: the viewer takes typed text for its search) and Esc
// brings the viewer back as it was, on the same job.
TEST_F(jobs_viewer_tmux, HelpOpensOverTheViewerAndEscBringsItBack) {
  start();
  command("/jobs");
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  keys({"Down"});
  ASSERT_TRUE(wait_re("handle: shell_exec:[a-z]")) << tmux_->screen();
  // The job shown, whichever of the two the list put first.
  const std::string shown = tmux_->screen().find("handle: shell_exec:printf") != std::string::npos
                                ? "handle: shell_exec:printf"
                                : "handle: shell_exec:for-";
  ASSERT_TRUE(wait(shown)) << tmux_->screen();
  keys({"F1"});
  ASSERT_TRUE(wait("┌Scopes")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_gone("┌Async Jobs")) << "only the top window is drawn\n" << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_gone("┌Scopes")) << tmux_->screen();
  EXPECT_TRUE(wait(shown)) << tmux_->screen();
  // The viewer has its keys back: Esc closes it.
  keys({"Escape"});
  EXPECT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
