#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/desktop_clipboard.hpp"

namespace ow::core {
namespace {

namespace fs = std::filesystem;

// A real program on a private PATH standing in for the desktop's clipboard tool.
class FakeTool {
 public:
  explicit FakeTool(const std::string& name, const std::string& body) {
    dir_ = fs::temp_directory_path() / ("ow-clip-" + std::to_string(::getpid()) + "-" + name + std::to_string(counter_++));
    fs::create_directories(dir_);
    auto script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  ~FakeTool() { fs::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }
  std::string out() const { return (dir_ / "out").string(); }
  std::string read_out() const {
    std::ifstream in(out(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

TEST(DesktopClipboard, CopiesThroughXclipAndRecordsArguments) {
  FakeTool tool("xclip", "printf '%s ' \"$@\" > \"$(dirname \"$0\")/args\"; cat > \"$(dirname \"$0\")/out\"");
  LinuxCommandClipboard clipboard({{"PATH", tool.dir()}, {"DISPLAY", ":0"}});
  std::string text = "line 1\n$(rm -rf /) 'quoted' \xc3\xa9\n";
  EXPECT_TRUE(copy_text_to_clipboard(clipboard, text));
  EXPECT_EQ(tool.read_out(), text);
  std::ifstream args(tool.dir() + "/args");
  std::string a;
  std::getline(args, a);
  EXPECT_EQ(a, "-selection clipboard -in ");
  EXPECT_TRUE(copy_str_to_clipboard(clipboard, ""));
  EXPECT_EQ(tool.read_out(), "");
}

TEST(DesktopClipboard, PrefersWlCopyUnderWayland) {
  FakeTool wl("wl-copy", "cat > \"$(dirname \"$0\")/out\"");
  LinuxCommandClipboard clipboard({{"PATH", wl.dir()}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}});
  EXPECT_TRUE(copy_text_to_clipboard(clipboard, "hi"));
  EXPECT_EQ(wl.read_out(), "hi");
}

TEST(DesktopClipboard, NoProgramIsNotSupported) {
  LinuxCommandClipboard none({{"PATH", "/nonexistent"}, {"DISPLAY", ":0"}});
  EXPECT_EQ(copy_text_to_clipboard(none, "x").error(),
            "The selected clipboard is not supported with the current system configuration.");
  FakeTool tool("xclip", "cat >/dev/null");
  LinuxCommandClipboard no_display({{"PATH", tool.dir()}});
  EXPECT_FALSE(copy_text_to_clipboard(no_display, "x"));
}

TEST(DesktopClipboard, ProgramFailureIsUnknownWithDescription) {
  FakeTool tool("xsel", "exit 3");
  LinuxCommandClipboard clipboard({{"PATH", tool.dir()}, {"DISPLAY", ":0"}});
  std::string big(1 << 20, 'x');   // more than a pipe holds, so the write meets a closed pipe
  auto r = copy_str_to_clipboard(clipboard, big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Unknown error while interacting with the clipboard: " + tool.dir() + "/xsel"))
      << r.error();
}

class ScriptedClipboard final : public SystemClipboard {
 public:
  struct Handle final : ClipboardHandle {
    explicit Handle(ScriptedClipboard& owner) : owner(owner) {}
    ~Handle() override { ++owner.released; }
    std::expected<void, ClipboardFailure> set_text(std::string_view text) override {
      owner.set_calls.emplace_back(text);
      if (owner.set_failure) return std::unexpected(*owner.set_failure);
      return {};
    }
    ScriptedClipboard& owner;
  };
  std::expected<std::unique_ptr<ClipboardHandle>, ClipboardFailure> open() override {
    if (open_failure) return std::unexpected(*open_failure);
    return std::make_unique<Handle>(*this);
  }
  std::optional<ClipboardFailure> open_failure, set_failure;
  std::vector<std::string> set_calls;
  int released = 0;
};

TEST(DesktopClipboard, OpenAndSetFailures) {
  using K = ClipboardFailure::Kind;
  ScriptedClipboard fails_open;
  fails_open.open_failure = ClipboardFailure{K::ClipboardOccupied, {}};
  EXPECT_EQ(copy_text_to_clipboard(fails_open, "x").error(),
            "The native clipboard is not accessible due to being held by another party.");
  EXPECT_TRUE(fails_open.set_calls.empty());

  ScriptedClipboard fails_set;
  fails_set.set_failure = ClipboardFailure{K::Unknown, ""};
  EXPECT_EQ(copy_text_to_clipboard(fails_set, "x").error(), "Unknown error while interacting with the clipboard: ");
  EXPECT_EQ(fails_set.released, 1);
  EXPECT_EQ(copy_str_to_clipboard(fails_set, "x").error(), copy_text_to_clipboard(fails_set, "x").error());

  EXPECT_EQ((ClipboardFailure{K::ContentNotAvailable, {}}).description(),
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
  EXPECT_EQ((ClipboardFailure{K::ConversionFailure, {}}).description(),
            "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
            "appropriate format.");
}

}  // namespace
}  // namespace ow::core
