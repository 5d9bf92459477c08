// Pasting the desktop clipboard's image into the prompt of the real `ostrawind`, in tmux, with
// DISPLAY on an Xvfb of the test's own and the image put there by the real xclip. The daemon's
// model is a Chat Completions stand-in that records each request, so the JPEG that went out
// is read back with python3-pil.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

bool have_peers() {
  return have_tmux() && run_shell("command -v Xvfb && command -v xclip && command -v xsel && /usr/bin/python3 -c 'import PIL'").status == 0;
}

class clipboard_image_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_peers(), "tmux, Xvfb, xclip, xsel and python3-pil");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    fs::create_directories(records());
    fs::create_directories(dir_ / "bin");
    start_xvfb();
    model_ = ::fork();
    if (model_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_chat_completions.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file().c_str(), records().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && !fs::exists(port_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(port_file()));
    // The model lives in the user's own configuration.
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file()) + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000, supports_vision: true}\n"
         "daemon:\n  cache_warming: never\n");
    spit(project() / ".ostrawind" / "config.yaml", "{}\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(data_ / "sessions")) {
      const auto pid = static_cast<pid_t>(record.pid);
      if (pid <= 0 || ::kill(pid, 0) != 0) continue;
      ::kill(pid, SIGTERM);
      SpawnTree::reap(pid);
    }
    for (pid_t pid : {model_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      SpawnTree::reap(pid);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  void start_xvfb() {
    // A display number of our own; Xvfb refuses one already taken, and we try the next.
    for (int n = 300 + ::getpid() % 500, tries = 0; tries < 20; ++n, ++tries) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      xvfb_ = ::fork();
      if (xvfb_ == 0) {
        const std::string display = ":" + std::to_string(n);
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      display_ = ":" + std::to_string(n);
      for (int i = 0; i < 500; ++i) {
        if (x(":").status == 0 && run_shell("DISPLAY=" + display_ + " xclip -selection clipboard -o -t TARGETS "
                                            ">/dev/null 2>&1; test -e /tmp/.X11-unix/X" + std::to_string(n))
                                          .status == 0) {
          return;
        }
        int status = 0;
        if (::waitpid(xvfb_, &status, WNOHANG) == xvfb_) break;  // it refused the display
        std::this_thread::sleep_for(20ms);
      }
      ::kill(xvfb_, SIGTERM);
      SpawnTree::reap(xvfb_);
      xvfb_ = -1;
    }
    FAIL() << "no Xvfb display could be started";
  }

  // A shell command with DISPLAY on our server.
  CommandResult x(const std::string& command) const { return run_shell("DISPLAY=" + display_ + " " + command); }

  void start_tui(const std::string& path_prefix = "") {
    const std::string path = path_prefix.empty() ? "" : "PATH=" + quoted(fs::path(path_prefix)) + ":\"$PATH\" ";
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c",
                               "cd " + quoted(project()) + " && DISPLAY=" + display_ + " " + path + "exec " + OW_BINARY},
                              120,
                              40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  }

  // Draws a PNG with python3-pil and puts it on the clipboard with xclip.
  void clipboard_png(const std::string& draw) const {
    const fs::path png = dir_ / "clip.png";
    ASSERT_EQ(run_shell("/usr/bin/python3 -c \"from PIL import Image, ImageDraw\n" + draw + "\nim.save('" + png.string() +
                        "')\"")
                  .status,
              0);
    // xclip stays behind as the selection's owner: its output must not hold our pipe open.
    ASSERT_EQ(x("xclip -selection clipboard -t image/png -i " + quoted(png) + " >/dev/null 2>&1").status, 0);
  }

  void paste_image() const { tmux_->send_keys({"C-M-v"}); }

  // The images of the newest recorded request, as python3-pil reads them: one line per image,
  // "W H" and then the RGB of each probe point.
  std::string sent_images(const std::string& probes = "[]") const {
    const std::string script =
        "import base64, io, json, os, sys\nfrom PIL import Image\nd = sys.argv[1]\n"
        "names = sorted((f for f in os.listdir(d) if f.endswith('.json')), key=lambda f: int(f[:-5]))\n"
        "body = json.load(open(os.path.join(d, names[-1])))\nout = []\n"
        "def walk(v):\n"
        "    if isinstance(v, dict):\n        [walk(x) for x in v.values()]\n"
        "    elif isinstance(v, list):\n        [walk(x) for x in v]\n"
        "    elif isinstance(v, str) and v.startswith('data:image/'):\n"
        "        head, data = v.split(',', 1)\n"
        "        im = Image.open(io.BytesIO(base64.b64decode(data)))\n"
        "        line = [head, im.format, str(im.width), str(im.height)]\n"
        "        for (px, py) in " + probes + ":\n"
        "            line.append('%d,%d,%d' % im.convert('RGB').getpixel((px, py)))\n"
        "        out.append(' '.join(line))\n"
        "walk(body)\nprint('\\n'.join(out))\n";
    spit(dir_ / "sent.py", script);
    return run_shell("/usr/bin/python3 " + quoted(dir_ / "sent.py") + " " + quoted(records())).out;
  }

  // Sends the prompt and waits for the model's answer: its request recorded (an earlier answer
  // may still be on screen) and the answer shown.
  void submit(const std::string& text) const {
    const std::size_t before = recorded_requests();
    tmux_->send_literal(text);
    tmux_->send_keys({"Enter"});
    for (int i = 0; i < 300 && recorded_requests() == before; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(recorded_requests(), before) << tmux_->screen();
    ASSERT_TRUE(tmux_->wait_for(std::regex("all done"), 30s)) << tmux_->screen();
  }
  std::size_t recorded_requests() const {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(records(), ec))
      if (entry.path().extension() == ".json") ++n;
    return n;
  }

  fs::path records() const { return dir_ / "records"; }
  fs::path port_file() const { return dir_ / "model.port"; }

  fs::path data_;
  pid_t model_ = -1, xvfb_ = -1;
  std::string display_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(clipboard_image_tmux, AWideImageGoesOutAsA2048JpegAndTransparencyTurnsWhite) {
  start_tui();
  clipboard_png("im = Image.new('RGBA', (4096, 1024), (20, 120, 220, 255))");
  paste_image();
  ASSERT_TRUE(tmux_->wait_for(std::regex("Pasted image added"), 20s)) << tmux_->screen();
  submit("what is in the picture");
  const std::string wide = sent_images("[(1000, 256)]");
  EXPECT_EQ(wide.substr(0, wide.find(' ')), "data:image/jpeg;base64") << wide;
  std::istringstream lines(wide);
  std::string line, head, format;
  int count = 0, w = 0, h = 0;
  while (std::getline(lines, line)) ++count;
  EXPECT_EQ(count, 1) << wide;
  std::istringstream(wide) >> head >> format >> w >> h;
  EXPECT_EQ(format, "JPEG");
  EXPECT_EQ(w, 2048);
  EXPECT_EQ(h, 512);

  // A fully transparent corner decodes as white; the opaque rest keeps its colour. The first
  // paste's flash lasts a few seconds: the second paste's is waited for once it has gone.
  for (int i = 0; i < 100 && tmux_->screen().find("Pasted image added") != std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(tmux_->screen().find("Pasted image added"), std::string::npos) << tmux_->screen();
  clipboard_png("im = Image.new('RGBA', (200, 100), (200, 30, 60, 255))\n"
                "ImageDraw.Draw(im).rectangle((0, 0, 49, 49), fill=(0, 0, 0, 0))");
  paste_image();
  ASSERT_TRUE(tmux_->wait_for(std::regex("Pasted image added"), 20s)) << tmux_->screen();
  submit("and this one");
  // The request carries the conversation's earlier image too; the new one comes last.
  std::string corner = sent_images("[(10, 10), (150, 70)]");
  while (!corner.empty() && corner.back() == '\n') corner.pop_back();
  const std::string newest = corner.substr(corner.rfind('\n') == std::string::npos ? 0 : corner.rfind('\n') + 1);
  int r1, g1, b1, r2, g2, b2;
  ASSERT_EQ(std::sscanf(newest.c_str(), "%*s JPEG 200 100 %d,%d,%d %d,%d,%d", &r1, &g1, &b1, &r2, &g2, &b2), 6)
      << corner;
  for (int v : {r1, g1, b1}) EXPECT_GE(v, 245) << corner;
  EXPECT_NEAR(r2, 200, 10) << corner;
  EXPECT_NEAR(g2, 30, 10) << corner;
  EXPECT_NEAR(b2, 60, 10) << corner;
}

TEST_F(clipboard_image_tmux, TextOnlyClipboardShowsXclipsMessage) {
  start_tui();
  // xsel owns the text: it refuses the image target as a desktop program does. (An xclip owner
  // would hand its text over for any target, and the paste would report an unreadable PNG.)
  ASSERT_EQ(x("sh -c 'printf just-text | xsel --clipboard --input' >/dev/null 2>&1").status, 0);
  paste_image();
  ASSERT_TRUE(tmux_->wait_for(std::regex("Could not paste image: Error: target image/png not available"), 20s)) << tmux_->screen();
}

TEST_F(clipboard_image_tmux, AnImageThatReturnsAfterAnEditIsDiscarded) {
  // A slow xclip: the key typed meanwhile changes the prompt.
  const fs::path bin = dir_ / "bin";
  spit(bin / "xclip", "#!/bin/sh\nsleep 2\nexec /usr/bin/xclip \"$@\"\n");
  fs::permissions(bin / "xclip", fs::perms::owner_all);
  clipboard_png("im = Image.new('RGBA', (64, 64), (1, 2, 3, 255))");
  start_tui(bin.string());
  paste_image();
  tmux_->send_literal("z");
  ASSERT_TRUE(tmux_->wait_for(
      std::regex("Discarded stale clipboard image; the prompt changed or started running"), 20s))
      << tmux_->screen();
}

TEST_F(clipboard_image_tmux, TheTwentyFirstImageIsRefusedAndTheRemoveKeyClearsAll) {
  clipboard_png("im = Image.new('RGBA', (32, 32), (9, 9, 9, 255))");
  start_tui();
  // Twenty-one captures while the prompt stays as it is: twenty are added, and whichever comes
  // back last finds the list full.
  for (int i = 0; i < 21; ++i) paste_image();
  ASSERT_TRUE(tmux_->wait_for(std::regex("Cannot paste image: pending prompt limit is 20 images"), 30s))
      << tmux_->screen();
  tmux_->send_keys({"C-M-x"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("Removed 20 pasted images"), 20s)) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
