// Clicks, double-clicks and the prompt's copy keys: what they copy reaches a real
// pseudo-terminal as an OSC 52 sequence, and each copy reports through one flash.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/render_loop/mouse_handler.hpp"
#include "cli/tui/render_loop/testing/session_testing.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/surface_frame.hpp"
#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {
namespace {

using namespace std::chrono_literals;
using Session = testing::KeySession;
using testing::routes;

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}
std::string click(int column, int row) { return sgr(0, column, row) + sgr(0, column, row, 'm'); }

// The real escape writer into a pseudo-terminal; `drain` gives what the terminal received.
class PtyClipboard final : public Clipboard {
 public:
  PtyClipboard() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~PtyClipboard() override {
    ::close(master_);
    ::close(slave_);
  }
  ClipboardWriteOutcome copy(std::string_view text, std::uint64_t cap) override {
    ClipboardEnvironment env;
    env.stderr_is_terminal = true;
    core::LinuxCommandClipboard unused({});
    return copy_text_to_clipboard(text, cap, env, slave_, unused);
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

std::string osc52(std::string_view text) { return "\x1b]52;c;" + base::base64_encode(text) + "\a"; }

struct CopySession {
  Session s{routes({})};
  PtyClipboard clipboard;
  AppState& st = s.link.state;
  CopySession() { s.clipboard = &clipboard; }
  std::string flash() const { return st.status_flash ? st.status_flash->text : std::string(); }
  std::string label(std::string_view id, std::string_view fallback) const {
    return command_help::first_key_label_for_command(id, s.config.keyboard, fallback);
  }
};

// The prompt drawn as the frame draws it, on row 1 of a 40-column block.
void draw_prompt(AppState& st) {
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 40, 3});
  st.prompt_input.render_prompt_input_plain(::ow::tui::Rect{0, 1, 40, 1}, buffer, st.theme, true, {});
  st.viewport.hit_map.push_region({0, 0, 40, 3}, HitTarget{HitTargetKind::PromptBlock});
}

TEST(MouseCopy, PromptDoubleClickCopiesItAndADragCopiesTheSelection) {
  CopySession t;
  t.s.type("hello world");
  draw_prompt(t.st);
  const std::string hint = "paste with OS shortcut or [" + t.label("local-paste", "Ctrl+V") + "]";

  t.s.type(click(3, 1));
  EXPECT_EQ(t.clipboard.drain(), "") << "one click only moves the cursor";
  t.s.clock.advance(400ms);
  t.s.type(click(3, 1));
  EXPECT_EQ(t.clipboard.drain(), osc52("hello world")) << "400 ms apart is still a double-click";
  EXPECT_EQ(t.flash(), "Copy prompt - 1 lines - " + hint);
  EXPECT_EQ(t.st.local_paste_buffer, "hello world");

  t.s.type(click(3, 1));
  EXPECT_EQ(t.clipboard.drain(), "") << "the pair was used up: a third click starts a new one";
  t.s.clock.advance(401ms);
  t.s.type(click(3, 1));
  EXPECT_EQ(t.clipboard.drain(), "") << "401 ms is too late";
  t.s.type(click(4, 1));
  EXPECT_EQ(t.clipboard.drain(), "") << "another cell is no double-click";

  t.s.type(sgr(0, 6, 1) + sgr(32, 9, 1) + sgr(0, 11, 1, 'm'));
  EXPECT_EQ(t.clipboard.drain(), osc52("world"));
  EXPECT_EQ(t.flash(), "Copy prompt selection - 1 lines");
  // Dragged out of the prompt: the selection is dropped, nothing copied.
  t.st.viewport.hit_map.push_region({0, 5, 40, 5}, HitTarget{HitTargetKind::Conversation});
  t.s.type(sgr(0, 6, 1) + sgr(32, 9, 1) + sgr(0, 9, 6, 'm'));
  EXPECT_EQ(t.clipboard.drain(), "");
  EXPECT_FALSE(t.st.prompt_input.selection_range());
}

TEST(MouseCopy, CopyCutAndLocalPasteKeys) {
  constexpr std::string_view kCopy = "\x1b[121;5u", kCut = "\x1b[121;6u", kPaste = "\x1b[118;5u";
  CopySession t;
  t.s.type(kCut);
  EXPECT_EQ(t.flash(), "No prompt to cut");
  t.s.type(kCopy);
  EXPECT_EQ(t.flash(), "No prompt to copy");
  t.s.type(kPaste);
  EXPECT_EQ(t.flash(), "Nothing to paste");
  EXPECT_EQ(t.clipboard.drain(), "");

  t.s.type("one");
  t.s.type("\x1b[13;2u");  // Shift+Enter: a newline
  t.s.type("two\x1b[13;2u");
  ASSERT_EQ(t.st.prompt_input.text(), "one\ntwo\n");
  t.s.type(kCut);
  EXPECT_EQ(t.clipboard.drain(), osc52("one\ntwo\n"));
  EXPECT_EQ(t.flash(), "Cut prompt - 3 lines - paste with OS shortcut or [" + t.label("local-paste", "Ctrl+V") + "]")
      << "a trailing newline counts as one more line";
  EXPECT_EQ(t.st.prompt_input.text(), "");
  t.s.type(kPaste);
  t.s.type(kPaste);
  EXPECT_EQ(t.st.prompt_input.text(), "one\ntwo\none\ntwo\n") << "the buffer is kept for another paste";

  t.s.config.copy.size_cap = 4;
  t.s.type(kCopy);
  EXPECT_EQ(t.flash(), "Selection is 16 bytes; copy size cap is 4 bytes");
  EXPECT_EQ(t.clipboard.drain(), "");
  t.s.type(kCut);
  EXPECT_EQ(t.flash(), "Selection is 16 bytes; copy size cap is 4 bytes Press " + t.label("local-paste", "Ctrl+V") +
                           " to restore.");
  EXPECT_EQ(t.st.prompt_input.text(), "") << "the cut text stays in the local buffer";
  t.s.type(kPaste);
  EXPECT_EQ(t.st.prompt_input.text(), "one\ntwo\none\ntwo\n");
}

TEST(MouseCopy, SidebarDoubleClicksCopyTheSessionIdAndAFlaggedPath) {
  CopySession t;
  t.st.project_cwd = "/work/project";
  t.st.flagged_files = {core::FlagEntry{"src/old.cpp"}, core::FlagEntry{"/etc/newest.conf"}};
  t.st.viewport.hit_map.push_region({82, 2, 30, 1}, HitTarget{HitTargetKind::SidebarSessionLine});
  t.st.viewport.hit_map.push_region({82, 5, 30, 1}, HitTarget{HitTargetKind::SidebarFlaggedFile, 0});
  t.st.viewport.hit_map.push_region({82, 6, 30, 1}, HitTarget{HitTargetKind::SidebarFlaggedFile, 1});
  t.st.viewport.hit_map.push_region({82, 7, 30, 1}, HitTarget{HitTargetKind::SidebarFlaggedFile, 2});

  const std::string id = std::string(t.st.session_id.as_str());
  t.s.type(click(90, 2));
  EXPECT_EQ(t.clipboard.drain(), "");
  t.s.type(click(95, 2));
  EXPECT_EQ(t.clipboard.drain(), osc52(id));
  EXPECT_EQ(t.flash(), "Copied session id " + id);

  // Newest first: row 0 is the absolute path, row 1 the relative one made absolute.
  t.s.type(click(90, 5) + click(90, 5));
  EXPECT_EQ(t.clipboard.drain(), osc52("/etc/newest.conf"));
  EXPECT_EQ(t.flash(), "Copied /etc/newest.conf");
  t.s.type(click(90, 6) + click(90, 5));
  EXPECT_EQ(t.clipboard.drain(), "") << "two different rows are no double-click";
  t.s.type(click(90, 6) + click(90, 6));
  EXPECT_EQ(t.clipboard.drain(), osc52("/work/project/src/old.cpp"));
  t.s.type(click(90, 7) + click(90, 7));
  EXPECT_EQ(t.clipboard.drain(), "") << "a row whose entry is gone is ignored";
}

TEST(MouseCopy, AJobLinkCopiesTheServiceUrlOnPress) {
  CopySession t;
  core::ActiveJobsSidebarV1 sidebar;
  sidebar.rows.resize(2);
  sidebar.rows[0].handle = "svc";
  sidebar.rows[0].copy_url = "http://127.0.0.1:8080/";
  sidebar.rows[1].handle = "plain";
  core::JobsWindowResponseV1 window;
  window.active_sidebar = sidebar;
  t.st.active_jobs_summary = window;
  t.st.viewport.hit_map.push_region({86, 11, 2, 1}, HitTarget{HitTargetKind::SidebarJobLink, 0});
  t.st.viewport.hit_map.push_region({86, 12, 2, 1}, HitTarget{HitTargetKind::SidebarJobLink, 1});
  t.st.viewport.hit_map.push_region({86, 13, 2, 1}, HitTarget{HitTargetKind::SidebarJobLink, 7});

  t.s.type(sgr(0, 86, 11));
  EXPECT_EQ(t.clipboard.drain(), osc52("http://127.0.0.1:8080/")) << "the press copies";
  EXPECT_EQ(t.flash(), "Copied 'http://127.0.0.1:8080/' to clipboard via OSC 52.");
  EXPECT_EQ(t.st.status_flash->level, FlashLevel::success);
  t.s.type(sgr(0, 86, 11, 'm'));
  t.st.status_flash.reset();
  t.s.type(click(86, 12) + click(86, 13));
  EXPECT_EQ(t.clipboard.drain(), "") << "a job without a URL, or a row gone since the frame, copies nothing";
  EXPECT_FALSE(t.st.status_flash);
}

TEST(MouseCopy, ALinkIsSelectedByTheFirstClickAndCopiedByTheSecond) {
  CopySession t;
  t.st.link_targets = {"https://example.com/a b", "https://other.example"};
  t.st.viewport.hit_map.push_region({0, 0, 80, 30}, HitTarget{HitTargetKind::Conversation});
  t.st.viewport.hit_map.push_region({4, 3, 10, 1}, HitTarget{HitTargetKind::Link, 0});
  t.st.viewport.hit_map.push_region({4, 5, 10, 1}, HitTarget{HitTargetKind::Link, 1});
  t.st.viewport.hit_map.push_region({4, 7, 10, 1}, HitTarget{HitTargetKind::Link, 9});

  t.s.type(click(5, 3));
  EXPECT_EQ(t.flash(), "link selected. Click again to copy (https://example.com/a b)");
  EXPECT_EQ(t.st.status_flash->level, FlashLevel::info);
  EXPECT_EQ(t.clipboard.drain(), "");
  t.s.type(click(6, 3));
  EXPECT_EQ(t.clipboard.drain(), osc52("https://example.com/a b"));
  EXPECT_EQ(t.flash(), "copied https://example.com/a b to clipboard");
  EXPECT_EQ(t.st.status_flash->level, FlashLevel::success);

  t.s.type(click(5, 3) + click(5, 5));
  EXPECT_EQ(t.clipboard.drain(), "") << "another link only selects";
  t.s.type(click(5, 7) + click(5, 7));
  EXPECT_EQ(t.clipboard.drain(), "") << "a link index past the targets is ignored";

  // A destination over the link cap is refused in the URL copy's words.
  t.st.link_targets[1] = "https://x/" + std::string(5000, 'a');
  t.s.type(click(5, 5) + click(5, 5));
  EXPECT_EQ(t.clipboard.drain(), "");
  EXPECT_TRUE(t.flash().starts_with("link copy failed (URL exceeded clipboard size cap); destination was: https://x/"));
  EXPECT_EQ(t.st.status_flash->level, FlashLevel::error);
}

TEST(MouseCopy, CardClicksToggleTheHeadAndADoubleClickFocuses) {
  CopySession t;
  const CardKey key = CardKey::entry(0, 3);
  HitTarget card{HitTargetKind::Card, 1, 1, key, -1};  // one head row shown
  t.st.viewport.hit_map.push_region({0, 0, 80, 30}, HitTarget{HitTargetKind::Conversation});
  t.st.viewport.hit_map.push_region({0, 4, 80, 6}, card);

  t.s.type(click(10, 4));
  EXPECT_TRUE(is_card_expanded(t.st.card_expansion, key, false)) << "a click on the head expands";
  t.s.clock.advance(1s);
  t.s.type(click(10, 4));
  EXPECT_FALSE(is_card_expanded(t.st.card_expansion, key, false)) << "and the next collapses";
  t.s.clock.advance(1s);
  t.s.type(click(10, 6));
  EXPECT_FALSE(is_card_expanded(t.st.card_expansion, key, false)) << "a click on the body leaves it";
  t.s.type(click(10, 7));
  EXPECT_EQ(t.st.navigation_selected, key) << "the second click within the window focuses the card";
  EXPECT_EQ(t.clipboard.drain(), "");
}

TEST(MouseCopy, FacetAndPermissionLabels) {
  CopySession t;
  HitTarget facet{HitTargetKind::StatusSegment, static_cast<std::uint32_t>(config::TuiStatusLineKind::facet)};
  HitTarget perms{HitTargetKind::StatusSegment, static_cast<std::uint32_t>(config::TuiStatusLineKind::permissions)};
  t.st.viewport.hit_map.push_region({0, 39, 20, 1}, facet);
  t.st.viewport.hit_map.push_region({30, 39, 20, 1}, perms);

  t.s.type("draft");
  t.s.type(click(35, 39));
  EXPECT_EQ(t.flash(), "Permissions typeahead only opens from an empty prompt. Press " +
                           t.label("cut-prompt", "Ctrl+Shift+Y") + " to capture your prompt first.");
  EXPECT_EQ(t.st.prompt_input.text(), "draft") << "the typed prompt is kept";

  // The key takes the same road.
  t.st.status_flash.reset();
  t.s.type("\x1b[112;6u");  // Ctrl+Shift+P
  EXPECT_TRUE(t.flash().starts_with("Permissions typeahead only opens from an empty prompt."));
  EXPECT_EQ(t.st.prompt_input.text(), "draft");

  t.s.type(click(5, 39));
  EXPECT_EQ(t.st.prompt_typeahead, TypeaheadKind::Facet) << "the facet list opens over a parked draft";
  EXPECT_EQ(t.st.prompt_input.text(), "/facet ");

  t.st.prompt_input.clear();
  t.st.dismiss_prompt_typeahead();
  t.s.type(click(35, 39));
  EXPECT_EQ(t.st.prompt_input.text(), "/permissions ");
  EXPECT_EQ(t.st.prompt_typeahead, TypeaheadKind::Permissions);
}

TEST(MouseCopy, CtrlRWhileNavigatingAsksForTheRewindConfirmation) {
  CopySession t;
  t.st.navigation_active = true;
  ::ow::tui::InputDecoder decoder;
  decoder.feed("\x1b[114;5u", false);
  const auto event = decoder.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(handle_event(t.st, t.s.config, *event, t.s.clock.now()).is<TerminalAction::OpenRewindConfirmation>());
  t.st.navigation_active = false;
  EXPECT_FALSE(handle_event(t.st, t.s.config, *event, t.s.clock.now()).is<TerminalAction::OpenRewindConfirmation>());
}

// --- Cards: keyboard navigation, card copies and the selection -----------------------------------

constexpr std::string_view kNavigate = "\x1b[1;5A", kUp = "\x1b[A", kDown = "\x1b[B", kShiftUp = "\x1b[1;2A",
                           kLeft = "\x1b[D", kRight = "\x1b[C", kCopyCard = "\x1b[121;5u", kEsc = "\x1b[27u",
                           kCopySelection = "\x1b[99;6u";

void push(AppState& st, ConversationEntry e) { push_local_message(st, std::move(e), CardMeta{}, std::nullopt); }

core::ContentBlock text_block(std::string t) { return {core::ContentBlock::Text{std::move(t), std::nullopt}}; }

// A prompt, a two-paragraph answer that runs a command, and its output.
void listing_conversation(AppState& st) {
  push(st, entry::UserPrompt{"list the files"});
  push(st, entry::AssistantMessage{{text_block("First paragraph here.\n\nSecond one."),
                                    {core::ContentBlock::ToolUse{"c1", "shell_exec", boost::json::object{}, std::nullopt}}}});
  push(st, entry::ToolCall{"c1", "shell_exec", R"({"command":"ls"})"});
  push(st, entry::ToolResult{"c1", "a.txt\nb.txt", std::nullopt, std::nullopt, false, std::nullopt, true});
}

TEST(CardNavigation, KeysWalkCopyAndLeave) {
  CopySession t;
  listing_conversation(t.st);
  t.s.type(kNavigate);
  ASSERT_TRUE(t.st.navigation_active);
  const CardKey tool = CardKey::entry(2, to_byte(CardKind::Tool));
  EXPECT_EQ(t.st.navigation_selected, tool) << "with no frame drawn the last card is the start";
  EXPECT_EQ(t.st.pending_scroll_to_card, tool) << "the next frame brings it into view";
  t.s.type(kCopyCard);
  EXPECT_EQ(t.clipboard.drain(), osc52("ok shell_exec ls\nls\n\na.txt\nb.txt"));
  EXPECT_EQ(t.flash(), "Copy card - 5 lines");

  t.s.type(kUp);
  EXPECT_EQ(t.st.navigation_selected, CardKey::entry_range(1, 0, 0, to_byte(CardKind::AgentResponse)));
  t.s.type(kCopyCard);
  EXPECT_EQ(t.clipboard.drain(), osc52("First paragraph here.\n\nSecond one."));
  t.s.type(kShiftUp);
  EXPECT_EQ(t.st.navigation_selected, CardKey::entry(0, to_byte(CardKind::UserPrompt))) << "a page stops at the first";
  t.s.type(kUp);
  EXPECT_EQ(t.st.navigation_selected, CardKey::entry(0, to_byte(CardKind::UserPrompt)));
  t.s.type(std::string(kDown) + std::string(kDown));
  EXPECT_EQ(t.st.navigation_selected, tool);
  t.s.type(kRight);
  EXPECT_TRUE(is_card_expanded(t.st.card_expansion, tool, false));
  t.s.type(kLeft);
  EXPECT_FALSE(is_card_expanded(t.st.card_expansion, tool, false));

  t.s.type(kEsc);
  EXPECT_FALSE(t.st.navigation_active);
  EXPECT_FALSE(t.st.navigation_selected);
  t.s.type(kCopyCard);
  EXPECT_EQ(t.clipboard.drain(), "") << "outside navigation the key copies the prompt, which is empty";

  t.s.type(kNavigate);
  ASSERT_TRUE(t.st.navigation_active);
  t.s.type("q");
  EXPECT_FALSE(t.st.navigation_active);
  EXPECT_EQ(t.st.prompt_input.text(), "q") << "the letter that left navigation is typed";
}

TEST(CardNavigation, NothingToCopyAndTheSizeCap) {
  CopySession t;
  t.s.type(kNavigate);
  EXPECT_FALSE(t.st.navigation_active) << "an empty conversation has no card to focus";
  listing_conversation(t.st);
  t.s.type(kNavigate);
  t.st.navigation_selected = CardKey{CardKeyTag::TurnFooter, 0, 0, 7, to_byte(CardKind::AgentTurnStatus)};
  t.s.type(kCopyCard);
  EXPECT_EQ(t.flash(), "No focused card to copy");
  t.s.type(kCopySelection);
  EXPECT_EQ(t.flash(), "No selection to copy");
  t.st.navigation_selected = CardKey::entry(0, to_byte(CardKind::UserPrompt));
  t.s.config.copy.size_cap = 10;
  t.s.type(kCopyCard);
  EXPECT_EQ(t.flash(), "Selection is 14 bytes; copy size cap is 10 bytes");
  EXPECT_EQ(t.clipboard.drain(), "");
}

// The conversation drawn as the frame draws it into the state: hit regions and wrapped bodies.
struct DrawnConversation {
  ConversationSurfaceState surface;
  std::uint16_t height = 12;
  ::ow::tui::Buffer buffer{::ow::tui::Rect{0, 0, 40, 12}};
  void draw(AppState& st) {
    st.viewport.hit_map.clear();
    buffer = ::ow::tui::Buffer(::ow::tui::Rect{0, 0, 40, height});
    st.viewport.hit_map.push_region(buffer.area(), HitTarget{HitTargetKind::Conversation});  // as the layout does
    render_conversation_surface(surface, buffer.area(), buffer, ConversationView::from_app_state(st), st, st.theme, {});
  }
  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < buffer.area().width; ++x) out += buffer.at(x, y).symbol.view();
    return out;
  }
  // Column (in cells) and row of `text`.
  std::optional<std::pair<int, int>> find(std::string_view text) const {
    for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
      const std::string line = row(y);
      if (const auto at = line.find(text); at != std::string::npos) {
        int column = 0;
        for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        return std::pair{column, static_cast<int>(y)};
      }
    }
    return std::nullopt;
  }
};

TEST(CardSelection, ADragCopiesTheSelectedCharactersOnRelease) {
  CopySession t;
  listing_conversation(t.st);
  DrawnConversation d;
  d.draw(t.st);
  const auto first = d.find("paragraph");
  const auto second = d.find("Second");
  ASSERT_TRUE(first && second) << d.row(0) << "\n" << d.row(1) << "\n" << d.row(2) << "\n" << d.row(3);
  // From "paragraph" to the end of "Second": over the blank line between the paragraphs.
  t.s.type(sgr(0, first->first, first->second) + sgr(32, second->first + 3, second->second) +
           sgr(0, second->first + 6, second->second, 'm'));
  EXPECT_EQ(t.clipboard.drain(), osc52("paragraph here.\n\nSecond"));
  EXPECT_TRUE(t.flash().ends_with(" Select card in NAV mode and press " + t.label("copy-card", "ctrl+y") +
                                  " to copy entire card"))
      << t.flash();
  ASSERT_TRUE(t.st.text_selection) << "copy on select keeps the selection";
  t.s.type(kCopySelection);
  EXPECT_EQ(t.clipboard.drain(), osc52("paragraph here.\n\nSecond")) << "and the key copies it again";

  // Dragged onto another card: the selection maps to nothing and is dropped.
  const auto tool = d.find("a.txt");
  ASSERT_TRUE(tool);
  t.s.type(sgr(0, first->first, first->second) + sgr(32, tool->first, tool->second) +
           sgr(0, tool->first, tool->second, 'm'));
  EXPECT_EQ(t.clipboard.drain(), "");
  EXPECT_FALSE(t.st.text_selection);

  // A press and release on one spot selects nothing and copies nothing.
  t.s.clock.advance(1s);
  t.s.type(sgr(0, first->first, first->second) + sgr(32, first->first, first->second) +
           sgr(0, first->first, first->second, 'm'));
  EXPECT_EQ(t.clipboard.drain(), "");
  EXPECT_FALSE(t.st.text_selection);
}

TEST(CardSelection, ADragPastTheBottomSelectsToTheCardsLastVisibleLine) {
  CopySession t;
  push(t.st, entry::UserPrompt{"q"});
  push(t.st, entry::AssistantMessage{{text_block("one\n\ntwo\n\nthree\n\nfour\n\nfive\n\nsix")}});
  DrawnConversation d;
  d.height = 6;  // the answer runs past the bottom: the view follows its end
  d.draw(t.st);
  const auto four = d.find("four");
  ASSERT_TRUE(four) << d.row(0) << "|" << d.row(5);
  t.s.type(sgr(0, four->first, four->second) + sgr(32, four->first, 20) + sgr(0, 39, 30, 'm'));
  EXPECT_EQ(t.clipboard.drain(), osc52("four\n\nfive\n\nsix"));
  // And past the top: from the card's first visible line.
  t.s.type(sgr(0, four->first + 2, four->second) + sgr(32, 0, 0) + sgr(0, 0, 0, 'm'));
  const std::string top = d.row(0);
  EXPECT_NE(t.clipboard.drain(), "") << top;

  // Scrolled up, the jump bar holds the surface's last row: the card's last line above it.
  t.st.viewport.conversation_scroll_offset = 2;
  d.draw(t.st);
  ASSERT_NE(d.row(5).find("jump to end"), std::string::npos) << d.row(5);
  const auto three = d.find("three");
  ASSERT_TRUE(three) << d.row(0) << "|" << d.row(4);
  ASSERT_NE(d.row(4).find("five"), std::string::npos) << d.row(4);
  t.s.type(sgr(0, three->first, three->second) + sgr(32, 30, 20) + sgr(0, 30, 20, 'm'));
  EXPECT_EQ(t.clipboard.drain(), osc52("three\n\nfour\n\nfive"));
}

TEST(CardSelection, ADragPastTheBottomFromACardThatEndsAboveIt) {
  CopySession t;
  listing_conversation(t.st);
  DrawnConversation d;
  d.height = 30;  // everything fits: the tool card ends well above the bottom row
  d.draw(t.st);
  const auto first = d.find("paragraph");
  ASSERT_TRUE(first);
  t.s.type(sgr(0, first->first, first->second) + sgr(32, 30, 40) + sgr(0, 30, 40, 'm'));
  EXPECT_EQ(t.clipboard.drain(), osc52("paragraph here.\n\nSecond one."));
}

TEST(CardSelection, TheSizeCapRefusesTheCopy) {
  CopySession t;
  listing_conversation(t.st);
  t.s.config.copy.size_cap = 10;
  DrawnConversation d;
  d.draw(t.st);
  const auto first = d.find("First");
  ASSERT_TRUE(first);
  t.s.type(sgr(0, first->first, first->second) + sgr(32, first->first + 15, first->second) +
           sgr(0, first->first + 15, first->second, 'm'));
  EXPECT_EQ(t.clipboard.drain(), "");
  EXPECT_EQ(t.flash(), "Selection is 15 bytes; copy size cap is 10 bytes");
}

TEST(CardDoubleClick, CopiesWhatTheCardOffers) {
  CopySession t;
  push(t.st, entry::SessionExported{"/tmp/export.md", "Exported"});
  push(t.st, entry::SessionExported{"/tmp/bad\xff.md", "Exported"});
  push(t.st, entry::FeedbackSent{"fb-123", "Thanks"});
  push(t.st, entry::UserPrompt{"just words"});
  t.st.viewport.hit_map.push_region({0, 0, 80, 30}, HitTarget{HitTargetKind::Conversation});
  const auto card_at = [&](std::uint16_t y, CardKey key) {
    t.st.viewport.hit_map.push_region({0, y, 80, 2}, HitTarget{HitTargetKind::Card, 1, 1, key, -1});
  };
  const std::uint8_t system = to_byte(CardKind::SystemEvent);
  card_at(2, CardKey::entry(0, system));
  card_at(5, CardKey::entry(1, system));
  card_at(8, CardKey::entry(2, to_byte(CardKind::FeedbackSent)));
  card_at(11, CardKey::entry(3, to_byte(CardKind::UserPrompt)));
  card_at(14, CardKey{CardKeyTag::TurnFooter, 0, 0, 9, to_byte(CardKind::AgentTurnStatus)});

  t.s.type(click(5, 3) + click(5, 3));
  EXPECT_EQ(t.clipboard.drain(), osc52("/tmp/export.md"));
  t.s.type(click(5, 6) + click(5, 6));
  EXPECT_EQ(t.clipboard.drain(), "");
  EXPECT_EQ(t.flash(), "Export path is not valid UTF-8; nothing was copied");
  EXPECT_EQ(t.st.status_flash->level, FlashLevel::warning);
  t.s.type(click(5, 9) + click(5, 9));
  EXPECT_EQ(t.clipboard.drain(), osc52("fb-123"));
  EXPECT_EQ(t.flash(), "Copied feedback ID: fb-123");
  t.s.type(click(5, 12) + click(5, 12));
  EXPECT_EQ(t.clipboard.drain(), osc52("just words"));
  EXPECT_FALSE(t.st.staged_copy_card_path) << "a staged copy is taken by its action";
  t.s.type(click(5, 15) + click(5, 15));
  EXPECT_EQ(t.clipboard.drain(), "");
  EXPECT_EQ(t.st.navigation_selected, (CardKey{CardKeyTag::TurnFooter, 0, 0, 9, to_byte(CardKind::AgentTurnStatus)}))
      << "a card with nothing to copy takes the focus";
}

}  // namespace
}  // namespace ow::cli::tui
