// Tool cards in the real interface say what each call was about: `ostrawind` in tmux, the
// scripted model and the permission rules in the user layer, one turn calling `lsp` on a C++
// file (clangd when it is installed), `web_fetch` on tests/peers/web_site.py over 127.0.0.1 and
// `web_search`; each card's head names the call's main input whatever its result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// tests/peers/web_site.py on an ephemeral port.
class Site {
 public:
  explicit Site(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/peers/web_site.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), (dir_ / "port").c_str(), (dir_ / "log").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(20ms);
    if (fs::exists(dir_ / "port")) port_ = slurp(dir_ / "port");
  }
  ~Site() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }
  const std::string& port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string port_;
};

class tool_card_heads_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0, "python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    site_.emplace(dir_ / "site");
    ASSERT_FALSE(site_->port().empty());
    spit(project() / "a.cpp", "int add(int a, int b) { return a + b; }\nint main() { return add(1, 2); }\n");
    spit(project() / "compile_commands.json",
         R"([{"directory": ")" + project().string() + R"(", "command": "c++ -c a.cpp", "file": "a.cpp"}])");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(dir_ / "data" / "sessions"))
      stop_process(static_cast<pid_t>(record.pid));
    site_.reset();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  std::optional<Site> site_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(tool_card_heads_tmux, LspWebFetchAndWebSearchCardsNameTheirInputs) {
  const std::string rules =
      "        - {matcher: {exact: \"show the cards\"}, count: 1, response: {tool_use: {calls: ["
      "{id: l1, name: lsp, input: {action: definition, file: a.cpp, line: 2, symbol: add}}, "
      "{id: w1, name: web_fetch, input: {url: \"" + site_->url("/page.html") + "\"}}, "
      "{id: s1, name: web_search, input: {query: \"ranges in c++23\"}}]}}}\n";
  spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules, {}, "{ignore: {text: \"Done.\"}}"));
  spit(dir_ / "xdg/config/ostrawind/permissions.yaml",
       "version: 2\nallow: [{tool: lsp}, {tool: web_fetch}, {tool: web_search}]\n");
  tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 160, 48});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  tmux_->send_literal("show the cards");
  tmux_->send_keys({"Enter"});
  for (const std::string& head : {std::string("lsp definition `a.cpp:2` `add`"),
                                  "web_fetch `" + site_->url("/page.html") + "`",
                                  std::string("web_search `ranges in c++23`")}) {
    EXPECT_TRUE(tmux_->wait_for(literal(head), 60s)) << head << "\n" << tmux_->screen();
  }
  EXPECT_TRUE(tmux_->wait_for(literal("Done."), 60s)) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
