// The language-server hint through the real daemon that `ostrawind new --no-attach` starts in a
// fresh HOME, its model a python3 Chat Completions server that records every request: a read of
// a C++ file in a project with a compile_commands.json tells the model once per session that
// clangd is missing when the daemon's PATH lacks it, and nothing when the Debian clangd is on it;
// two servers of a catalog override give at most one reminder; a switched-off kind gives none.
// Every decided server is latched in the session scratch pad, across turns and a restart.
#include <unistd.h>

#include "reminder_session.hpp"

namespace ow::e2e {
namespace {

using namespace reminders;

constexpr std::string_view kClangdMissing = "LSP `clangd` not found for working with `.cpp` files.";

std::string read_of(std::string_view path) {
  return "[calls=1] [call file_read {\"path\": \"" + std::string(path) + "\"}]";
}

class lsp_hint : public ReminderSession {
 protected:
  void SetUp() override {
    ReminderSession::SetUp();
    spit(tree_.project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: glob}, {tool: file_read}]\n");
    spit(tree_.project() / "compile_commands.json", "[]\n");
    spit(tree_.project() / "main.cpp", "int main() { return 0; }\n");
    spit(tree_.project() / "other.cpp", "int other() { return 1; }\n");
    fs::create_directories(bin());
  }

  fs::path bin() const { return tree_.dir_.path() / "bin"; }

  // The user layer's daemon block gains `yaml` (indented under "daemon:").
  void user_daemon(std::string_view yaml) {
    const fs::path path = tree_.dir_.path() / "xdg/config/ostrawind/config.yaml";
    spit(path, slurp(path) + std::string(yaml));
  }

  // A PATH of every program in /usr/bin but clangd: links in a directory of our own.
  std::string path_without_clangd() {
    const fs::path dir = tree_.dir_.path() / "usr-bin-without-clangd";
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator("/usr/bin")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("clangd")) continue;
      std::error_code ec;
      fs::create_symlink(entry.path(), dir / name, ec);
    }
    return bin().string() + ":" + dir.string();
  }

  void start_with_path(const std::string& path) {
    path_ = path;
    adopt(run_with_path("new --no-attach"));
  }
  void restart_with_path() {
    stop();
    adopt(run_with_path("continue " + id_ + " --no-attach"));
  }
  CommandResult run_with_path(const std::string& args) {
    return run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ PATH=" + quoted(fs::path(path_)) + " " +
                     OW_BINARY + " " + args + " 2>" + quoted(tree_.logs() / "stderr.txt"));
  }

  std::string log() const { return read_or_empty(log_path()); }
  // The reminders of the log, by their slug's record.
  std::size_t logged_hints() const { return count_of(log(), "\"slug\":\"lsp-server-missing\""); }
  std::size_t latches(std::string_view server) const {
    return count_of(log(), "\"key\":\"builtin.lsp.card." + std::string(server) + "\"");
  }
  // The request that answered the read of `plan`'s turn, once the result was in.
  Request after_read(std::string_view plan) const {
    const std::vector<Request> requests = requests_of(plan);
    EXPECT_EQ(requests.size(), 2u) << plan;
    return requests.empty() ? Request{} : requests.back();
  }

  std::string path_;
};

TEST_F(lsp_hint, WithoutClangdTheModelIsToldOncePerSession) {
  start_with_path(path_without_clangd());
  turn("first look " + read_of("main.cpp"));
  EXPECT_EQ(after_read("first look").count(kClangdMissing), 1u) << daemon_problems();
  EXPECT_EQ(requests_of("first look").front().count(kClangdMissing), 0u);
  EXPECT_EQ(logged_hints(), 1u);
  EXPECT_EQ(latches("clangd"), 1u);
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "reminder lsp-server-missing") == 1; })) << events();
  EXPECT_EQ(count_of(events(), "reminder lsp-server-missing logged=1"), 1u);

  turn("second look " + read_of("other.cpp"));
  EXPECT_EQ(after_read("second look").count(kClangdMissing), 1u) << "only the first one, in the history";
  EXPECT_EQ(logged_hints(), 1u);
  EXPECT_EQ(latches("clangd"), 1u);

  restart_with_path();
  turn("after the restart " + read_of("other.cpp"));
  EXPECT_EQ(after_read("after the restart").count(kClangdMissing), 1u);
  EXPECT_EQ(logged_hints(), 1u) << "the latch came back with the session";
  EXPECT_EQ(latches("clangd"), 1u);
  EXPECT_EQ(count_of(events(), "reminder lsp-server-missing"), 1u) << events();
}

TEST_F(lsp_hint, WithClangdOnPathNothingIsSaidAndTheServerIsLatched) {
  OW_SKIP_WITHOUT_PEER(::access("/usr/bin/clangd", X_OK) == 0, "clangd");
  start_with_path("/usr/bin:/bin");
  turn("look " + read_of("main.cpp"));
  EXPECT_EQ(after_read("look").count("not found for working with"), 0u);
  EXPECT_EQ(logged_hints(), 0u);
  EXPECT_EQ(latches("clangd"), 1u) << daemon_problems();
}

// Two custom servers for .zz files; the first is missing, the second missing or on PATH.
TEST_F(lsp_hint, TwoServersForOneFileGiveAtMostOneReminder) {
  user_daemon("  lsp:\n    servers:\n"
              "      alpha-ls: {command: alpha-ls-bin, file_types: [zz], root_markers: [zz.toml]}\n"
              "      beta-ls: {command: beta-ls-bin, file_types: [zz], root_markers: [zz.toml]}\n");
  spit(tree_.project() / "zz.toml", "");
  spit(tree_.project() / "a.zz", "zz\n");
  spit(tree_.project() / "b.zz", "zz\n");
  start_with_path(path_without_clangd());
  turn("neither runs " + read_of("a.zz"));
  const Request neither = after_read("neither runs");
  EXPECT_EQ(neither.count("LSP `alpha-ls` not found for working with `.zz` files."), 1u) << daemon_problems();
  EXPECT_EQ(neither.count("LSP `beta-ls`"), 0u);
  EXPECT_EQ(logged_hints(), 1u);
  EXPECT_EQ(latches("alpha-ls"), 1u);
  EXPECT_EQ(latches("beta-ls"), 1u);
}

TEST_F(lsp_hint, AWorkingServerSilencesTheMissingOne) {
  user_daemon("  lsp:\n    servers:\n"
              "      alpha-ls: {command: alpha-ls-bin, file_types: [zz], root_markers: [zz.toml]}\n"
              "      beta-ls: {command: beta-ls-bin, file_types: [zz], root_markers: [zz.toml]}\n");
  spit(tree_.project() / "zz.toml", "");
  spit(tree_.project() / "a.zz", "zz\n");
  spit(bin() / "beta-ls-bin", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin() / "beta-ls-bin", fs::perms::owner_all);
  start_with_path(path_without_clangd());
  turn("one runs " + read_of("a.zz"));
  EXPECT_EQ(after_read("one runs").count("not found for working with"), 0u);
  EXPECT_EQ(logged_hints(), 0u);
  EXPECT_EQ(latches("alpha-ls"), 1u) << daemon_problems();
  EXPECT_EQ(latches("beta-ls"), 1u);
}

TEST_F(lsp_hint, ASwitchedOffKindIsNotDeliveredButStillLatched) {
  user_daemon("  system_reminders:\n    disabled: [lsp-server-missing]\n");
  start_with_path(path_without_clangd());
  turn("quietly " + read_of("main.cpp"));
  EXPECT_EQ(after_read("quietly").count("not found for working with"), 0u);
  EXPECT_EQ(logged_hints(), 0u);
  EXPECT_EQ(latches("clangd"), 1u) << daemon_problems();
  EXPECT_EQ(count_of(events(), "reminder lsp-server-missing"), 0u) << events();
}

}  // namespace
}  // namespace ow::e2e
