// `ostrawind completions <shell>` as a person uses it: the script installed where bash (with
// Debian's bash-completion), zsh (compinit), fish and elvish load it, the real binary on PATH
// in a private HOME whose user configuration has two models, the shell in tmux and Tab pressed.
// Each check starts a fresh shell, so that a completion menu of one never leaks into the next.
// A key typed after Tab is read only once the completion has ended, so "nothing was offered" is
// seen by waiting for that key's echo right after the typed words. PowerShell is not in Debian:
// its script is checked as text, with the others, in the unit tests and below.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/test_peers.hpp"
#include "e2e_helpers.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kScripted =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}\n";

// Two models with no common prefix, one with reasoning variants.
constexpr std::string_view kModels =
    "  gw:\n"
    "    kind: {type: custom_anthropic_compatible}\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: static_key, key: k}\n"
    "models:\n"
    "  alpha: {provider: scripted, provider_name: alpha-1, class: full, context_window: 100000}\n"
    "  beta: {provider: gw, provider_name: beta-1, class: full, context_window: 100000,\n"
    "         reasoning: {type: thinking, can_disable: true}}\n"
    "modelgroups:\n"
    "  \"ostrawind:default_model_full\": alpha\n";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool have(const char* program) { return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0; }

struct Shell {
  std::string name;            // the `completions` argument
  std::vector<std::string> list_keys;  // what lists every candidate of an ambiguous word
};

class CompletionsTmux : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    const std::string& shell = GetParam().name;
    OW_SKIP_WITHOUT_PEER(have(shell.c_str()), shell);
    if (shell == "bash")
      OW_SKIP_WITHOUT_PEER(fs::exists("/usr/share/bash-completion/bash_completion"), "bash-completion");
    char tmpl[] = "/tmp/ow-completions-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg", "bin", "project", "other"}) fs::create_directories(root_ / d);
    fs::create_symlink(OW_BINARY, root_ / "bin/ostrawind");
    spit(root_ / "xdg/ostrawind/config.yaml", std::string(kScripted) + std::string(kModels));
    spit(root_ / "other/config.yaml",
         std::string(kScripted) +
             "models:\n  solo: {provider: scripted, provider_name: solo-1, class: full, context_window: 100000}\n");
    spit(root_ / "project/afile.txt", "a file completion must never offer\n");
    install(shell);
    // What the completion must offer is what `print models` prints.
    const std::string models = run_binary("print models");
    ASSERT_EQ(models, "alpha\nbeta\nbeta(t)\nbeta(none)\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string run_binary(const std::string& words) const {
    const std::string command = "cd " + quoted(root_ / "project") + " && env -i HOME=" + quoted(root_ / "home") +
                                " XDG_CONFIG_HOME=" + quoted(root_ / "xdg") + " PATH=/usr/bin:/bin " +
                                quoted(OW_BINARY) + " " + words + " 2>/dev/null >" + quoted(root_ / "out.txt");
    EXPECT_EQ(std::system(command.c_str()), 0) << words;
    return slurp(root_ / "out.txt");
  }

  // The script where the shell loads it, and a prompt that says the shell is ready.
  void install(const std::string& shell) {
    const std::string script = run_binary("completions " + shell);
    ASSERT_FALSE(script.empty());
    if (shell == "bash") {
      spit(root_ / "home/.local/share/bash-completion/completions/ostrawind", script);
      spit(root_ / "home/.bashrc", "PS1='READY$ '\n. /usr/share/bash-completion/bash_completion\n");
    } else if (shell == "zsh") {
      spit(root_ / "home/.zfunc/_ostrawind", script);
      spit(root_ / "home/.zshrc", "PS1='READY%% '\nfpath=(~/.zfunc $fpath)\nautoload -U compinit && compinit\n");
    } else if (shell == "fish") {
      spit(root_ / "xdg/fish/completions/ostrawind.fish", script);
      spit(root_ / "xdg/fish/config.fish",
           "set -g fish_greeting ''\nfunction fish_prompt; echo -n 'READY> '; end\nfunction fish_right_prompt; end\n");
    } else {
      spit(root_ / "xdg/elvish/lib/ostrawind.elv", script);
      spit(root_ / "xdg/elvish/rc.elv", "use ostrawind\nset edit:prompt = { put 'READY> ' }\nset edit:rprompt = { }\n");
    }
  }

  std::unique_ptr<TmuxSession> open_shell() const {
    const std::string& shell = GetParam().name;
    std::vector<std::string> command = {"env", "-i", "-C", (root_ / "project").string(),
                                        "HOME=" + (root_ / "home").string(), "XDG_CONFIG_HOME=" + (root_ / "xdg").string(),
                                        "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin", "TERM=xterm-256color",
                                        shell};
    if (shell != "elvish") command.push_back("-i");
    auto tmux = std::make_unique<TmuxSession>(TmuxOptions{command, 160, 30});
    EXPECT_TRUE(tmux->wait_for(std::regex("READY")));
    return tmux;
  }

  // Types `line` into a fresh shell and presses the keys; the screen once `done` holds for it.
  std::string complete(const std::string& line, const std::vector<std::string>& keys,
                       const std::function<bool(const std::string&)>& done) const {
    auto tmux = open_shell();
    tmux->send_literal(line);
    EXPECT_TRUE(tmux->wait_for(literal(trimmed(line))));  // capture-pane drops trailing blanks
    tmux->send_keys(keys);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string screen = tmux->screen();
    while (!done(screen) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      screen = tmux->screen();
    }
    EXPECT_TRUE(done(screen)) << line << "\n" << screen;
    return screen;
  }
  // Until every expected word is listed.
  std::string listing(const std::string& line, const std::set<std::string>& expected) const {
    return complete(line, GetParam().list_keys, [&](const std::string& screen) {
      const std::set<std::string> shown = listed(screen);
      return std::includes(shown.begin(), shown.end(), expected.begin(), expected.end());
    });
  }
  // Until `text` is on the screen.
  std::string showing(const std::string& line, const std::vector<std::string>& keys, const std::string& text) const {
    return complete(line, keys, [&](const std::string& screen) { return screen.find(text) != std::string::npos; });
  }
  // A marker typed after the keys is read once the completion has ended: nothing was offered
  // when it stands right after the typed words.
  std::string offering_nothing(const std::string& line) const {
    auto tmux = open_shell();
    tmux->send_literal(line);
    EXPECT_TRUE(tmux->wait_for(literal(trimmed(line))));  // capture-pane drops trailing blanks
    tmux->send_keys(GetParam().list_keys);
    tmux->send_literal("Z");
    EXPECT_TRUE(tmux->wait_for(literal(line + "Z"))) << line;
    return tmux->screen();
  }

  // The words a listing shows below the command line, without fish's descriptions.
  static std::set<std::string> listed(const std::string& screen) {
    std::set<std::string> words;
    std::istringstream lines(screen);
    bool below = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("READY") != std::string::npos) {
        below = true;
        continue;
      }
      if (!below) continue;
      line = std::regex_replace(line, std::regex(R"(\s\([A-Z].*?\)(?=\s{2}|\s*$))"), " ");
      std::istringstream in(line);
      for (std::string w; in >> w;)
        if (w != "COMPLETING" && w != "argument") words.insert(w);
    }
    return words;
  }

  fs::path root_;
};

TEST_P(CompletionsTmux, CommandsAndSubcommandsComplete) {
  showing("ostrawind exe", {"Tab"}, "ostrawind exec");
  for (const auto& [line, expected] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"ostrawind plugin-dev ", {"doctor", "sign", "verify", "build", "pack", "install", "add", "help"}},
           {"ostrawind auth mcp ", {"login", "status", "logout", "help"}},
       }) {
    const std::string screen = listing(line, expected);
    EXPECT_EQ(listed(screen), expected) << line << "\n" << screen;
  }
}

TEST_P(CompletionsTmux, ModelValuesAreWhatPrintModelsPrints) {
  const std::set<std::string> all = {"alpha", "beta", "beta(t)", "beta(none)"};
  std::string screen = listing("ostrawind exec --model ", all);
  EXPECT_EQ(listed(screen), all) << screen;
  EXPECT_EQ(screen.find("afile"), std::string::npos) << screen;

  // Another directory's catalog: one candidate, inserted.
  showing("ostrawind --config-dir " + (root_ / "other").string() + " exec --model ", {"Tab"}, "--model solo");
  showing("ostrawind --config-dir=" + (root_ / "other").string() + " new --model ", {"Tab"}, "--model solo");

  // A configuration that fails to load: nothing at all, not even a file name.
  screen = offering_nothing("ostrawind --config-dir " + (root_ / "missing").string() + " exec --model ");
  EXPECT_EQ(screen.find("afile"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("alpha"), std::string::npos) << screen;
}

TEST_P(CompletionsTmux, AnAttachedModelValueKeepsItsPrefix) {
  const std::string& shell = GetParam().name;
  showing("ostrawind exec --model=b", {"Tab"}, "--model=beta");
  // fish splits --model=VALUE itself, with the rule above; elvish's menu replaces the whole
  // word, as the insertion shows.
  if (shell == "fish" || shell == "elvish") return;
  const std::set<std::string> betas = {"beta", "beta(t)", "beta(none)"};
  const std::string screen = listing("ostrawind exec --model=beta", betas);
  EXPECT_EQ(listed(screen), betas) << screen;
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionsTmux,
                         ::testing::Values(Shell{"bash", {"Tab", "Tab"}}, Shell{"zsh", {"Tab"}},
                                           Shell{"fish", {"Tab"}}, Shell{"elvish", {"Tab"}}),
                         [](const auto& info) { return info.param.name; });

// The command's own edges, without a shell.
TEST(CompletionsCommand, OutputsAndFailures) {
  const std::string binary = OW_BINARY;
  const auto run = [](const std::string& command) {
    const std::string full = "bash -c " + quoted(command) + " >/tmp/ow-completions-e2e.out 2>&1";
    const int status = std::system(full.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp("/tmp/ow-completions-e2e.out"));
  };
  auto [status, out] = run(quoted(binary) + " completions");
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("error: the following required argument was not provided: shell"), std::string::npos) << out;

  // A reader that leaves after one byte ends the writer without a signal death.
  std::tie(status, out) = run(quoted(binary) + " completions bash | head -c 1 >/dev/null; echo \"status=${PIPESTATUS[0]}\"");
  EXPECT_TRUE(out == "status=0\n" || out == "status=1\n") << out;

  for (const std::string shell : {"bash", "zsh", "fish", "elvish", "powershell"}) {
    std::tie(status, out) = run(quoted(binary) + " completions " + shell);
    EXPECT_EQ(status, 0) << shell;
    // Old spellings and hidden commands are not among the words offered (`print openapi` is a
    // command of its own; the root's `openapi` is an old spelling the unit tests look for).
    EXPECT_FALSE(std::regex_search(out, std::regex(R"((^|[\s'"])(print-(commands|tools|lsp-servers|slash-commands|tui-command-actions)|schemas)([\s'"]|$))"))) << shell;
    if (shell == "bash") {
      EXPECT_TRUE(out.ends_with("\ncomplete -o nosort -o bashdefault -F _ostrawind_with_models ostrawind\n"));
    }
    if (shell == "powershell") {
      EXPECT_EQ(count_of(out, "$__ostrawind_generated_completer = {"), 1u);
      EXPECT_EQ(count_of(out, "Register-ArgumentCompleter"), 1u) << "the appended block's alone";
    }
  }
  std::remove("/tmp/ow-completions-e2e.out");
}

}  // namespace
}  // namespace ow::e2e
