// A sub-agent's history in the jobs viewer: each message kind's entries, and the answer's arm
// against a scripted daemon (a page stored, a capped page, a failure that keeps the earlier
// conversation, a stale answer dropped).
#include <gtest/gtest.h>

#include <atomic>

#include "base/record/api.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/link/testing/link_testing.hpp"

namespace ow::cli::tui::subagent_history_test {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using testing::Link;
namespace jv = jobs_viewer;
using E = TuiExternalEvent;
using M = core::Message;

core::ContentBlock text(std::string t) { return core::ContentBlock{core::ContentBlock::Text{std::move(t), std::nullopt}}; }
core::ContentBlock read_call(std::string id, std::string path) {
  boost::json::object input;
  input["path"] = path;
  return core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), "file_read", rl::Json(input), std::nullopt}};
}
core::ToolResult result(std::string id, std::string out) {
  core::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = core::ToolResultContent{std::move(out)};
  return r;
}
M user(std::string t) {
  M::User u;
  u.content = std::move(t);
  return M{u};
}
M assistant(std::vector<core::ContentBlock> blocks) {
  M::Assistant a;
  a.blocks = std::move(blocks);
  return M{a};
}
M results(std::vector<core::ToolResult> rs) {
  M::ToolResult r;
  r.results = std::move(rs);
  return M{r};
}

// The kind and the text that tells entries apart.
std::string describe(const ConversationEntry& e) {
  if (const auto* u = e.get_if<entry::UserPrompt>()) return "user " + u->text;
  if (const auto* a = e.get_if<entry::AssistantMessage>()) {
    std::string out = "assistant";
    for (const core::ContentBlock& b : a->blocks) {
      if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value)) out += " [" + t->text + "]";
      if (std::holds_alternative<core::ContentBlock::Thinking>(b.value)) out += " [thinking]";
    }
    return out;
  }
  if (const auto* c = e.get_if<entry::ToolCall>()) return "call " + c->call_id + " " + c->tool_name;
  if (const auto* r = e.get_if<entry::ToolResult>()) return "result " + r->call_id + " " + r->output;
  if (const auto* n = e.get_if<entry::SystemEvent>()) {
    return "note " + std::to_string(static_cast<int>(n->event_type)) + " " + n->text;
  }
  return std::string(entry_kind_name(e.kind()));
}

TEST(SubagentHistoryProjection, EachKindGivesItsEntries) {
  const auto boundary_id = core::CompactionId::parse("0190a5a4-0000-7000-8000-0000000000c1").value();
  M::NativeCompactionBoundaryV1 boundary;
  boundary.boundary.compaction_id = boundary_id;
  boundary.boundary.protocol = "responses_trigger_v1";
  struct Row {
    const char* name;
    M message;
    std::vector<std::string> entries;
  };
  const Row rows[] = {
      {"a user message", user("Look around."), {"user Look around."}},
      {"text, two calls and text keep their order",
       assistant({text("first"), read_call("r1", "a.txt"), read_call("r2", "b.txt"), text("last")}),
       {"assistant [first]", "call r1 file_read", "call r2 file_read", "assistant [last]"}},
      {"thinking and text fold into one answer, emitted last",
       assistant({read_call("r1", "a.txt"),
                  core::ContentBlock{core::ContentBlock::Thinking{"hmm", ""}}, text("done")}),
       {"call r1 file_read", "assistant [thinking] [done]"}},
      {"one entry per result", results({result("r1", "alpha"), result("r2", "beta")}),
       {"result r1 alpha", "result r2 beta"}},
      {"a native compaction boundary",
       M{boundary},
       {"note 14 Native compaction boundary 0190a5a4-0000-7000-8000-0000000000c1 (responses_trigger_v1)"}},
      {"a state update shows nothing", M{M::StateUpdate{}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got;
    for (const ConversationEntry& e : project_subagent_history_message(row.message)) got.push_back(describe(e));
    EXPECT_EQ(got, row.entries);
  }
  const std::vector<M> nothing_shown{M{M::StateUpdate{}}, M{M::TurnOutcomeV1{}}};
  EXPECT_TRUE(subagent_history_items(nothing_shown).empty());
}

core::JobSnapshot subagent_job(std::string handle) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = "subagent";
  j.kind = core::KnownJobKind::Subagent;
  j.status = core::JobStatus{core::JobStatus::Running{}};
  return j;
}

std::string messages_json(const std::vector<M>& messages) {
  std::string out = "[";
  for (const M& m : messages) out += (out.size() > 1 ? "," : "") + rl::to_json(m);
  return out + "]";
}

TEST(SubagentHistoryAnswer, PageCapFailureAndStaleAnswer) {
  int calls = 0;
  FakeServer server([&](const Recorded& r) {
    EXPECT_EQ(r.target, "/subagent/sa/history");
    ++calls;
    if (calls == 1) {
      const std::string body = messages_json({user("Look around."), assistant({text("On it.")})});
      return httpc::testing::Script{{{httpc::testing::head(200, "OK",
                                                           {"Content-Type: application/json",
                                                            "x-ostrawind-history-truncated: true",
                                                            "Content-Length: " + std::to_string(body.size())}) +
                                      body}}};
    }
    return testing::json_answer(500, testing::error_body("internal", "history store broken"));
  });
  Link link(server.url(""));
  AppState& s = link.state;
  s.async_jobs = {JobRow{subagent_job("sa")}};
  s.jobs_viewer.selected_handle = "sa";

  jv::request_selected_job_detail(s, link.tasks());
  EXPECT_TRUE(s.jobs_viewer.history_loading);
  EXPECT_TRUE(link.handle_next("SubagentHistoryLoaded").redraw);
  ASSERT_TRUE(s.subagent_views.contains("sa"));
  const SubagentViewState& view = s.subagent_views.at("sa");
  ASSERT_EQ(view.cards.size(), 2u);
  EXPECT_EQ(view.cards_revision, 1u);
  EXPECT_EQ(view.view_revision, 1u);
  EXPECT_EQ(view.pages_loaded, 1u);
  EXPECT_TRUE(s.jobs_viewer.history_partial) << "the daemon capped the page";
  EXPECT_FALSE(s.jobs_viewer.history_loading);

  // Asked again for the same sub-agent (a state refresh does that), nothing is fetched: the
  // conversation streams on from the events.
  const std::uint64_t generation = s.jobs_viewer.history_generation;
  jv::request_selected_job_detail(s, link.tasks());
  EXPECT_EQ(s.jobs_viewer.history_generation, generation);
  EXPECT_FALSE(s.jobs_viewer.history_loading);
  EXPECT_EQ(calls, 1);

  // Once the stream and the page may disagree the page is asked for again. A failed request
  // keeps the conversation shown and records its message.
  s.subagent_views.at("sa").history_refetch_due = true;
  jv::request_selected_job_detail(s, link.tasks());
  EXPECT_FALSE(s.subagent_views.at("sa").history_refetch_due);
  EXPECT_TRUE(link.handle_next("SubagentHistoryLoaded").redraw);
  ASSERT_TRUE(s.jobs_viewer.history_error);
  EXPECT_NE(s.jobs_viewer.history_error->find("history store broken"), std::string::npos);
  EXPECT_EQ(s.subagent_views.at("sa").cards.size(), 2u);
  EXPECT_EQ(s.subagent_views.at("sa").pages_loaded, 1u);
  EXPECT_EQ(calls, 2);

  // An answer to an older request, or for another job, is dropped without a redraw.
  const std::uint64_t latest = s.jobs_viewer.history_generation;
  ExternalEventContext context = link.context();
  EXPECT_FALSE(handle_subagent_history_loaded(context, E::SubagentHistoryLoaded{"sa", latest - 1, E::SubagentHistoryPage{}}).redraw);
  EXPECT_FALSE(handle_subagent_history_loaded(context, E::SubagentHistoryLoaded{"other", latest, E::SubagentHistoryPage{}}).redraw);
  EXPECT_EQ(s.subagent_views.at("sa").cards.size(), 2u);
}

// The viewer's tick asks for the shown sub-agent's page again only once it is due.
TEST(SubagentHistoryAnswer, TheTickAsksAgainOnlyWhenThePageMayBeStale) {
  std::atomic<int> calls = 0;
  FakeServer server([&](const Recorded& r) {
    EXPECT_EQ(r.target, "/subagent/sa/history");
    ++calls;
    return testing::json_answer(200, messages_json({user("Look around.")}));
  });
  Link link(server.url(""));
  AppState& s = link.state;
  s.async_jobs = {JobRow{subagent_job("sa")}};
  s.open_floating_window(FloatingWindow::JobsViewer);
  s.jobs_viewer.selected_handle = "sa";
  s.jobs_viewer.window_stale = false;
  jv::request_selected_job_detail(s, link.tasks());
  link.handle_next("SubagentHistoryLoaded");
  EXPECT_FALSE(jv::tick_selected_job_detail(s, link.tasks(), link.clock.now));
  EXPECT_TRUE(link.channel_empty());
  s.subagent_views.at("sa").history_refetch_due = true;
  EXPECT_TRUE(jv::tick_selected_job_detail(s, link.tasks(), link.clock.now));
  link.handle_next("SubagentHistoryLoaded");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(s.subagent_views.at("sa").history_refetch_due);
}

}  // namespace
}  // namespace ow::cli::tui::subagent_history_test
