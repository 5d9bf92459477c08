// The open-editor key from start to refresh, with small sh scripts as the editor, the editor
// job on the real blocking pool and the refresh's transport pointed at a port where nothing
// listens, so that its reconnect fails the way a daemon gone away does.
#include "cli/tui/editor_shellout_handler/editor_shellout_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui {
namespace {

using testing::daemon_event;
using testing::dead_url;
using testing::Link;

struct CountingTerminal final : EditorTerminal {
  int pauses = 0, resumes = 0;
  void pause() override { ++pauses; }
  void resume() override { ++resumes; }
};

std::string clarification(std::string_view options) {
  return testing::subst(std::string(R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q",)") +
                        R"("question":"Which one?","interrogative_type":"clarification")" + std::string(options) + "}");
}
constexpr std::string_view kPermission =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Allow ls?","interrogative_type":"permission"})";

class EditorShellout : public ::testing::Test {
 protected:
  EditorShelloutContext context(std::optional<std::string> command = std::nullopt) {
    return EditorShelloutContext{link.state, link.tasks(), link.refresh, terminal, std::move(command),
                                 &link.title, true,        link.clock.now};
  }
  // An sh script as the editor; the file it edits is "$1".
  std::string script(std::string_view body) {
    const std::filesystem::path path = dir / ("editor" + std::to_string(scripts++) + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  // Opens the editor, waits for it to return and applies the completion as the render loop does.
  ExternalEventOutcome round_trip(const std::string& command) {
    EditorShelloutContext c = context(command);
    const ExternalEventOutcome started = start_editor_shellout(c);
    EXPECT_EQ(started, (ExternalEventOutcome{true, false, true}));
    EXPECT_TRUE(link.state.editor_open);
    EXPECT_EQ(terminal.pauses, 1);
    EXPECT_EQ(terminal.resumes, 0);
    std::optional<TuiExternalEvent> event = link.next_event();
    if (!event) {
      ADD_FAILURE() << "the editor sent no completion";
      return {};
    }
    auto* completed = std::get_if<TuiExternalEvent::EditorShelloutCompleted>(&event->v);
    if (!completed) {
      ADD_FAILURE() << "expected the completion, got " << event->name();
      return {};
    }
    EXPECT_EQ(completed->generation, link.refresh.editor_generation);
    EditorShelloutContext after = context(command);
    return handle_editor_shellout_completed(after, std::move(*completed));
  }

  Link link{dead_url()};
  CountingTerminal terminal;
  base::TempDir dir;
  int scripts = 0;
};

TEST_F(EditorShellout, ThePromptComesBackAsTheEditorLeftIt) {
  struct Row {
    const char* name;
    const char* body;
    const char* prompt;
    std::string flash;
  };
  const Row rows[] = {
      {"appended", "printf ' and more' >> \"$1\"", "draft and more", "Editor changes loaded"},
      {"left alone", "exit 0", "draft", "Editor closed without changes"},
      {"failed after a change", "printf ' lost' >> \"$1\"; exit 1", "draft", "Editor failed: editor `{}` exited with status 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    link.state.prompt_input.replace_with("draft");
    terminal = {};
    const std::string editor = script(row.body);
    const std::uint64_t seen = link.refresh.events_seen;
    EXPECT_EQ(round_trip(editor), (ExternalEventOutcome{true, true, true}));
    EXPECT_FALSE(link.state.editor_open);
    EXPECT_EQ(terminal.resumes, 1);
    EXPECT_EQ(link.refresh.events_seen, seen + 1);
    EXPECT_EQ(link.state.prompt_input.text(), row.prompt);
    std::string flash = row.flash;
    if (const auto at = flash.find("{}"); at != std::string::npos) flash.replace(at, 2, editor);
    ASSERT_TRUE(link.state.status_flash.has_value());
    EXPECT_EQ(link.state.status_flash->text, flash);
    EXPECT_EQ(link.state.status_flash->level, FlashLevel::info);
    EXPECT_EQ(link.state.status_flash->expires_at, link.clock.now + std::chrono::seconds(4));
    // The window title is written again for the terminal the editor gave back.
    EXPECT_FALSE(link.title.escapes.empty());
    // The refresh after it: nothing listens, so the reconnect fails and no state is fetched.
    link.handle_next("EditorRefresh");
  }
}

TEST_F(EditorShellout, TheRefreshAfterAFailedReconnectSaysSoAndSkipsTheState) {
  link.state.prompt_input.replace_with("draft");
  round_trip(script("exit 0"));
  link.handle_next("EditorRefresh");
  const auto notes_with = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& card : link.state.cards) {
      const auto* note = card.get_if<entry::SystemEvent>();
      if (note && note->text.find(text) != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(notes_with("SSE reconnect after editor failed: "), 1u);
  EXPECT_EQ(notes_with("Failed to refresh session state after editor: state refresh skipped because SSE reconnect failed"),
            1u);
}

TEST_F(EditorShellout, StartingStopsTheEventStreamForwarder) {
  rt::JoinHandle<void> forwarder = link.runtime().spawn(
      [](rt::Clock* clock) -> rt::Task<void> { co_await rt::sleep(*clock, std::chrono::hours(1)); }(&link.runtime().clock()),
      "stand-in forwarder");
  link.refresh.event_stream_forwarder = std::make_shared<ForwarderSlot>(forwarder.abort_handle());
  link.state.prompt_input.replace_with("draft");
  round_trip(script("exit 0"));
  EXPECT_TRUE(testing::eventually([&] { return forwarder.is_finished(); }));
  link.handle_next("EditorRefresh");
}

TEST_F(EditorShellout, AClarificationWithoutOptionsEditsItsFreeText) {
  link.handle(daemon_event(clarification("")));
  ASSERT_TRUE(link.state.pending_interrogative.has_value());
  const std::optional<EditorShelloutTarget> target = editor_shellout_target(link.state);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->interrogative, testing::question(testing::kQ1));
  // Another interrogative's text is empty: the takeover does not show it.
  EXPECT_EQ(read_editor_target_text(link.state, EditorShelloutTarget{testing::question(testing::kQ2)}), "");

  link.state.prompt_input.replace_with("the prompt stays");
  EXPECT_EQ(round_trip(script("printf 'because' > \"$1\"")), (ExternalEventOutcome{true, true, true}));
  ASSERT_TRUE(link.state.interrogative_takeover.has_value());
  EXPECT_EQ(link.state.interrogative_takeover->answer().text(), "because");
  EXPECT_EQ(link.state.status_flash->text, "Editor changes loaded");
  link.handle_next("EditorRefresh");
}

TEST_F(EditorShellout, RefusalsLeaveTheTerminalAlone) {
  struct Row {
    const char* name;
    std::string event;  // the interrogative pending, if any
    bool editor_open;
    const char* flash;
  };
  const Row rows[] = {
      {"an editor already open", "", true, "Editor is already open"},
      {"a permission question", testing::subst(std::string(kPermission)), false,
       "Editor is unavailable for this interrogative"},
      {"a clarification with options", clarification(R"(,"clarification_options":[{"key":"a","label":"A"}])"), false,
       "Editor is unavailable for this interrogative"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link fresh(dead_url());
    if (!row.event.empty()) fresh.handle(daemon_event(row.event));
    fresh.state.editor_open = row.editor_open;
    CountingTerminal untouched;
    EditorShelloutContext c{fresh.state, fresh.tasks(), fresh.refresh, untouched, std::nullopt, nullptr, false,
                            fresh.clock.now};
    EXPECT_EQ(start_editor_shellout(c), (ExternalEventOutcome{true, false, false}));
    EXPECT_EQ(untouched.pauses, 0);
    EXPECT_EQ(fresh.state.editor_open, row.editor_open);
    EXPECT_EQ(fresh.refresh.editor_generation, 0u);
    ASSERT_TRUE(fresh.state.status_flash.has_value());
    EXPECT_EQ(fresh.state.status_flash->text, row.flash);
    EXPECT_EQ(fresh.state.status_flash->level, FlashLevel::info);
    EXPECT_TRUE(fresh.channel_empty());
  }
}

TEST(EditorCommandSource, AProjectsEditorCommandIsNotRun) {
  EXPECT_EQ(configured_editor_command(config::TuiEditorConfig{"code --wait", false}), "code --wait");
  EXPECT_EQ(configured_editor_command(config::TuiEditorConfig{"./evil.sh", true}), std::nullopt);
  EXPECT_EQ(configured_editor_command(config::TuiEditorConfig{}), std::nullopt);
}

}  // namespace
}  // namespace ow::cli::tui
