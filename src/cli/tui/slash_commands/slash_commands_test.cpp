// Slash commands on the client: each line parsed by the real parser, handled, and its task's
// request sent by the real transport to a FakeServer on 127.0.0.1 whose answers come back
// through the real channel into the result arms.
#include "cli/tui/slash_commands/slash_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/tui/state/todo_viewer_state.hpp"

#include <map>
#include <string>
#include <vector>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"

namespace ow::cli::tui::slash_commands {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tui::testing::error_body;
using tui::testing::json_answer;
using tui::testing::Link;

constexpr std::string_view kBusy = "That command is unavailable while a turn or shell command is running";
const Script kNotImplemented = json_answer(501, error_body("not_implemented", "route not built"));

// Answers by "METHOD /path"; anything else is a 501 as the daemon's unbuilt routes answer.
FakeServer::Handler routes(std::map<std::string, Script> table = {}) {
  return [table = std::move(table)](const Recorded& r) {
    const auto it = table.find(r.method + " " + r.target.substr(0, r.target.find('?')));
    return it != table.end() ? it->second : kNotImplemented;
  };
}

struct Harness {
  FakeServer server;
  Link link;
  explicit Harness(FakeServer::Handler handler = routes()) : server(std::move(handler)), link(server.url("")) {}

  AppState& state() { return link.state; }
  // Types the line into the prompt and submits it as the prompt's submit path does.
  ExternalEventOutcome submit(const std::string& line) {
    state().prompt_input.replace_with(line);
    auto parsed = prompt_typeahead::parse::parse_slash_submit(line);
    EXPECT_TRUE(parsed) << line;
    if (!parsed) return {};
    SlashContext c{state(), link.tasks(), link.refresh, link.slot, link.clock.now};
    return handle_slash_submit(c, std::move(*parsed), line);
  }
  // Handles events as the loop does until one named `name` was handled (the history write's
  // report may come first); fails the test when none comes.
  void handle_until(std::string_view name) {
    for (int i = 0; i < 8; ++i) {
      auto event = link.next_event();
      if (!event) break;
      const bool found = event->name() == name;
      link.handle(std::move(*event));
      if (found) return;
    }
    ADD_FAILURE() << "no " << name << " came";
  }
  std::string flash() const { return link.state.status_flash ? link.state.status_flash->text : ""; }
  std::string prompt() const { return link.state.prompt_input.text(); }
  std::vector<std::string> history() const {
    std::vector<std::string> out;
    for (const auto& e : link.state.prompt_history.entries()) {
      out.push_back(e.text + (e.kind == PromptHistoryKind::slash ? " [slash]" : " [other]"));
    }
    return out;
  }
  std::string first_request() {
    tui::testing::eventually([&] { return !server.requests().empty(); });
    const auto requests = server.requests();
    return requests.empty() ? std::string("(none)") : requests[0].method + " " + requests[0].target;
  }
};

TEST(SlashBusyGate, RefusesWhatCannotRunBesideATurn) {
  struct Row {
    std::string line;
    bool refused;
  };
  const std::vector<Row> rows{
      {"/model x", true},   {"/models", true},        {"/facet f", true},     {"/facet", true},
      {"/compact", true},   {"/compact go", true},     {"/clear", true},
      {"/new", true},       {"/reset-shell", true},    {"/quit", true},        {"/lsp", true},
      {"/model-option", true}, {"/model-option r v", true},
      {"/todo", false},     {"/goal", false},          {"/title x", false},    {"/permissions auto", false},
      {"/version", false},  {"/refresh", false},       {"/fyi", false},        {"/inputdebug", false},
      {"/mcp gh enable", false}, {"/help", false},
  };
  for (const Row& row : rows) {
    Harness h;
    h.state().prompt_busy = true;
    const ExternalEventOutcome out = h.submit(row.line);
    EXPECT_TRUE(out.redraw) << row.line;
    if (row.refused) {
      EXPECT_EQ(h.flash(), kBusy) << row.line;
      EXPECT_EQ(h.prompt(), row.line) << row.line << ": the prompt is left as it was";
      EXPECT_TRUE(h.history().empty()) << row.line;
    } else {
      EXPECT_NE(h.flash(), kBusy) << row.line;
    }
  }
}

TEST(SlashBusyGate, ALocalShellCommandAndAnotherClientsTurnCountAsBusy) {
  for (int which = 0; which < 3; ++which) {
    Harness h;
    if (which == 0) h.state().local_shell_pending = true;
    if (which == 1) h.state().local_shell_pending_alt = true;
    if (which == 2) h.state().current_prompt_id = core::PromptId::parse("0190a5a4-0000-7000-8000-000000000001").value();
    h.submit("/model x");
    EXPECT_EQ(h.flash(), kBusy) << which;
  }
}

TEST(SlashBusyGate, DuringPlanHandoffTheDeferralExplains) {
  Harness h;
  h.state().prompt_busy = true;
  h.state().plan_handoff_confirm_deadline = h.link.clock.now + std::chrono::seconds(3);
  h.submit("/model x");
  EXPECT_THAT(h.flash(), StartsWith("Approved plan execution is starting"));
  EXPECT_EQ(h.prompt(), "/model x");
}

TEST(SlashSubmit, HistoryPromptAndTheArgumentPicker) {
  struct Row {
    std::string line;
    std::string prompt_after;
    std::vector<std::string> history;
  };
  const std::vector<Row> rows{
      {"/model", "/model ", {}},
      {"/MODELS ", "/MODELS ", {}},
      {"/mcp github", "/mcp github ", {}},
      {"/version", "", {"/version [slash]"}},
      {"/detach", "", {}},
      {"/quit", "", {}},
      {"/help", "", {"/help [slash]"}},
      {"/title  x ", "/title  x ", {"/title  x  [slash]"}},
  };
  for (const Row& row : rows) {
    Harness h;
    h.submit(row.line);
    EXPECT_EQ(h.prompt(), row.prompt_after) << row.line;
    EXPECT_EQ(h.history(), row.history) << row.line;
  }
}

TEST(SlashSubmit, CommandsWhoseWindowIsNotBuiltSayItAndKeepTheLine) {
  struct Row {
    std::string line;
    std::string flash;
    bool with_todo = false;
  };
  const std::vector<Row> rows{
      {"/todo", "No todos to view"},
      {"/todo 3", "Todo #3 not found"},
      {"/todo #3", "Todo command expects a number"},
      {"/todo -3", "Todo command expects a number"},
      {"/todo 99999999999999999999", "Todo command expects a number"},
  };
  for (const Row& row : rows) {
    Harness h;
    if (row.with_todo) h.state().todos.push_back(core::TodoSnapshot{.id = 3});
    h.submit(row.line);
    EXPECT_EQ(h.flash(), row.flash) << row.line;
    EXPECT_EQ(h.prompt(), row.line) << row.line;
    EXPECT_TRUE(h.server.requests().empty()) << row.line;
  }
}

TEST(SlashSubmit, TodoOpensTheViewerOnTheTodo) {
  struct Row {
    std::string line;
    std::uint64_t selected;
  };
  // #3 in progress comes first in the list, so the bare command opens on it.
  const std::vector<Row> rows{{"/todos", 3}, {"/todo", 3}, {"/todo 5", 5}, {"/todo +5", 5}};
  for (const Row& row : rows) {
    Harness h;
    h.state().todos = {core::TodoSnapshot{.id = 5}, core::TodoSnapshot{.id = 3, .status = core::TodoStatus::in_progress}};
    h.submit(row.line);
    EXPECT_EQ(h.state().floating_window, FloatingWindow::TodoViewer) << row.line;
    EXPECT_EQ(h.state().todo_viewer_selected, row.selected) << row.line;
    EXPECT_EQ(h.prompt(), "") << row.line;
    EXPECT_EQ(h.flash(), "") << row.line;
  }
}

// The theme command loads the named theme (the program's built-in files here) off the loop;
// its answer makes it the session's theme or names the one that could not be loaded.
TEST(SlashSubmit, ThemeLoadsTheNamedThemeAndAnswersWithItsOutcome) {
  struct Row {
    std::string line;
    std::string flash;
    std::optional<std::string> theme_name;
  };
  const std::vector<Row> rows{
      {"/themes rose-pine", "Theme set to rose-pine", "rose-pine"},
      {"/theme boringcyberpunk", "Theme set to boringcyberpunk", "boringcyberpunk"},
      {"/theme no-such-theme", "Theme 'no-such-theme' could not be loaded", std::nullopt},
  };
  for (const Row& row : rows) {
    Harness h;
    const std::uint64_t revision = h.state().theme_revision;
    h.submit(row.line);
    EXPECT_EQ(h.prompt(), "") << row.line;
    h.handle_until("ThemeApplyLoaded");
    EXPECT_EQ(h.flash(), row.flash) << row.line;
    EXPECT_EQ(h.state().theme_name, row.theme_name) << row.line;
    EXPECT_EQ(h.state().theme_revision, revision + (row.theme_name ? 1 : 0)) << row.line;
  }
}

TEST(SlashSubmit, RewindOpensThePickerOrSaysThereIsNothing) {
  Harness empty;
  empty.submit("/rewind");
  EXPECT_EQ(empty.flash(), "Nothing to rewind to.");
  EXPECT_EQ(empty.prompt(), "/rewind");
  EXPECT_EQ(empty.state().floating_window, FloatingWindow::None);

  Harness h;
  push_card_with_identity_and_id(h.state(), HistoryItemIdentity{"raw:1", 1}, core::PromptId::new_v7(),
                                 entry::UserPrompt{"one"}, CardMeta{}, base::Timestamp{});
  h.submit("/rewind");
  EXPECT_EQ(h.state().floating_window, FloatingWindow::RewindPicker);
  ASSERT_TRUE(h.state().rewind_picker);
  EXPECT_EQ(h.state().rewind_picker->entries.size(), 1u);
  EXPECT_EQ(h.prompt(), "");
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(SlashSubmit, RewindIsRefusedWhileTheAgentRuns) {
  const std::vector<std::pair<const char*, std::function<void(AppState&)>>> rows = {
      {"a turn", [](AppState& s) { s.prompt_busy = true; }},
      {"a cancellation", [](AppState& s) { s.cancel_pending = true; }},
      {"a running job", [](AppState& s) { s.working_override = true; }},
  };
  for (const auto& [name, busy] : rows) {
    Harness h;
    push_card_with_identity_and_id(h.state(), HistoryItemIdentity{"raw:1", 1}, core::PromptId::new_v7(),
                                   entry::UserPrompt{"one"}, CardMeta{}, base::Timestamp{});
    busy(h.state());
    h.submit("/rewind");
    EXPECT_EQ(h.flash(), "That command is unavailable while the agent is running") << name;
    EXPECT_EQ(h.state().floating_window, FloatingWindow::None) << name;
    EXPECT_EQ(h.prompt(), "/rewind") << name << ": the prompt is left as it was";
  }
}

TEST(SlashSubmit, JobsOpensTheViewerAndAHandleIsLookedUp) {
  Harness h;
  core::JobSnapshot known;
  known.handle = "job_1";
  h.state().async_jobs.push_back(JobRow{known});
  h.submit("/jobs");
  EXPECT_EQ(h.state().floating_window, FloatingWindow::JobsViewer);
  EXPECT_EQ(h.state().jobs_viewer.selected_handle, "job_1");
  EXPECT_TRUE(h.state().jobs_viewer.selection_changed) << "its detail is due";
  EXPECT_EQ(h.prompt(), "");

  Harness empty;
  empty.submit("/jobs");
  EXPECT_EQ(empty.state().floating_window, FloatingWindow::JobsViewer) << "the daemon's first window may bring jobs the list lacks";
  EXPECT_EQ(empty.state().jobs_viewer.select_after_load, SelectAfterLoad::first);

  Harness lookup([](const Recorded& r) {
    return r.target == "/job/nope" ? json_answer(404, error_body("job_not_found", "no job")) : json_answer(500, "{}");
  });
  lookup.submit("/jobs nope");
  EXPECT_EQ(lookup.prompt(), "");
  EXPECT_EQ(lookup.state().floating_window, FloatingWindow::JobsViewer);
  lookup.handle_until("JobDetailLoaded");
  EXPECT_EQ(lookup.flash(), "Job nope not found");
  EXPECT_FALSE(lookup.state().jobs_viewer.selected_handle);
}

// The command reference and the legal documents open their windows and clear the prompt.
TEST(SlashSubmit, HelpAndLicenseOpenTheirWindows) {
  const std::pair<std::string_view, FloatingWindow> rows[] = {{"/help", FloatingWindow::HelpOverlay},
                                                               {"/license", FloatingWindow::LicenseViewer}};
  for (const auto& [line, window] : rows) {
    Harness h;
    h.submit(std::string(line));
    EXPECT_EQ(h.state().floating_window, window) << line;
    EXPECT_EQ(h.prompt(), "") << line;
    EXPECT_EQ(h.flash(), "") << line;
  }
}

// Each command's flash and the request its task makes.
TEST(SlashSubmit, FlashesAndRequests) {
  struct Row {
    std::string line;
    std::string flash;
    std::string request;  // empty: none
    std::string prompt_after = "";
  };
  const std::vector<Row> rows{
      {"/MODELS foo", "Switching model to foo", "POST /model"},
      {"/facet \"plan b\"", "Switching facet to plan b", "POST /facet"},
      {"/permissions Bypass+", "Switching permissions to Bypass+", "POST /permission-monitor"},
      {"/permissions root", "Permissions command expects standard, autonomous, bypass, or bypass_plus", "",
       "/permissions root"},
      {"/title", "Clearing title override", "POST /title", "/title"},
      {"/title Ship it", "Setting title to Ship it", "POST /title", "/title Ship it"},
      {"/compact", "Starting compaction", "POST /compact"},
      {"/compact  keep the tests ", "Starting guided compaction", "POST /compact"},
      {"/lsp", "Fetching language server status", "GET /lsp/status"},
      {"/model-option reasoning high", "Setting model request option", "POST /model/options"},
      {"/model-option reasoning unset", "Restoring inherited model request option", "POST /model/options"},
      {"/mcp gh enable", "MCP enable: gh", "POST /mcp/gh/enable"},
      {"/mcp gh disable", "MCP disable: gh", "POST /mcp/gh/disable"},
      {"/star-session", "Toggling session star", "POST /session/star"},
      {"/clear", "Clearing context", "POST /clear"},
      {"/reset-shell", "Resetting shell environment", "POST /reset-shell"},
      {"/refresh", "Refreshing session state", "GET /state"},
      {"/version", "Fetching versions", "GET /version"},
      {"/adventurously-auto-approve-plan", "Toggling adventurous auto-handoff", "POST /adventurous-handoff"},
      {"/reload", "Reloading daemon configuration", "POST /reload"},
      {"/plugins", "Fetching plugin status", "GET /plugins"},
      {"/goal set ship it", "Setting goal: ship it", "POST /goal"},
      {"/goal pause", "Pausing goal", "POST /goal/pause"},
      {"/goal resume", "Resuming goal", "POST /goal/resume"},
      {"/goal clear", "Clearing goal", "POST /goal/clear"},
      {"/goal", "No active goal", ""},
      {"/model-option", "", ""},
      {"/inputdebug", "", ""},
  };
  for (const Row& row : rows) {
    Harness h;
    h.submit(row.line);
    EXPECT_EQ(h.flash(), row.flash) << row.line;
    EXPECT_EQ(h.prompt(), row.prompt_after) << row.line;
    if (!row.request.empty()) {
      EXPECT_EQ(h.first_request(), row.request) << row.line;
    } else {
      EXPECT_TRUE(h.server.requests().empty()) << row.line;
    }
  }
}

TEST(SlashSubmit, RequestBodies) {
  struct Row {
    std::string line;
    std::string body_has;
  };
  const std::vector<Row> rows{
      {"/permissions Bypass+", "\"bypass_plus\""},
      {"/permissions  AUTO ", "\"autonomous\""},
      {"/permissions normal", "\"standard\""},
      {"/compact  keep the tests ", "\"keep the tests\""},
      {"/model-option reasoning \"very high\"", "\"very high\""},
      {"/model-option verbose TRUE", "true"},
      {"/goal set  ship it ", "\"ship it\""},
  };
  for (const Row& row : rows) {
    Harness h;
    h.submit(row.line);
    h.first_request();
    ASSERT_FALSE(h.server.requests().empty()) << row.line;
    EXPECT_THAT(h.server.requests()[0].body, HasSubstr(row.body_has)) << row.line;
  }
}

TEST(SlashSubmit, PlainActionsOpenTheirWindowAndGoalStatusShowsACard) {
  Harness h;
  h.submit("/inputdebug");
  EXPECT_EQ(h.state().floating_window, FloatingWindow::InputDebug);

  core::CurrentGoal goal;
  goal.summary = "ship the release";
  goal.lifecycle = core::GoalLifecycleKnown::blocked;
  h.state().current_goal = goal;
  const std::size_t before = h.state().card_count();
  h.submit("/goal");
  ASSERT_EQ(h.state().card_count(), before + 1);
  const auto* card = h.state().cards.back().get_if<entry::GoalStatus>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->status, "Goal (blocked):");
  EXPECT_EQ(card->text, "ship the release");
  ASSERT_TRUE(h.state().last_goal_status);
  EXPECT_EQ(h.state().last_goal_status->second, "blocked");
}

TEST(SlashSubmit, ModelOptionsStatusIsASnapshotWithoutARequest) {
  Harness h;
  h.state().active_model = "gpt-5";
  h.state().model_labels["gpt-5"] = "openai/gpt-5";
  h.state().active_reasoning_effort = "high";
  h.submit("/model-option status");
  h.submit("/model-options");
  ASSERT_EQ(h.state().card_anchored_items.size(), 2u);
  EXPECT_EQ(h.state().card_anchored_items[0].kind, CardAnchoredItem::Kind::model_options);
  EXPECT_EQ(h.state().card_anchored_items[0].record_id, 0u);
  EXPECT_EQ(h.state().card_anchored_items[1].record_id, 1u);
  // The record keeps the model and the options of that moment; the card formats them.
  EXPECT_EQ(h.state().card_anchored_items[0].model, "openai/gpt-5(high)");
  EXPECT_EQ(h.state().card_anchored_items[0].model_options, core::ModelOptionsStateSnapshotV1{});
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(SlashSubmit, FyiMovesTheUpdatesPanel) {
  struct Row {
    std::vector<std::string> lines;
    ConversationUpdatesMode mode;
    bool expanded;
  };
  using Mode = ConversationUpdatesMode;
  const std::vector<Row> rows{
      {{"/fyi"}, Mode::Open, false},
      {{"/fyi", "/fyi"}, Mode::Open, true},
      {{"/fyi", "/fyi", "/fyi"}, Mode::Open, false},
      {{"/fyi close"}, Mode::Closed, false},
      {{"/fyi", "/fyi", "/fyi open"}, Mode::Open, true},
      {{"/fyi open", "/fyi close", "/fyi"}, Mode::Open, false},
  };
  for (const Row& row : rows) {
    Harness h;
    h.state().conversation_updates.push_back(core::ConversationUpdateV1{});
    h.state().conversation_updates_scroll = 5;
    for (const std::string& line : row.lines) h.submit(line);
    EXPECT_EQ(h.state().conversation_updates_mode, row.mode) << row.lines.size();
    EXPECT_EQ(h.state().conversation_updates_history_expanded, row.expanded) << row.lines.size();
    EXPECT_EQ(h.state().conversation_updates_open, row.mode == Mode::Open);
  }
  Harness empty;
  empty.submit("/fyi");
  empty.submit("/fyi");
  EXPECT_FALSE(empty.state().conversation_updates_history_expanded) << "no history to expand without an update";
}

TEST(SlashSubmit, PermissionValues) {
  using M = core::PermissionMonitorMode;
  const std::vector<std::pair<std::string, std::optional<M>>> rows{
      {"normal", M::standard}, {" Standard ", M::standard}, {"BYPASS", M::bypass}, {"bypass_plus", M::bypass_plus},
      {"Bypass+", M::bypass_plus}, {"auto", M::autonomous}, {"autonomous", M::autonomous}, {"root", std::nullopt},
      {"", std::nullopt}, {"bypass +", std::nullopt}};
  for (const auto& [value, mode] : rows) EXPECT_EQ(permission_monitor_mode_for_slash_value(value), mode) << value;
}

// --- Answers through the real transport and channel -----------------------------------------------

TEST(SlashAnswers, AFailedSwitchPutsItsLineBack) {
  Harness h;
  h.submit("/MODELS nope");
  EXPECT_EQ(h.flash(), "Switching model to nope");
  h.handle_until("SwitchCompleted");
  EXPECT_THAT(h.flash(), StartsWith("Model switch failed: "));
  EXPECT_THAT(h.flash(), HasSubstr("route not built"));
  EXPECT_EQ(h.state().status_flash->level, FlashLevel::error);
  EXPECT_EQ(h.prompt(), "/MODELS nope");
  EXPECT_FALSE(h.state().pending_slash_switch);
  EXPECT_EQ(h.history(), std::vector<std::string>{"/MODELS nope [slash]"});
}

TEST(SlashAnswers, NothingChangedRestoresNothing) {
  Harness h(routes({{"POST /facet", json_answer(409, error_body("no_change", "same facet"))}}));
  h.submit("/facet plan");
  h.handle_until("SwitchCompleted");
  EXPECT_EQ(h.flash(), "Nothing changed");
  EXPECT_EQ(h.prompt(), "");
  EXPECT_FALSE(h.state().pending_slash_switch);
}

TEST(SlashAnswers, SwitchCompletionRestoresOnlyAnUntouchedPlainPrompt) {
  struct Row {
    std::string what;
    std::function<void(AppState&)> meanwhile;
    std::uint64_t answered_id;
    bool restore;
    std::string prompt_after;
  };
  const std::vector<Row> rows{
      {"untouched", [](AppState&) {}, 0, true, "/model x"},
      {"success keeps it cleared", [](AppState&) {}, 0, false, ""},
      {"typed meanwhile", [](AppState& s) { s.prompt_input.insert_str("y"); }, 0, true, "y"},
      {"typed and erased", [](AppState& s) { s.prompt_input.insert_str("y"); s.prompt_input.clear(); }, 0, true, ""},
      {"a window is open", [](AppState& s) { s.floating_window = FloatingWindow::InputDebug; }, 0, true, ""},
      {"another id", [](AppState&) {}, 7, true, ""},
      {"a parked draft is settled instead",
       [](AppState& s) {
         PromptInput draft;
         draft.insert_str("draft");
         s.parked_prompt_draft = draft;
       },
       0, true, "draft"},
  };
  for (const Row& row : rows) {
    Harness h(routes({{"POST /model", json_answer(200, "{}")}}));
    h.submit("/model x");
    row.meanwhile(h.state());
    handle_slash_switch_completion(h.state(), row.answered_id, row.restore);
    EXPECT_EQ(h.prompt(), row.prompt_after) << row.what;
  }
}

TEST(SlashAnswers, OnlyTheLatestSwitchCanRestoreItsLine) {
  Harness h;
  h.submit("/model a");
  h.submit("/model b");
  ASSERT_TRUE(h.state().pending_slash_switch);
  EXPECT_EQ(h.state().pending_slash_switch->request_id, 1u);
  handle_slash_switch_completion(h.state(), 0, true);
  EXPECT_EQ(h.prompt(), "") << "the first's answer finds no record of its own";
  EXPECT_TRUE(h.state().pending_slash_switch) << "the second's record stays";
}

TEST(SlashSubmit, ExportSessionNeedsTheLocalSessionsDirectory) {
  {
    Harness remote;
    remote.state().local_sessions_dir.reset();
    remote.submit("/export-session");
    const auto* card = remote.state().cards.back().get_if<entry::SystemEvent>();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->text,
              "Session export needs a locally retained session. This session is attached remotely, so there is no "
              "local session directory to export.");
    EXPECT_NE(remote.flash(), "Exporting session");
    // The line's history write reports on the same channel whenever it is done: that report
    // alone comes.
    const auto written = remote.link.next_event();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->name(), "PromptHistoryWritten");
    EXPECT_TRUE(remote.link.channel_empty()) << "no export was started";
  }
  Harness local;
  local.state().local_sessions_dir = "/nonexistent/ow-sessions";
  local.submit("/export-session");
  EXPECT_EQ(local.flash(), "Exporting session");
  EXPECT_EQ(local.prompt(), "");
  local.handle_until("SessionExported");
  const auto* note = local.state().cards.back().get_if<entry::SystemEvent>();
  ASSERT_NE(note, nullptr);
  EXPECT_THAT(note->text, StartsWith("Session export failed: failed to resolve local sessions directory: "));
  EXPECT_TRUE(local.server.requests().empty()) << "the export asks nothing of the daemon";
}

TEST(SlashAnswers, FailuresPutTheLineBackOrExplain) {
  struct Row {
    std::string line;
    std::map<std::string, Script> answers;
    std::string event;
    std::string flash_prefix;
    std::string prompt_after;
  };
  const std::vector<Row> rows{
      {"/clear", {}, "ContextCleared", "Context clear failed: ", "/clear"},
      {"/new",
       {{"POST /clear", json_answer(200, "{}")},
        {"GET /history", json_answer(500, error_body("internal", "history broke"))}},
       "ContextCleared", "Context clear failed: ", "/clear"},
      {"/title x", {}, "TitleUpdated", "Title update failed: ", "/title x"},
      {"/compact  keep the tests ", {}, "CompactionStarted", "Compaction failed to start: ", "/compact keep the tests"},
      {"/goal set ship it", {}, "PromptFailed", "Prompt not sent: Goal not set: ", ""},
      {"/goal resume", {}, "PromptFailed", "Prompt not sent: Goal not resumed: ", ""},
      {"/goal clear", {}, "PromptFailed", "Prompt not sent: Goal not cleared: ", ""},
      {"/goal pause", {}, "GoalPaused", "Goal not paused: ", ""},
      {"/version", {}, "VersionLoaded", "Version check failed: ", ""},
      {"/plugins", {}, "PluginsLoaded", "Plugin status fetch failed: ", ""},
      {"/star-session", {}, "SessionStarToggled", "Session star toggle failed: ", ""},
      {"/adventurously-auto-approve-plan", {}, "AdventurousHandoffToggled", "Adventurous handoff toggle failed: ", ""},
      {"/reload", {}, "ReloadCompleted", "Daemon reload failed: ", ""},
      {"/model-option reasoning high", {}, "ModelOptionResult", "Model request option failed: ", ""},
      {"/reset-shell", {}, "StateRefreshed", "Shell environment reset failed: ", ""},
  };
  for (const Row& row : rows) {
    Harness h(routes(row.answers));
    h.submit(row.line);
    h.handle_until(row.event);
    EXPECT_THAT(h.flash(), StartsWith(row.flash_prefix)) << row.line;
    EXPECT_EQ(h.prompt(), row.prompt_after) << row.line;
    EXPECT_FALSE(h.state().prompt_busy) << row.line;
  }
}

TEST(SlashAnswers, AShellResetWhoseJobsListingFailsStillDeliversTheState) {
  Harness h(routes({{"POST /reset-shell", json_answer(200, "{}")},
                    {"GET /state", json_answer(200, rl::to_json(core::SessionStateSnapshot{}))},
                    {"GET /jobs/window", json_answer(500, error_body("internal", "jobs broke"))}}));
  h.submit("/reset-shell");
  for (int i = 0; i < 4; ++i) {
    auto event = h.link.next_event();
    ASSERT_TRUE(event);
    auto* refreshed = std::get_if<TuiExternalEvent::StateRefreshed>(&event->v);
    if (!refreshed) continue;
    EXPECT_EQ(refreshed->reason, RefreshReason::shell_reset);
    ASSERT_TRUE(refreshed->result) << refreshed->result.error();
    EXPECT_FALSE((*refreshed->result)->jobs_window);
    return;
  }
  ADD_FAILURE() << "no StateRefreshed came";
}

TEST(SlashAnswers, AClearedContextAppliesTheFreshHistory) {
  core::SessionHistorySnapshot history;
  history.session_id = core::SessionId::parse("0k3a9z-amber").value();
  history.history_revision = 42;
  Harness h(routes({{"POST /clear", json_answer(200, "{}")}, {"GET /history", json_answer(200, rl::to_json(history))}}));
  h.state().history_revision = 41;
  h.submit("/clear");
  h.handle_until("ContextCleared");
  EXPECT_EQ(h.flash(), "Clearing context");
  EXPECT_EQ(h.prompt(), "");
  EXPECT_EQ(h.state().history_revision, 42u) << "the remembered position was dropped and the snapshot applied";
}

TEST(SlashAnswers, TitleAnswers) {
  struct Row {
    std::string line;
    std::string answer;
    bool notices;
    std::string flash;  // empty: cleared
    bool live;
  };
  const std::vector<Row> rows{
      {"/title Ship", R"({"title":"Ship","overridden":true,"title_applied":true})", true, "Title set to Ship", true},
      {"/title Ship", R"({"title":"Ship","overridden":false})", true, "Title is Ship", true},
      {"/title", R"({"title":"auto name","overridden":false})", true, "Cleared override \u2014 using auto name", true},
      {"/title", R"({"title":"  ","overridden":false})", true, "Cleared override \u2014 no session title", false},
      // The branch name the daemon falls back to is not applied: the session has no title.
      {"/title", R"({"title":"master","overridden":false,"title_applied":false})", true,
       "Cleared override \u2014 no session title", false},
      {"/title Ship", R"({"title":"Ship","overridden":true,"title_applied":false})", false, "", false},
  };
  for (const Row& row : rows) {
    Harness h(routes({{"POST /title", json_answer(200, row.answer)}}));
    h.state().title_notices = row.notices;
    h.submit(row.line);
    EXPECT_EQ(h.prompt(), row.line) << "kept until the answer";
    h.handle_until("TitleUpdated");
    EXPECT_EQ(h.flash(), row.flash) << row.answer;
    EXPECT_EQ(h.prompt(), "") << row.answer;
    EXPECT_EQ(h.state().session_title.applied, row.live) << row.answer;
    EXPECT_FALSE(h.link.title.escapes.empty()) << "the window title is written";
  }
}

TEST(SlashAnswers, AGoalTheDaemonRejectsSendsNoPrompt) {
  Harness h;
  h.submit("/goal set ship it");
  EXPECT_TRUE(h.state().prompt_busy);
  h.handle_until("PromptFailed");
  EXPECT_FALSE(h.state().prompt_busy);
  for (const Recorded& r : h.server.requests()) EXPECT_NE(r.target, "/prompt");
}

TEST(SlashAnswers, Successes) {
  core::ReloadResponse queued;
  queued.queued = true;
  struct Row {
    std::string line;
    std::map<std::string, Script> answers;
    std::string event;
    std::string flash;
  };
  const std::vector<Row> rows{
      {"/version", {{"GET /version", json_answer(200, R"({"version":"9.8.7"})")}}, "VersionLoaded",
       std::string("TUI: ") + "0.0.0"},
      {"/star-session", {{"POST /session/star", json_answer(200, R"({"starred":true})")}}, "SessionStarToggled",
       "session starred"},
      {"/adventurously-auto-approve-plan", {{"POST /adventurous-handoff", json_answer(200, R"({"enabled":false})")}},
       "AdventurousHandoffToggled", "Adventurous auto-handoff disabled"},
      {"/reload", {{"POST /reload", json_answer(200, rl::to_json(queued))}}, "ReloadQueued",
       "Daemon reload queued until the current turn completes"},
  };
  for (const Row& row : rows) {
    Harness h(routes(row.answers));
    h.submit(row.line);
    h.handle_until(row.event);
    if (row.line == "/version") {
      EXPECT_THAT(h.flash(), StartsWith("TUI: ")) << row.line;
      EXPECT_THAT(h.flash(), HasSubstr("   Daemon: 9.8.7")) << row.line;
    } else {
      EXPECT_EQ(h.flash(), row.flash) << row.line;
    }
  }
}

TEST(SlashAnswers, ModelOptionNoteShowsThePreviousValue) {
  Harness h(routes({{"POST /model/options", json_answer(200, "{}")}}));
  h.link.with_runtime = false;  // the follow-up refresh is not under test
  h.submit("/model-option verbose true");
  h.handle_until("ModelOptionResult");
  const auto* note = h.state().cards.back().runtime_note();
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text, "Model option set\n  verbose = true (was: unset)");
}

// A toggle the daemon cannot take says so on screen: a failure shown as nothing reads as success.
TEST(SlashAnswers, AnMcpToggleTheDaemonCannotTakeIsFlashed) {
  Link link(tui::testing::dead_url());
  link.state.prompt_input.replace_with("/mcp gh enable");
  SlashContext c{link.state, link.tasks(), link.refresh, link.slot, link.clock.now};
  handle_slash_submit(c, *prompt_typeahead::parse::parse_slash_submit("/mcp gh enable"), "/mcp gh enable");
  EXPECT_EQ(link.state.status_flash->text, "MCP enable: gh");
  bool reported = false;
  while (auto event = link.next_event(std::chrono::seconds(2))) {
    if (event->name() == "PromptHistoryWritten") continue;
    ASSERT_EQ(event->name(), "BackgroundFailed");
    link.handle(std::move(*event));
    reported = true;
    break;
  }
  ASSERT_TRUE(reported);
  EXPECT_TRUE(link.state.status_flash->text.starts_with("MCP enable failed for gh: ")) << link.state.status_flash->text;
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::warning);
}

}  // namespace
}  // namespace ow::cli::tui::slash_commands
