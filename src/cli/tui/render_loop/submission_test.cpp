// The prompt's road to the daemon: keys decoded from real bytes, decided and applied, then
// sent by the real transport and curl engine to a FakeServer on 127.0.0.1.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/testing/session_testing.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "rt/clock.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using testing::error_body;
using testing::json_answer;
using testing::Link;
using testing::routes;
using Session = testing::KeySession;

constexpr std::string_view kPrompt1 = "0190a5a4-0000-7000-8000-000000000001";

std::string accepted_body() {
  core::PromptAccepted accepted;
  accepted.prompt_id = core::PromptId::parse(kPrompt1).value();
  accepted.session_id = core::SessionId::parse("0k3a9z-amber").value();
  return rl::to_json(accepted);
}

std::string json_string(const std::string& body, std::string_view key) {
  return std::string(boost::json::parse(body).as_object().at(key).as_string());
}

TEST(Submission, EnterSendsOnePromptUntrimmed) {
  Session s(routes({{"POST /prompt", json_answer(202, accepted_body())}}));
  s.type("  hi there  \r");
  s.link.handle_next("PromptAccepted");
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/prompt");
  EXPECT_EQ(json_string(requests[0].body, "content"), "  hi there  ");
  EXPECT_TRUE(s.link.state.prompt_input.is_empty());
}

// On a slow link the turn can end before its POST /prompt is answered: a line typed meanwhile is
// the next one, kept whole when the answer comes (a /quit still quits), and a refusal gives the
// sent prompt back with that line behind Down.
TEST(Submission, ALineTypedBeforeTheAnswerIsTheNextLine) {
  struct Row {
    const char* name;
    bool accepted;
    std::string typed;
    std::string composer;   // after the daemon's answer
  };
  for (const Row& row : {Row{"accepted", true, "/quit", "/quit"}, Row{"refused", false, "more", "hello"}}) {
    SCOPED_TRACE(row.name);
    Session s(routes({{"POST /prompt", json_answer(202, accepted_body())}}));
    s.type("hello\r");
    std::optional<TuiExternalEvent> answered = s.link.next_event();
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->name(), "PromptAccepted");
    EXPECT_TRUE(s.link.state.prompt_input.is_empty()) << "the sent prompt left the composer";
    s.type(row.typed);
    EXPECT_EQ(s.link.state.prompt_input.text(), row.typed);
    if (row.accepted) {
      s.link.handle(std::move(*answered));
    } else {
      s.link.handle(TuiExternalEvent(TuiExternalEvent::PromptFailed{"connection reset"}));
    }
    EXPECT_EQ(s.link.state.prompt_input.text(), row.composer);
    EXPECT_FALSE(s.link.state.sent_prompt_draft);
    if (!row.accepted) {
      s.type("\x1b[B");
      EXPECT_EQ(s.link.state.prompt_input.text(), "more") << "the later line is restored";
    }
  }
}

// The stream of a turn can overtake the answer of its POST /prompt: the text it streamed and a
// question it asked come first. The acceptance keeps the streamed text, and the editor the
// question parked (still holding the sent prompt) does not come back as a draft.
TEST(Submission, AnAcceptanceThatComesAfterTheTurnsFirstEvents) {
  Session s(routes({{"POST /prompt", json_answer(202, accepted_body())}}));
  s.type("touch it\r");
  std::optional<TuiExternalEvent> accepted = s.link.next_event();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->name(), "PromptAccepted");
  s.link.handle(testing::daemon_event(R"({"type":"content_block_start","prompt_id":"$P","block_index":0,"block_type":{"type":"text"}})"));
  s.link.handle(testing::daemon_event(
      R"({"type":"content_block_delta","prompt_id":"$P","block_index":0,"delta":{"type":"text","text":"Working"}})"));
  s.link.handle(testing::daemon_event(
      R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Go on?","interrogative_type":"confirmation"})"));
  ASSERT_TRUE(s.link.state.interrogative_takeover);
  ASSERT_TRUE(s.link.state.current_turn);
  const std::uint64_t streamed = s.link.state.current_turn->text_length;
  ASSERT_GT(streamed, 0u);
  s.link.handle(std::move(*accepted));
  ASSERT_TRUE(s.link.state.current_turn);
  EXPECT_EQ(s.link.state.current_turn->text_length, streamed) << "the acceptance dropped the streamed text";
  s.link.handle(testing::daemon_event(R"({"type":"interrogative_withdrawn","interrogative_id":"$Q","reason":"permission_monitor_changed"})"));
  EXPECT_FALSE(s.link.state.interrogative_takeover);
  EXPECT_EQ(s.link.state.prompt_input.text(), "") << "the sent prompt came back as a draft";
}

// The question is answered before the acceptance comes: the sent prompt does not come back into
// the composer, what is typed next is kept by the acceptance, and a refusal gives the prompt back
// with that later draft behind Down.
TEST(Submission, AQuestionAnsweredBeforeTheAcceptanceKeepsTheSentPromptAway) {
  struct Row {
    const char* name;
    bool accepted;
    std::string composer;  // after the daemon's answer
  };
  for (const Row& row : {Row{"accepted", true, "1"}, Row{"refused", false, "touch it"}}) {
    SCOPED_TRACE(row.name);
    const std::string id(testing::kQ1);
    Session s(routes({{"POST /prompt", json_answer(202, accepted_body())},
                      {"POST /interrogative/" + id + "/respond", json_answer(200, "{}")}}));
    s.type("touch it\r");
    std::optional<TuiExternalEvent> accepted = s.link.next_event();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->name(), "PromptAccepted");
    s.link.handle(testing::daemon_event(
        R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Go on?","interrogative_type":"confirmation"})"));
    ASSERT_TRUE(s.link.state.interrogative_takeover);
    s.type("\x1b");
    ASSERT_FALSE(s.link.state.interrogative_takeover);
    EXPECT_EQ(s.link.state.prompt_input.text(), "") << "the sent prompt came back as a draft";
    s.type("1");
    EXPECT_EQ(s.link.state.prompt_input.text(), "1");
    if (row.accepted) {
      s.link.handle(std::move(*accepted));
    } else {
      s.link.handle(TuiExternalEvent(TuiExternalEvent::PromptFailed{"connection reset"}));
      ASSERT_TRUE(s.link.state.status_flash);
      EXPECT_EQ(s.link.state.status_flash->text,
                "Prompt not sent: connection reset; current draft saved, press Down to restore it");
    }
    EXPECT_EQ(s.link.state.prompt_input.text(), row.composer);
    EXPECT_FALSE(s.link.state.sent_prompt_draft);
    if (!row.accepted) {
      s.type("\x1b[B");
      EXPECT_EQ(s.link.state.prompt_input.text(), "1") << "the later draft is restored";
    }
  }
}

TEST(Submission, BlankPromptSendsNothingAndKeepsIt) {
  Session s(routes({}));
  s.type("   \r");
  EXPECT_EQ(s.link.state.prompt_input.text(), "   ");
  EXPECT_FALSE(s.link.state.prompt_busy);
  EXPECT_TRUE(s.link.channel_empty());
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(Submission, BlankPromptWithAnImageIsSent) {
  Session s(routes({{"POST /prompt", json_answer(202, accepted_body())}}));
  s.link.state.pasted_images.push_back(core::PromptImagePart{"image/png", rl::Bytes{}});
  s.type("  \r");
  s.link.handle_next("PromptAccepted");
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json_string(requests[0].body, "content"), "  ");
}

TEST(Submission, RemovingPastedImages) {
  for (std::size_t n : {0u, 1u, 3u}) {
    Session s(routes({}));
    for (std::size_t i = 0; i < n; ++i) s.link.state.pasted_images.push_back(core::PromptImagePart{"image/png", {}});
    s.type("\x1b[120;7u");  // Ctrl+Alt+X
    EXPECT_TRUE(s.link.state.pasted_images.empty());
    if (n == 0) {
      EXPECT_FALSE(s.link.state.status_flash) << "nothing pending: nothing happens";
    } else {
      ASSERT_TRUE(s.link.state.status_flash);
      EXPECT_EQ(s.link.state.status_flash->text, n == 1 ? "Removed 1 pasted image" : "Removed 3 pasted images");
    }
  }
}

TEST(Submission, FiveMebibytePasteIsSentExactly) {
  Session s(routes({{"POST /prompt", json_answer(202, accepted_body())}}));
  std::string pasted;
  pasted.reserve(5 * 1024 * 1024);
  for (std::size_t i = 0; pasted.size() < 5 * 1024 * 1024; ++i) pasted += static_cast<char>('a' + i % 26);
  pasted.resize(5 * 1024 * 1024);
  s.type("see: ");
  s.type("\x1b[200~" + pasted + "\x1b[201~");
  EXPECT_NE(s.link.state.prompt_input.text().size(), pasted.size() + 5) << "the paste is a placeholder";
  s.type("\r");
  s.link.handle_next("PromptAccepted");
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string content = json_string(requests[0].body, "content");
  EXPECT_EQ(content.size(), 5u + 5'242'880u);
  EXPECT_TRUE(content == "see: " + pasted);
}

// "!" in an empty prompt enters shell mode, a second "!" the shared mode. While the command runs
// the session counts as busy; its answer brings the command's entry, a refusal a note.
TEST(Submission, ShellCommandsShowTheirEntryOrWhyTheyDidNotRun) {
  struct Row {
    std::string name;
    bool shared;
    std::string command;
    httpc::testing::Script answer;
    std::optional<entry::LocalCommand> entry;   // else the note
    std::string note;
  };
  auto response = [](std::string command, std::string out, bool shared) {
    return rl::to_json(core::LocalShellResponse{std::move(command), std::move(out), "", 0, shared});
  };
  const std::vector<Row> rows = {
      {"local", false, "echo hi", json_answer(200, response("echo hi", "hi\n", false)),
       entry::LocalCommand{"echo hi", "hi\n", "", 0, false}, ""},
      {"shared", true, "echo shared", json_answer(200, response("echo shared", "shared\n", true)),
       entry::LocalCommand{"echo shared", "shared\n", "", 0, true}, ""},
      {"refused", true, "sleep 1 &",
       json_answer(422, error_body("backgrounding_ampersand", "Shell backgrounding with '&' is not supported.")),
       std::nullopt,
       "Local command failed: unprocessable entity: [backgrounding_ampersand] Shell backgrounding with '&' is not "
       "supported."},
      {"a turn holds the slot", true, "true",
       json_answer(409, error_body("turn_in_flight", "a turn is already in flight for this session")), std::nullopt,
       "Local command failed: a turn is already in flight for this session"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s(routes({{"POST /local-shell", row.answer}}));
    s.link.state.active_facet = "execute";
    s.link.state.active_model = "tiny";
    s.type(row.shared ? "!!" : "!");
    EXPECT_EQ(s.link.state.command_mode, row.shared ? CommandMode::Shared : CommandMode::Local);
    s.type(row.command + "\r");
    EXPECT_EQ(s.link.state.local_shell_pending, !row.shared);
    EXPECT_EQ(s.link.state.local_shell_pending_alt, row.shared);
    EXPECT_EQ(s.link.state.command_mode, CommandMode::Off);
    EXPECT_TRUE(s.link.state.prompt_input.is_empty());
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/local-shell");
    const auto body = boost::json::parse(requests[0].body).as_object();
    EXPECT_EQ(body.at("command").as_string(), row.command);
    EXPECT_EQ(body.at("shared_with_agent").as_bool(), row.shared);
    ASSERT_FALSE(s.link.state.prompt_history.entries().empty());
    const auto& recalled = s.link.state.prompt_history.entries().back();
    EXPECT_EQ(recalled.kind, PromptHistoryKind::command);
    EXPECT_EQ(recalled.text, row.command);
    EXPECT_EQ(recalled.command_shared, row.shared);

    // The answer and the history write arrive in either order.
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
      std::optional<TuiExternalEvent> event = s.link.next_event();
      ASSERT_TRUE(event);
      names.emplace_back(event->name());
      s.link.handle(std::move(*event));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LocalShellCompleted", "PromptHistoryWritten"}));
    EXPECT_FALSE(s.link.state.local_shell_pending || s.link.state.local_shell_pending_alt);
    ASSERT_FALSE(s.link.state.cards.empty());
    const ConversationEntry& card = s.link.state.cards.back();
    if (row.entry) {
      const auto* command = card.get_if<entry::LocalCommand>();
      ASSERT_TRUE(command);
      EXPECT_EQ(*command, *row.entry);
      EXPECT_EQ(s.link.state.cards.metas().back(), (CardMeta{"execute", "tiny"}));
    } else {
      const auto* note = card.get_if<entry::SystemEvent>();
      ASSERT_TRUE(note);
      EXPECT_EQ(note->event_type, NoteKind::failure);
      EXPECT_EQ(note->text, row.note);
    }
  }
}

TEST(Submission, EmptyShellCommandFlashes) {
  Session s(routes({}));
  s.type("!  \r");
  ASSERT_TRUE(s.link.state.status_flash);
  EXPECT_EQ(s.link.state.status_flash->text, "Command is empty");
  EXPECT_EQ(s.link.state.status_flash->expires_at, s.clock.now() + std::chrono::seconds(2));
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(Submission, UpDuringATurnWithQueuedInputDequeues) {
  core::PendingTurnInputSnapshot snapshot;
  Session s(routes({{"DELETE /turn/input/newest", json_answer(200, rl::to_json(snapshot))}}));
  s.link.state.current_prompt_id = core::PromptId::parse(kPrompt1).value();
  s.link.state.queued_turn_inputs.push_back(core::PendingTurnInputItem{
      core::PendingTurnInputId::parse("0190a5a4-0000-7000-8000-0000000000c1").value(),
      core::PromptId::parse(kPrompt1).value(), "queued text", {}});
  s.type("\x1b[A");
  const auto requests = s.wait_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/turn/input/newest");
  s.link.handle_next("TurnInputDequeued");
}

TEST(Submission, UpAndDownRecallHistory) {
  Session s(routes({}));
  s.link.state.input_history_mode = 0;  // separated: each kind recalls its own entries
  s.link.state.prompt_history = PromptHistory::from_entries(
      {{"first", 1, false, PromptHistoryKind::prompt}, {"ls -l", 2, true, PromptHistoryKind::command},
       {"second", 3, false, PromptHistoryKind::prompt}},
      100);
  s.type("draft");
  s.type("\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "second");
  s.type("\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "first") << "a prompt recalls prompts only";
  s.type("\x1b[B");
  EXPECT_EQ(s.link.state.prompt_input.text(), "second");
  s.type("\x1b[B");
  EXPECT_EQ(s.link.state.prompt_input.text(), "draft");
  // A multi-line prompt: Up first moves inside the text.
  s.type("\x1b[13;2unext");
  s.type("\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "draft\nnext");
  s.type("\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "second");

  // In shell mode the shell entries come back, with the mode they were run in.
  s.link.state.prompt_input.clear();
  s.link.state.prompt_history.reset_navigation();
  s.type("!\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "ls -l");
  EXPECT_EQ(s.link.state.command_mode, CommandMode::Shared);
}

// The unified history (the default) recalls every kind in submission order, so a slash line
// comes back into an empty prompt.
TEST(Submission, TheUnifiedHistoryRecallsEveryKind) {
  Session s(routes({}));
  s.link.state.prompt_history = PromptHistory::from_entries(
      {{"first", 1, false, PromptHistoryKind::prompt}, {"/model nope", 2, false, PromptHistoryKind::slash},
       {"ls -l", 3, true, PromptHistoryKind::command}},
      100);
  s.type("\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "ls -l");
  EXPECT_EQ(s.link.state.command_mode, CommandMode::Shared);
  s.type("\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "/model nope");
  EXPECT_EQ(s.link.state.command_mode, CommandMode::Off);
  s.type("\x1b[A");
  EXPECT_EQ(s.link.state.prompt_input.text(), "first");
}

TEST(Submission, InputWhileApprovedPlanStartsIsHeldBack) {
  Session s(routes({}));
  s.link.state.current_prompt_id = core::PromptId::parse(kPrompt1).value();
  s.link.state.prompt_busy = true;
  s.link.state.plan_handoff_confirm_deadline = s.clock.now() - std::chrono::seconds(1);
  s.type("\x1b");  // the continuation time has passed: the first Esc arms the cancel
  ASSERT_TRUE(s.link.state.status_flash);
  EXPECT_EQ(s.link.state.status_flash->text, "Approved plan execution is starting; press Esc again to cancel it.");
  s.clock.advance(std::chrono::seconds(1));
  s.type("more\r");
  EXPECT_EQ(s.link.state.status_flash->text,
            "Approved plan execution is starting; wait for first output, or press Esc again to cancel.");
  EXPECT_EQ(s.link.state.status_flash->expires_at, s.clock.now() + std::chrono::seconds(3));
  EXPECT_EQ(s.link.state.prompt_input.text(), "more");
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(Submission, EscAnswersAQuestionWithCancel) {
  const std::string id(testing::kQ1);
  Session s(routes({{"POST /interrogative/" + id + "/respond", json_answer(200, "{}")}}));
  s.link.state.prompt_input.replace_with("my draft");
  s.link.state.show_or_queue_interrogative(
      PendingInterrogative{testing::question(testing::kQ1), core::InterrogativeType::clarification, "Which?"});
  ASSERT_TRUE(s.link.state.interrogative_takeover);
  s.type("y1");  // typed into the clarification's own answer, not the lent prompt
  ASSERT_TRUE(s.link.state.interrogative_takeover);
  EXPECT_EQ(s.link.state.interrogative_takeover->answer().text(), "y1");
  s.type("\x1b");
  EXPECT_FALSE(s.link.state.interrogative_takeover);
  EXPECT_EQ(s.link.state.prompt_input.text(), "my draft") << "the lent prompt comes back";
  const auto requests = s.wait_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/interrogative/" + id + "/respond");
  EXPECT_NE(requests[0].body.find("cancel"), std::string::npos) << requests[0].body;
}


// Slash lines typed as keys: the real parser decides, the handlers act, and the answers come back.
TEST(Submission, SlashLinesTypedAsKeys) {
  struct Row {
    std::string typed;
    std::string flash;   // after the submit
    std::string prompt;  // after the submit
    bool reaches_agent = false;
    FloatingWindow window = FloatingWindow::None;  // open after the submit
  };
  const std::vector<Row> rows{
      {"/frobnicate now\r", "", "", true},
      {"/goal set\r", "/goal set requires text: /goal set <description>", "/goal set"},
      {"/goal Set x\r",
       "Unknown /goal subcommand: \"Set\". Valid: set <text>, pause, resume, clear (or no argument for status).",
       "/goal Set x"},
      {"/exit now\r", "/quit takes no arguments", "/exit now"},
      {"/model-option a b c\r",
       "Invalid /model-option form. Use /model-option status, or /model-option <key> <value|unset>",
       "/model-option a b c"},
      {"/help\r", "", "", false, FloatingWindow::HelpOverlay},
      {"/license\r", "", "", false, FloatingWindow::LicenseViewer},
      {"/model\r", "", "/model "},
      {"/model\x1b[13;2usecond\r", "", "", true},
  };
  for (const Row& row : rows) {
    Session s(routes({{"POST /prompt", json_answer(202, accepted_body())}}));
    s.type(row.typed);
    if (row.reaches_agent) {
      s.link.handle_next("PromptAccepted");
      ASSERT_EQ(s.server.requests().size(), 1u) << row.typed;
      EXPECT_EQ(s.server.requests()[0].target, "/prompt") << row.typed;
      continue;
    }
    EXPECT_EQ(s.link.state.status_flash ? s.link.state.status_flash->text : "", row.flash) << row.typed;
    EXPECT_EQ(s.link.state.prompt_input.text(), row.prompt) << row.typed;
    EXPECT_EQ(s.link.state.floating_window, row.window) << row.typed;
    EXPECT_TRUE(s.server.requests().empty()) << row.typed;
  }
}

TEST(Submission, AFailedModelSwitchPutsTheLineBack) {
  Session s(routes({{"POST /model", json_answer(501, error_body("not_implemented", "not built"))}}));
  s.type("/MODELS nope\r");
  ASSERT_TRUE(s.link.state.status_flash);
  EXPECT_EQ(s.link.state.status_flash->text, "Switching model to nope");
  EXPECT_EQ(s.link.state.prompt_input.text(), "");
  for (int i = 0; i < 4 && s.link.state.prompt_input.text().empty(); ++i) {
    auto event = s.link.next_event();
    ASSERT_TRUE(event);
    s.link.handle(std::move(*event));
  }
  EXPECT_EQ(s.link.state.prompt_input.text(), "/MODELS nope");
  EXPECT_EQ(s.link.state.status_flash->text.rfind("Model switch failed: ", 0), 0u) << s.link.state.status_flash->text;
  ASSERT_EQ(s.link.state.prompt_history.entries().size(), 1u);
  EXPECT_EQ(s.link.state.prompt_history.entries()[0].kind, PromptHistoryKind::slash);
}

TEST(Submission, QuitDuringATurnIsRefused) {
  Session s(routes({}));
  s.link.state.current_prompt_id = core::PromptId::parse(kPrompt1).value();
  s.link.state.prompt_busy = true;
  s.type("/quit");
  {
    // From the open list whose selection the token already completes, Enter quits.
    ::ow::tui::InputDecoder decoder;
    decoder.feed("\r", false);
    EXPECT_TRUE(handle_event(s.link.state, s.config, *decoder.next(), s.clock.now()).is<TerminalAction::Quit>());
  }
  s.type("\x1b");  // the list closed, Enter submits the line
  s.type("\r");
  ASSERT_TRUE(s.link.state.status_flash);
  EXPECT_EQ(s.link.state.status_flash->text, "That command is unavailable while a turn or shell command is running");
  EXPECT_EQ(s.link.state.prompt_input.text(), "/quit");
  EXPECT_FALSE(s.link.state.pending_exit);
  EXPECT_TRUE(s.link.state.prompt_history.entries().empty());
}

TEST(Submission, FeedbackIsAnOrdinaryPromptWhileDisabled) {
  ::setenv("OSTRAWIND_DISABLE_FEEDBACK", "1", 1);
  Session s(routes({{"POST /prompt", json_answer(202, accepted_body())}}));
  s.type("/feedback\r");
  s.link.handle_next("PromptAccepted");
  ::unsetenv("OSTRAWIND_DISABLE_FEEDBACK");
  ASSERT_EQ(s.server.requests().size(), 1u);
  EXPECT_EQ(json_string(s.server.requests()[0].body, "content"), "/feedback");
}

}  // namespace
}  // namespace ow::cli::tui
