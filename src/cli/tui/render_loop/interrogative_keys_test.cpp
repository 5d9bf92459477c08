// Interrogatives answered from the keyboard: real bytes through the decoder and the key layer,
// the takeover drawn into a buffer as the screen would (so that the command has been seen),
// and the answer sent by the real transport to a FakeServer on 127.0.0.1: permissions, yes/no
// confirmations, question forms, plans, clarifications, capabilities and goal proposals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"

#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/reducer/testing/reducer_testing.hpp"
#include "cli/tui/render_loop/testing/session_testing.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "tui_kit/testing/buffer_text.hpp"

namespace ow::cli::tui {
namespace {

using testing::json_answer;
using testing::routes;
using Session = testing::KeySession;

const std::string kRespond1 = "POST /interrogative/" + std::string(testing::kQ1) + "/respond";
const std::string kRespond2 = "POST /interrogative/" + std::string(testing::kQ2) + "/respond";

std::string permission_event(std::string_view id, std::string_view command,
                             std::string_view keep = R"(["session","project_local","user_local"])") {
  boost::json::object input{{"command", command}};
  return fmt::format(
      R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}","question":"Allow the command?",)"
      R"("interrogative_type":"permission","permission_tool_call":{{"tool_use_id":"call_1","tool_name":"shell_exec",)"
      R"("input":{}}},"permission_candidate_rule":{{"candidate_rule_raw":"shell_exec","candidate_rule_resolved_today":)"
      R"("shell_exec","keep_targets":{},"default_target":"session","floor_context":{{"tool_name":"shell_exec",)"
      R"("subject_kind":"shell_structural","subject":"ls"}}}}}})",
      testing::kP1, id, rl::to_json(rl::Json(input)), keep);
}

// A prompt in flight, so that its questions are shown.
void accept_prompt(Session& s) {
  apply_prompt_accepted_at(s.link.state, "list the files", testing::prompt(testing::kP1), {}, s.link.clock.now,
                           s.link.clock.utc_now);
}

void daemon_event(Session& s, const std::string& event_json) {
  const std::string payload = R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":)" +
                              event_json + "}";
  auto item = client::parse_sse_event(payload);
  ASSERT_TRUE(item) << payload;
  ASSERT_FALSE(std::holds_alternative<client::SseEvent::Malformed>(item->v))
      << payload << "\n" << std::get<client::SseEvent::Malformed>(item->v).error;
  s.link.handle(TuiExternalEvent{TuiExternalEvent::DaemonEvent{std::make_unique<client::SseEvent>(std::move(*item))}});
}

// One frame of the takeover in a width × height area, applied back as the screen does.
std::string draw(Session& s, std::uint16_t width, std::uint16_t height) {
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, width, height});
  ::ow::tui::Frame frame(buffer.area(), buffer);
  const TakeoverDrawReport report = render_takeover(s.link.state, s.config.keyboard, frame, buffer.area());
  if (s.link.state.interrogative_takeover) s.link.state.interrogative_takeover->apply_draw_report(report);
  std::string text;
  for (std::uint16_t y = 0; y < height; ++y) {
    for (std::uint16_t x = 0; x < width; ++x) text += buffer.at(x, y).symbol.view();
    text += '\n';
  }
  return text;
}

std::unique_ptr<Session> permission_session(std::map<std::string, httpc::testing::Script> table,
                                            std::string_view command = "ls") {
  auto s = std::make_unique<Session>(routes(std::move(table)));
  accept_prompt(*s);
  daemon_event(*s, permission_event(testing::kQ1, command));
  return s;
}

std::vector<std::string> respond_bodies(const Session& s) {
  std::vector<std::string> out;
  for (const auto& r : s.server.requests()) {
    if (r.target.find("/respond") != std::string::npos) out.push_back(r.body);
  }
  return out;
}

TEST(InterrogativeKeys, DigitsAnswerTheOfferedChoices) {
  struct Row {
    const char* keys;
    std::string body;
    bool closed_at_once;
  };
  const std::vector<Row> rows = {
      {"1", R"({"kind":"permission_answer","granted":true})", true},
      {"2", R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})", false},
      {"3", R"({"kind":"permission_answer","granted":true,"persistence_target":"project_local"})", false},
      {"4", R"({"kind":"permission_answer","granted":true,"persistence_target":"user_local"})", false},
      {"5", R"({"kind":"permission_answer","granted":false})", false},
      {"\r", R"({"kind":"permission_answer","granted":true})", true},  // the first row is selected
      {"\x1b", R"({"kind":"cancel"})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "row " << (&row - rows.data()));
    auto held = permission_session({{kRespond1, json_answer(200, "{}")}});
    Session& s = *held;
    draw(s, 120, 30);
    s.type(row.keys);
    EXPECT_EQ(s.link.state.interrogative_takeover.has_value(), !row.closed_at_once);
    EXPECT_EQ(s.link.state.status_flash->text, "Sending response");
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, row.body);
    s.link.handle_next("InterrogativeResponded");
  }
}

TEST(InterrogativeKeys, AnAnswerGoesOncePerInterrogative) {
  // "2" waits for the daemon's withdrawal, so the takeover stays and a second press must not
  // send again; "1" closes at once, and the second "1" finds nothing to answer.
  for (const char* keys : {"22", "11", "2\r5"}) {
    SCOPED_TRACE(keys);
    auto held = permission_session({{kRespond1, json_answer(200, "{}")}});
    Session& s = *held;
    draw(s, 120, 30);
    s.type(keys);
    s.wait_requests(1);
    s.link.handle_next("InterrogativeResponded");
    EXPECT_EQ(respond_bodies(s).size(), 1u);
  }
}

TEST(InterrogativeKeys, NothingIsAllowedBeforeTheCommandWasShown) {
  auto held = permission_session({{kRespond1, json_answer(200, "{}")}});
    Session& s = *held;
  s.type("1\r");
  EXPECT_TRUE(s.link.state.interrogative_takeover);
  EXPECT_EQ(respond_bodies(s).size(), 0u);
}

TEST(InterrogativeKeys, SmallAreasHideTheCommandAndRefuseTheAllowAnswers) {
  struct Row {
    std::uint16_t width, height;
    bool allows;
  };
  for (const Row& row : std::vector<Row>{{120, 6, true}, {120, 5, true}, {120, 4, true}, {120, 3, false}, {10, 3, false}}) {
    SCOPED_TRACE(fmt::format("{}x{}", row.width, row.height));
    auto held = permission_session({{kRespond1, json_answer(200, "{}")}}, "rm -rf build");
    Session& s = *held;
    const std::string screen = draw(s, row.width, row.height);
    if (row.allows) {
      EXPECT_NE(screen.find("rm -rf build"), std::string::npos) << screen;
    } else {
      EXPECT_EQ(screen.find("rm -rf"), std::string::npos) << screen;
      EXPECT_NE(screen.find("Enlarge"), std::string::npos) << screen;
    }
    s.type("1");
    s.type("\r");
    if (row.allows) {
      EXPECT_EQ(s.wait_requests(1).size(), 1u);
      continue;
    }
    EXPECT_TRUE(s.link.state.interrogative_takeover);
    s.type("5");
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"kind":"permission_answer","granted":false})");
  }
}

TEST(InterrogativeKeys, TheMonitorRowAllowsOnceAndSwitchesAfterTheAnswer) {
  auto held = permission_session({{kRespond1, json_answer(200, "{}")},
                               {"POST /permission-monitor", json_answer(501, testing::error_body("not_implemented",
                                                                                                "not built"))}});
    Session& s = *held;
  draw(s, 120, 30);
  s.type("\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B");  // down to "No", then onto the monitor row
  const InterrogativeTakeover& t = *s.link.state.interrogative_takeover;
  ASSERT_TRUE(t.monitor_row_focused());
  EXPECT_EQ(t.monitor_target(), core::PermissionMonitorMode::bypass);
  s.type("\x1b[C");  // Right
  EXPECT_EQ(t.monitor_target(), core::PermissionMonitorMode::bypass_plus);
  EXPECT_NE(draw(s, 120, 30).find("> 6. Allow and switch permission mode to: bypass+"), std::string::npos);
  s.type("\r");
  EXPECT_FALSE(s.link.state.interrogative_takeover);
  s.link.handle_next("InterrogativeResponded");
  s.link.handle_next("PermissionMonitorSwitched");
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"kind":"permission_answer","granted":true})");
  EXPECT_EQ(requests[1].target, "/permission-monitor");
  EXPECT_EQ(requests[1].body, R"({"mode":"bypass_plus"})");
  ASSERT_TRUE(s.link.state.status_flash);
  EXPECT_TRUE(s.link.state.status_flash->text.starts_with("Monitor switch failed: ")) << s.link.state.status_flash->text;
  EXPECT_EQ(s.link.state.status_flash->level, FlashLevel::error);
}

TEST(InterrogativeKeys, AFailedAnswerOpensTheErrorDialogAndANote) {
  auto held = permission_session({{kRespond1, json_answer(404, testing::error_body("not_found", "no such question"))}});
    Session& s = *held;
  draw(s, 120, 30);
  s.type("1");
  EXPECT_FALSE(s.link.state.interrogative_takeover) << "allow once closes at once";
  s.link.handle_next("InterrogativeResponded");
  const AppState& st = s.link.state;
  ASSERT_TRUE(st.error_dialog);
  EXPECT_EQ(st.floating_window, FloatingWindow::ErrorDialog);
  EXPECT_EQ(st.error_dialog->title, "Permission response failed");
  EXPECT_EQ(st.error_dialog->message, "Allow once did not reach the daemon cleanly.");
  ASSERT_EQ(st.error_dialog->details.size(), 4u);
  EXPECT_EQ(st.error_dialog->details[0], (std::pair<std::string, std::string>{"action", "Allow once"}));
  EXPECT_EQ(st.error_dialog->details[1], (std::pair<std::string, std::string>{"interrogative", std::string(testing::kQ1)}));
  EXPECT_EQ(st.error_dialog->details[2], (std::pair<std::string, std::string>{"optimistic close", "true"}));
  EXPECT_EQ(st.error_dialog->details[3].first, "error");
  EXPECT_TRUE(st.state_refresh_wanted) << "after an optimistic close the watchdog polls the state";
  const auto* note = st.cards.back().runtime_note();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, fmt::format("Permission response failed for interrogative {}: {}", testing::kQ1,
                                    st.error_dialog->details[3].second));
  s.type("\r");
  EXPECT_EQ(s.link.state.floating_window, FloatingWindow::None) << "Enter dismisses the dialog";
}

TEST(InterrogativeKeys, TheSecondQuestionWaitsAndTheDraftComesBackAfterTheLast) {
  Session s(routes({{kRespond1, json_answer(200, "{}")}, {kRespond2, json_answer(200, "{}")}}));
  accept_prompt(s);
  s.link.state.prompt_input.replace_with("half a thought");
  daemon_event(s, permission_event(testing::kQ1, "ls"));
  daemon_event(s, permission_event(testing::kQ2, "pwd"));
  EXPECT_EQ(s.link.state.queued_interrogatives.size(), 1u);
  EXPECT_NE(draw(s, 120, 30).find("ls"), std::string::npos);
  s.type("1");
  ASSERT_TRUE(s.link.state.pending_interrogative);
  EXPECT_EQ(s.link.state.pending_interrogative->id, testing::question(testing::kQ2));
  EXPECT_EQ(s.link.state.prompt_input.text(), "") << "the draft stays parked while a question is open";
  s.wait_requests(1);
  s.type("1");  // the second command has not been drawn yet, so it is not allowable
  EXPECT_TRUE(s.link.state.interrogative_takeover);
  EXPECT_EQ(respond_bodies(s).size(), 1u);
  EXPECT_NE(draw(s, 120, 30).find("pwd"), std::string::npos);
  s.type("1");
  EXPECT_FALSE(s.link.state.interrogative_takeover);
  EXPECT_EQ(s.link.state.prompt_input.text(), "half a thought");
  EXPECT_EQ(s.wait_requests(2).size(), 2u);
}

TEST(InterrogativeKeys, YesAndNoAnswerAConfirmationAndAPermissionWithoutAToolCall) {
  struct Row {
    const char* kind;
    const char* keys;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"confirmation", "y", R"({"kind":"confirmation_answer","confirmed":true})"},
      {"confirmation", "\x0e", R"({"kind":"confirmation_answer","confirmed":false})"},  // Ctrl+n
      {"permission", "y", R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})"},
      {"permission", "\x19", R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})"},
      {"permission", "n", R"({"kind":"permission_answer","granted":false})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "row " << (&row - rows.data()));
    Session s(routes({{kRespond1, json_answer(200, "{}")}}));
    accept_prompt(s);
    daemon_event(s, fmt::format(R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}",)"
                                R"("question":"Go on?","interrogative_type":"{}"}})",
                                testing::kP1, testing::kQ1, row.kind));
    s.type("1\r");  // no numbered rows here
    draw(s, 120, 30);  // the question has been on screen
    s.type(row.keys);
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, row.body);
  }
}

// A confirmation taller than its rows: Yes waits until the last row has been drawn; Down and
// PageDown bring it in, and No needs nothing.
TEST(InterrogativeKeys, YesToALongConfirmationWaitsUntilItsEndWasShown) {
  std::string question = "Run the hooks defined by /p/.ostrawind/hooks.json? They run as bash with your rights.";
  for (int i = 1; i <= 12; ++i) question += fmt::format("\n- hook{}: event stop, matcher (any), command true", i);
  const std::string event = fmt::format(R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}",)"
                                        R"("question":{},"interrogative_type":"confirmation"}})",
                                        testing::kP1, testing::kQ1, boost::json::serialize(boost::json::string(question)));
  struct Row {
    const char* name;
    const char* scroll;  // sent (with a frame after each) before the final Yes
  };
  for (const Row& row : {Row{"Down", "\x1b[B"}, Row{"PageDown", "\x1b[6~"}}) {
    SCOPED_TRACE(row.name);
    Session s(routes({{kRespond1, json_answer(200, "{}")}}));
    accept_prompt(s);
    daemon_event(s, event);
    std::string screen = draw(s, 80, 8);
    EXPECT_EQ(screen.find("hook12"), std::string::npos) << screen;
    s.type("y");
    EXPECT_TRUE(s.server.requests().empty()) << "Yes before the end was shown";
    ASSERT_TRUE(s.link.state.status_flash);
    EXPECT_EQ(s.link.state.status_flash->text, "Scroll to the end of the question before answering Yes");
    for (int i = 0; i < 20 && screen.find("hook12") == std::string::npos; ++i) {
      s.type(row.scroll);
      screen = draw(s, 80, 8);
    }
    ASSERT_NE(screen.find("hook12"), std::string::npos) << screen;
    s.type("y");
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"kind":"confirmation_answer","confirmed":true})");
  }
  Session s(routes({{kRespond1, json_answer(200, "{}")}}));
  accept_prompt(s);
  daemon_event(s, event);
  draw(s, 80, 8);
  s.type("n");
  const auto requests = s.wait_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"kind":"confirmation_answer","confirmed":false})");
}

TEST(InterrogativeKeys, AQuestionFormSendsNothingBeforeItsReview) {
  const std::vector<std::string> events = {
      fmt::format(R"({{"type":"ask_user_question","prompt_id":"{}","interrogative_id":"{}","payload":{{"questions":)"
                  R"([{{"id":"q1","question":"Pick a colour","options":[{{"id":"r","label":"red","description":"warm"}}],)"
                  R"("allow_free_text":false,"mode":"single_select"}}]}}}})",
                  testing::kP1, testing::kQ1),
  };
  for (const auto& event : events) {
    SCOPED_TRACE(event);
    Session s(routes({{kRespond1, json_answer(200, "{}")}}));
    accept_prompt(s);
    s.link.state.prompt_input.replace_with("draft");
    daemon_event(s, event);
    ASSERT_TRUE(s.link.state.interrogative_takeover);
    s.type("yn1\r abc\x1b[B");
    EXPECT_TRUE(s.link.state.interrogative_takeover);
    EXPECT_TRUE(s.server.requests().empty());
    EXPECT_EQ(s.link.state.interrogative_takeover->answer().text(), "");
    s.type("\x1b");
    EXPECT_FALSE(s.link.state.interrogative_takeover);
    EXPECT_EQ(s.link.state.prompt_input.text(), "draft");
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"kind":"cancel"})");
  }
}


// Plans, clarifications, plugin capabilities and goal proposals.
namespace document_keys {

std::string event(std::string_view kind, std::string_view extra) {
  return fmt::format(R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}","question":"Which one?",)"
                     R"("interrogative_type":"{}"{}}})",
                     testing::kP1, testing::kQ1, kind, extra);
}

const std::string kPlan = event(
    "plan_handoff",
    R"(,"plan_handoff":{"plan_path":"/p/plan.md","display_path":"plan.md","plan_text":"# Plan\n\n1. Do it",)"
    R"("target_facet":"code","title":"Plan","action_labels":{"implement_new_context":"New context",)"
    R"("implement_current_context":"Current context","cancel":"Not now","refuse":"Feedback:"}})");
const std::string kOptions = event(
    "clarification",
    R"(,"clarification_options":[{"key":"a","label":"Alpha"},{"key":"b","label":"Beta"},{"key":"c","label":"Gamma"}])");
const std::string kFreeText = event("clarification", "");
const std::string kCapability = event(
    "capability", R"(,"extension_context":{"extension_name":"fetcher","capabilities":["network","shell"],)"
                  R"("manifest_summary":"fetcher pulls pages","signature":{"status":"signed","identity":"Acme"}})");
const std::string kGoal =
    event("goal_proposal", R"(,"goal_proposal":{"proposed_summary":"Ship it","title":"",)"
                           R"("action_labels":{"accept":"Accept","reject":"Reject"}})");


std::unique_ptr<Session> shown(const std::string& event_json, bool context_clear_disabled = false) {
  auto s = std::make_unique<Session>(routes({{kRespond1, json_answer(200, "{}")}}));
  apply_prompt_accepted_at(s->link.state, "plan it", testing::prompt(testing::kP1), {}, s->link.clock.now,
                           s->link.clock.utc_now);
  s->link.state.context_clear_disabled = context_clear_disabled;
  daemon_event(*s, event_json);
  return s;
}


constexpr const char* kPaste = "\x1b[200~pasted\x1b[201~";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kRight = "\x1b[C";
constexpr const char* kCtrlUp = "\x1b[1;5A";

TEST(DocumentViewKeys, EachViewSendsItsAnswer) {
  struct Row {
    std::string name;
    const std::string& event;
    std::string keys;
    std::optional<std::string> body;  // none: nothing is sent
    bool context_clear_disabled = false;
  };
  const std::vector<Row> rows = {
      {"plan enter", kPlan, "\r", R"({"kind":"plan_handoff_answer","decision":"implement_new_context"})"},
      {"plan digit 2", kPlan, "2", R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})"},
      {"plan digit 3", kPlan, "3", R"({"kind":"plan_handoff_answer","decision":"cancel"})"},
      {"plan down", kPlan, std::string(kDown) + "\r",
       R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})"},
      {"plan right twice", kPlan, std::string(kRight) + kRight + kRight + "\r",
       R"({"kind":"plan_handoff_answer","decision":"cancel"})"},
      {"plan refusal", kPlan, "\tno thanks\r",
       R"({"kind":"plan_handoff_answer","decision":{"refuse":{"feedback":"no thanks"}}})"},
      {"plan blank refusal", kPlan, "\t   \r", R"({"kind":"plan_handoff_answer","decision":"implement_new_context"})"},
      {"plan digits type feedback", kPlan, "\t2\r",
       R"({"kind":"plan_handoff_answer","decision":{"refuse":{"feedback":"2"}}})"},
      {"plan refusal closed keeps text", kPlan, std::string("\tabc") + kCtrlUp + "\t\r",
       R"({"kind":"plan_handoff_answer","decision":{"refuse":{"feedback":"abc"}}})"},
      {"plan closed refusal sends the decision", kPlan, std::string("\tabc") + kCtrlUp + "\r",
       R"({"kind":"plan_handoff_answer","decision":"implement_new_context"})"},
      {"plan paste goes to the feedback", kPlan, std::string(kPaste) + "\t\r",
       R"({"kind":"plan_handoff_answer","decision":{"refuse":{"feedback":"pasted"}}})"},
      {"plan esc clears feedback first", kPlan, "\tabc\x1b", std::nullopt},
      {"plan ctrl-c clears feedback first", kPlan, "\tabc\x03", std::nullopt},
      {"plan esc cancels", kPlan, "\x1b", R"({"kind":"cancel"})"},
      {"two decisions: 3 does nothing", kPlan, "3", std::nullopt, true},
      {"two decisions: 2 cancels", kPlan, "2", R"({"kind":"plan_handoff_answer","decision":"cancel"})", true},
      {"two decisions: 1", kPlan, "1", R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})",
       true},
      {"options down twice", kOptions, std::string(kDown) + kDown + "\r",
       R"({"kind":"clarification_choice","choice":"c"})"},
      {"options past the end", kOptions, std::string(kDown) + kDown + kDown + kDown + "\r",
       R"({"kind":"clarification_choice","choice":"c"})"},
      {"options digit 2", kOptions, "2", R"({"kind":"clarification_choice","choice":"b"})"},
      {"options right", kOptions, std::string(kRight) + "\r", R"({"kind":"clarification_choice","choice":"b"})"},
      {"options digit 4", kOptions, "4", std::nullopt},
      {"options y types nothing", kOptions, "y\r", R"({"kind":"clarification_choice","choice":"a"})"},
      {"free text and paste", kFreeText, std::string("hi ") + kPaste + "\r",
       R"({"kind":"clarification_text","text":"hi pasted"})"},
      {"empty free text", kFreeText, "\r", R"({"kind":"clarification_text","text":""})"},
      {"capability yes", kCapability, "1y", R"({"kind":"capability_answer","granted":true})"},
      {"capability no", kCapability, "n", R"({"kind":"capability_answer","granted":false})"},
      {"goal no", kGoal, "\rn", R"({"kind":"goal_proposal_answer","accepted":false})"},
      {"goal yes", kGoal, "y", R"({"kind":"goal_proposal_answer","accepted":true})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto held = shown(row.event, row.context_clear_disabled);
    Session& s = *held;
    draw(s, 120, 30);
    s.type(row.keys);
    if (!row.body) {
      EXPECT_TRUE(s.link.state.interrogative_takeover);
      EXPECT_TRUE(s.server.requests().empty());
      continue;
    }
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, *row.body);
  }
}

// Esc first empties the feedback and closes its editor; the next Esc cancels.
TEST(DocumentViewKeys, EscClearsTheFeedbackThenCancels) {
  auto held = shown(kPlan);
  Session& s = *held;
  s.type("\tabc");
  ASSERT_TRUE(s.link.state.interrogative_takeover->plan_refusal_editing());
  s.type("\x1b");
  ASSERT_TRUE(s.link.state.interrogative_takeover);
  EXPECT_FALSE(s.link.state.interrogative_takeover->plan_refusal_editing());
  EXPECT_EQ(s.link.state.interrogative_takeover->answer().text(), "");
  s.type("\x1b");
  EXPECT_FALSE(s.link.state.interrogative_takeover);
  const auto requests = s.wait_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"kind":"cancel"})");
}

// Pastes reach only the editors that take free text; the rest are dropped.
TEST(DocumentViewKeys, PastesReachOnlyFreeTextEditors) {
  struct Row {
    const std::string& event;
    bool taken;
  };
  for (const Row& row : {Row{kPlan, true}, Row{kFreeText, true}, Row{kOptions, false}, Row{kCapability, false},
                         Row{kGoal, false}}) {
    auto held = shown(row.event);
    Session& s = *held;
    s.type(kPaste);
    EXPECT_EQ(s.link.state.interrogative_takeover->answer().text(), row.taken ? "pasted" : "") << row.event;
  }
}

}  // namespace document_keys

// A drag in a view's text selects it and the release copies it; Ctrl+Y copies it again and
// never answers (in the yes/no views Ctrl+Y is also Yes). A press elsewhere drops it.
namespace selection_keys {

struct Copies final : Clipboard {
  std::vector<std::string> texts;
  ClipboardWriteOutcome copy(std::string_view text, std::uint64_t) override {
    texts.emplace_back(text);
    return {ClipboardWriteOutcome::SentByEscape{text.size(), ClipboardTransport::plain, false}};
  }
};

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

// A frame as the screen draws it: the takeover's regions in the hit map.
std::vector<std::string> frame(Session& s, std::uint16_t width, std::uint16_t height, ::ow::tui::Buffer* out = nullptr) {
  AppState& st = s.link.state;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, width, height});
  ::ow::tui::Frame f(buffer.area(), buffer);
  const TakeoverDrawReport report = render_takeover(st, s.config.keyboard, f, buffer.area());
  st.viewport.hit_map.clear();
  for (const auto& region : report.regions) st.viewport.hit_map.push_region(region.rect, region.target);
  st.interrogative_takeover->apply_draw_report(report);
  std::vector<std::string> rows;
  for (std::uint16_t y = 0; y < height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < width; ++x) row += buffer.at(x, y).symbol.view();
    rows.push_back(std::move(row));
  }
  if (out) *out = std::move(buffer);
  return rows;
}

// Where `text` starts on screen (ASCII rows, so bytes are columns).
std::pair<int, int> find(const std::vector<std::string>& rows, std::string_view text) {
  for (std::size_t y = 0; y < rows.size(); ++y) {
    if (const auto at = rows[y].find(text); at != std::string::npos) return {static_cast<int>(at), static_cast<int>(y)};
  }
  ADD_FAILURE() << text << " is not on screen";
  return {0, 0};
}

const std::string kConfirmation = document_keys::event("confirmation", "");

TEST(PaneSelection, ADragInEachViewCopiesAndCtrlYCopiesWithoutAnswering) {
  struct Row {
    const char* name;
    const std::string& event;
    std::string_view shown;  // a text on screen whose first `length` characters are dragged over
    std::size_t length;
  };
  const Row rows[] = {
      {"plan", document_keys::kPlan, "Do it", 5},
      {"clarification with options", document_keys::kOptions, "Which one?", 5},
      {"free-text clarification", document_keys::kFreeText, "Which one?", 9},
      {"capability", document_keys::kCapability, "fetcher pulls pages", 13},
      {"goal", document_keys::kGoal, "Ship it", 4},
      {"confirmation", kConfirmation, "Which one?", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto held = document_keys::shown(row.event);
    Session& s = *held;
    Copies copies;
    s.clipboard = &copies;
    const auto [x, y] = find(frame(s, 120, 30), row.shown);
    const int end = x + static_cast<int>(row.length);
    s.type(sgr(0, x, y) + sgr(32, end - 1, y) + sgr(32, end, y) + sgr(0, end, y, 'm'));
    const std::string expected(row.shown.substr(0, row.length));
    EXPECT_EQ(copies.texts, std::vector<std::string>{expected}) << "the release copies the selection";

    // Drawn selected.
    ::ow::tui::Buffer buffer;
    frame(s, 120, 30, &buffer);
    const auto selected = s.link.state.theme.to_style(tui_theme::ThemeToken::prompt_selection);
    if (selected.bg) {
      EXPECT_EQ(buffer.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).bg, *selected.bg);
    }

    s.type("\x19");  // Ctrl+Y
    EXPECT_EQ(copies.texts, (std::vector<std::string>{expected, expected}));
    EXPECT_TRUE(s.link.state.interrogative_takeover) << "the question is still asked";
    EXPECT_TRUE(s.server.requests().empty());

    // A press elsewhere drops the selection: Ctrl+Y is the view's own key again.
    s.type(sgr(0, 0, 29) + sgr(0, 0, 29, 'm'));
    EXPECT_FALSE(s.link.state.interrogative_takeover->pane_selection());
  }
}

TEST(PaneSelection, ACopyJoinsWrappedRowsAndADragPastThePaneStopsAtItsEdge) {
  const std::string long_question = document_keys::event("confirmation", "").replace(
      document_keys::event("confirmation", "").find("Which one?"), 10,
      "alpha beta gamma delta epsilon zeta eta theta iota kappa\\nlambda mu");
  auto held = document_keys::shown(long_question);
  Session& s = *held;
  Copies copies;
  s.clipboard = &copies;
  const std::vector<std::string> rows = frame(s, 24, 12);
  const auto [x, y] = find(rows, "alpha");
  const auto last = find(rows, "lambda");
  ASSERT_GT(last.second, y + 1) << "the first line wraps";
  // From "alpha" to far below and right of the pane: everything to the pane's last row.
  s.type(sgr(0, x, y) + sgr(32, x + 3, y + 1) + sgr(32, 60, 40) + sgr(0, 60, 40, 'm'));
  ASSERT_EQ(copies.texts.size(), 1u);
  EXPECT_EQ(copies.texts[0], "alpha beta gamma delta epsilon zeta eta theta iota kappa\nlambda mu")
      << "the rows of a line join as they are, the lines with a line feed";

  // An option's continuation rows line up under its text: the copy leaves the indent out.
  auto options = document_keys::shown(document_keys::event(
      "clarification", R"(,"clarification_options":[{"key":"a","label":"one option label that wraps"}])"));
  Session& o = *options;
  o.clipboard = &copies;
  const std::vector<std::string> shown = frame(o, 24, 12);
  const auto marker = find(shown, "> 1. a - ");
  o.type(sgr(0, marker.first + 5, marker.second) + sgr(32, 60, 40) + sgr(0, 60, 40, 'm'));
  ASSERT_EQ(copies.texts.size(), 2u);
  EXPECT_EQ(copies.texts[1], "a - one option label that wraps");
}

}  // namespace selection_keys

}  // namespace
}  // namespace ow::cli::tui
