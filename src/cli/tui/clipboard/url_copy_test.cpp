#include "cli/tui/clipboard/url_copy.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::cli::tui {
namespace {

using O = ClipboardWriteOutcome;

class NoDesktop final : public core::SystemClipboard {
 public:
  std::expected<std::unique_ptr<core::ClipboardHandle>, core::ClipboardFailure> open() override {
    return std::unexpected(core::ClipboardFailure{core::ClipboardFailure::Kind::Unknown, "no display"});
  }
};

// The real transport writing to a pseudo-terminal, read back from its master side.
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
    ++calls;
    ClipboardEnvironment env;
    env.stderr_is_terminal = true;
    NoDesktop desktop;
    return copy_text_to_clipboard(text, cap, env, slave_, desktop);
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int calls = 0;

 private:
  int master_ = -1, slave_ = -1;
};

// Answers every copy with one outcome: the transport failures a terminal cannot be made to give.
class ScriptedClipboard final : public Clipboard {
 public:
  explicit ScriptedClipboard(O outcome) : outcome_(std::move(outcome)) {}
  ClipboardWriteOutcome copy(std::string_view, std::uint64_t cap) override {
    last_cap = cap;
    return outcome_;
  }
  std::uint64_t last_cap = 0;

 private:
  O outcome_;
};

TEST(UrlCopy, ValidationAndTheCapOnARealTerminal) {
  const std::string base = "https://example.com/";
  struct Row {
    std::string name;
    std::string text;
    std::string failure;  // empty: copied
  };
  const std::vector<Row> rows{
      {"https", "https://example.com/a?b=1#c", ""},
      {"http upper-case scheme", "HTTP://Example.com/", ""},
      {"at the cap", base + std::string(4096 - base.size(), 'a'), ""},
      {"one byte over the cap", base + std::string(4097 - base.size(), 'a'), "URL exceeded clipboard size cap"},
      {"ftp", "ftp://files.example.com/x", "unsupported URL scheme: ftp"},
      {"mailto", "MAILTO:someone@example.com", "unsupported URL scheme: mailto"},
      {"space in the path", "https://example.com/a b?q=c d", ""},
      {"space in the host", "https://exa mple.com/", "invalid URL: leftover"},
      {"not a URL", "notes.txt", "invalid URL: relative URL without a base"},
      {"empty", "", "invalid URL: relative URL without a base"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PtyClipboard clipboard;
    const auto result = copy_to_clipboard_capped(clipboard, row.text);
    const std::string written = clipboard.drain();
    if (row.failure.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(written.starts_with("\x1b]52;c;")) << "the text as given reaches the terminal";
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.failure);
      EXPECT_EQ(written, "") << "nothing copied";
    }
  }
  PtyClipboard clipboard;
  EXPECT_FALSE(copy_to_clipboard_capped(clipboard, "ftp://x/"));
  EXPECT_EQ(clipboard.calls, 0) << "a refused text never reaches the transport";
}

TEST(UrlCopy, EachTransportOutcome) {
  struct Row {
    std::string name;
    O outcome;
    std::string failure;  // empty: copied
  };
  const std::vector<Row> rows{
      {"escape sent", {O::SentByEscape{10, ClipboardTransport::tmux_wrapped, true}}, ""},
      {"copied locally", {O::CopiedLocally{10, std::string("not a terminal")}}, ""},
      {"too large", {O::TooLarge{5000, 4096}}, "URL exceeded clipboard size cap"},
      {"escape failed", {O::EscapeWriteFailed{"Broken pipe", false}}, "OSC-52 write failed: Broken pipe"},
      {"local failed", {O::LocalCopyFailed{std::nullopt, "xclip exited 1", false}}, "clipboard write failed: xclip exited 1"},
      {"unavailable", {O::Unavailable{"remote session without a terminal", false}},
       "no clipboard transport available: remote session without a terminal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedClipboard clipboard(row.outcome);
    const auto result = copy_to_clipboard_capped(clipboard, "https://example.com/");
    EXPECT_EQ(clipboard.last_cap, 4096u);
    if (row.failure.empty()) EXPECT_TRUE(result.has_value());
    else EXPECT_EQ(result.error(), row.failure);
  }
}

TEST(UrlCopy, ValidateKeepsTheTextAsGiven) {
  EXPECT_EQ(validate_clipboard_url("HTTPS://Example.com/a b").value(), "HTTPS://Example.com/a b");
}

}  // namespace
}  // namespace ow::cli::tui
