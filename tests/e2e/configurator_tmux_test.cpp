// `ostrawind config ui` and the first-run gate on a real terminal: the real binary in tmux, in a
// fresh HOME whose user layer is the XDG one. The welcome on an empty directory, its copied
// address, the panes, saving as minimal YAML with one backup, a save refused by an unset key,
// a path taken by a directory, a termination signal, and `ostrawind` with no configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/test_peers.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

class configurator_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    // Nothing anywhere unless a test writes it.
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  // Two-word pane titles hold a no-break space, and so does the screen tmux captures.
  fs::path user_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path user_file() const { return user_dir() / "config.yaml"; }

  void run(const std::string& command) {
    tmux_.reset();
    const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " " + command +
                               "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 140, 44});
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  std::string alternate_on() const {
    std::string out = tmux_->tmux({"display-message", "-p", "-t", "t", "#{alternate_on}"}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A left press and release on the first cell of `text` on the screen.
  void click_on(std::string_view text) const {
    std::istringstream lines(tmux_->screen());
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
      const std::size_t at = line.find(text);
      if (at == std::string::npos) continue;
      int column = 1;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
      const auto sgr = [&](char end) { return "\x1b[<0;" + std::to_string(column) + ";" + std::to_string(row + 1) + end; };
      tmux_->send_bytes(sgr('M') + sgr('m'));
      return;
    }
    ADD_FAILURE() << "no row holds " << text << "\n" << tmux_->screen();
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(user_dir()))
      if (e.path().extension() == ".bak") out.push_back(e.path());
    return out;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string configui_log() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "data"))
      if (e.path().filename().string().ends_with("-configui.log")) return slurp(e.path());
    return {};
  }
  // The configurator under the pane's shell.
  pid_t configurator_pid() const {
    std::string shell = tmux_->tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).output;
    while (!shell.empty() && shell.back() == '\n') shell.pop_back();
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
  }

  // The Data pane with the keyboard focus in it.
  void open_data_pane() {
    ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
    for (int i = 0; i < 10; ++i) tmux_->send_keys({"Tab"});
    ASSERT_TRUE(shows("> Data")) << tmux_->screen();
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(shows("Automatic crash reporting")) << tmux_->screen();
  }
  void keys(std::initializer_list<std::string> names, int times = 1) const {
    for (int i = 0; i < times; ++i)
      for (const std::string& name : names) tmux_->send_keys({name});
  }
  // Types a cell of the headers table: Enter opens its editor, Enter commits it.
  void type_cell(std::string_view text) const {
    keys({"Enter"});
    ASSERT_TRUE(shows("Edit Value")) << tmux_->screen();
    tmux_->send_literal(text);
    keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_gone("Edit Value")) << tmux_->screen();
  }

  std::optional<TmuxSession> tmux_;
};

TEST_F(configurator_tmux, AnEmptyDirectoryOpensOnTheWelcomeAndLeavesNothingBehind) {
  run("config ui");
  ASSERT_TRUE(shows("Welcome to Ostrawind!")) << tmux_->screen();
  EXPECT_EQ(alternate_on(), "1");
  ASSERT_TRUE(shows("https://ostrawind.dev/docs")) << tmux_->screen();
  click_on("https://ostrawind.dev/docs");
  ASSERT_TRUE(shows("Copied https://ostrawind.dev/docs")) << tmux_->screen();
  // A press on plain text copies nothing and keeps the dialog.
  click_on("To get set up:");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Welcome to Ostrawind!")) << tmux_->screen();
  ASSERT_TRUE(shows("> Providers")) << tmux_->screen();
  ASSERT_TRUE(shows("No providers configured.")) << tmux_->screen();
  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(shows("> Models")) << tmux_->screen();
  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(shows("> Model\u00a0Groups")) << tmux_->screen();
  tmux_->send_keys({"BTab"});
  ASSERT_TRUE(shows("> Models")) << tmux_->screen();
  tmux_->send_keys({"End"});
  ASSERT_TRUE(shows("Pending Minimal YAML")) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  EXPECT_EQ(alternate_on(), "0");
  EXPECT_FALSE(fs::exists(user_file()));
  EXPECT_TRUE(!fs::exists(user_dir()) || fs::is_empty(user_dir()));
  const std::string log = configui_log();
  EXPECT_NE(log.find("configurator started"), std::string::npos) << log;
  EXPECT_NE(log.find("configurator closed"), std::string::npos) << log;
}

TEST_F(configurator_tmux, SavingWritesMinimalYamlWithOneBackup) {
  spit(user_file(), "# written by hand\n" + scripted_config(""));
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  ASSERT_TRUE(shows(" Saved ")) << tmux_->screen();
  ASSERT_TRUE(shows("scripted [openai-compatible]")) << tmux_->screen();
  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_EQ(saved.find("# written by hand"), std::string::npos) << saved;
  EXPECT_NE(saved.find("scripted"), std::string::npos) << saved;
  EXPECT_EQ(mode_of(user_file()), 0600u);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(mode_of(backups().front()), 0600u);
  EXPECT_NE(slurp(backups().front()).find("# written by hand"), std::string::npos);

  // The status goes after its three seconds; the second save shows it again, with no backup.
  ASSERT_TRUE(tmux_->wait_gone("Saved config.")) << tmux_->screen();
  tmux_->send_keys({"End"});
  ASSERT_TRUE(shows("> Validate\u00a0and\u00a0Save")) << tmux_->screen();
  tmux_->send_keys({"Enter"});  // into the pane
  tmux_->send_keys({"Enter"});  // its save
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(slurp(user_file()), saved);
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();

  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
}

TEST_F(configurator_tmux, AnUnsetKeyVariableIsShownAndRefusesTheSave) {
  ::unsetenv("OW_CONFIGURATOR_MISSING_KEY");
  const std::string yaml =
      "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
      "    url: \"http://127.0.0.1:9/v1\"\n    auth: {type: static_key, key: \"${OW_CONFIGURATOR_MISSING_KEY}\"}\n"
      "models:\n  tiny: {provider: fake, provider_name: tiny-1, class: full, context_window: 100000}\n";
  spit(user_file(), yaml);
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  ASSERT_TRUE(shows(" Validation Errors ")) << tmux_->screen();
  tmux_->send_keys({"End"});
  ASSERT_TRUE(shows("Providers / providers.fake.auth.key:")) << tmux_->screen();
  ASSERT_TRUE(shows("blocked: resolve 1 issue(s) before saving")) << tmux_->screen();
  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Save failed: config has unresolved validation errors: providers.fake.auth.key: ")) << tmux_->screen();
  EXPECT_EQ(slurp(user_file()), yaml);
  EXPECT_TRUE(backups().empty());
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  EXPECT_EQ(alternate_on(), "0");
}

TEST_F(configurator_tmux, APathTakenByADirectoryEndsBeforeTheTerminalIsTaken) {
  fs::create_directories(user_file());
  run("config ui");
  ASSERT_TRUE(shows("exit=1")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("Error: config path " + user_file().string() + " exists but is not a file"),
            std::string::npos)
      << tmux_->screen();
  EXPECT_EQ(alternate_on(), "0");
}

TEST_F(configurator_tmux, ATerminationSignalGivesTheTerminalBack) {
  run("config configure");
  ASSERT_TRUE(shows("Welcome to Ostrawind!")) << tmux_->screen();
  ASSERT_EQ(alternate_on(), "1");
  const pid_t pid = configurator_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  EXPECT_EQ(alternate_on(), "0");
  EXPECT_FALSE(fs::exists(user_file()));
}

TEST_F(configurator_tmux, NoConfigurationAnywhereOpensTheConfigurator) {
  run("");
  ASSERT_TRUE(shows("Welcome to Ostrawind!")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Welcome to Ostrawind!")) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=1")) << tmux_->screen();
  const std::string screen = tmux_->screen();
  EXPECT_NE(screen.find("No Ostrawind config was found. Run `ostrawind --config-dir"), std::string::npos) << screen;
  EXPECT_EQ(alternate_on(), "0");
}

TEST_F(configurator_tmux, TheDataPaneWritesTheTelemetryBlock) {
  spit(user_file(), scripted_config(""));
  run("config ui");
  open_data_pane();
  keys({"Down", "Enter"});  // Telemetry trace export: on
  ASSERT_TRUE(shows("Collector endpoint")) << tmux_->screen();
  ASSERT_TRUE(shows("Service name")) << tmux_->screen();
  ASSERT_TRUE(shows(" Unsaved Changes ")) << tmux_->screen();
  keys({"Down", "Down", "Enter"});
  ASSERT_TRUE(shows("Editing Collector endpoint")) << tmux_->screen();
  keys({"BSpace"}, 40);
  keys({"Enter"});
  ASSERT_TRUE(shows("Endpoint must not be empty.")) << tmux_->screen();
  ASSERT_TRUE(shows("Editing Collector endpoint")) << tmux_->screen();
  tmux_->send_literal("http://127.0.0.1:4999");
  keys({"Enter"});
  ASSERT_TRUE(shows("Kept data changes.")) << tmux_->screen();

  keys({"Down", "Enter"});
  ASSERT_TRUE(shows("Editing Headers")) << tmux_->screen();
  tmux_->send_literal("+");
  ASSERT_NO_FATAL_FAILURE(type_cell("x-one"));
  keys({"Right"});
  ASSERT_NO_FATAL_FAILURE(type_cell("first"));
  tmux_->send_literal("+");
  keys({"Down"}, 3);  // past the new row to Add, Delete, Keep Changes
  keys({"Enter"});
  ASSERT_TRUE(shows("Key/value entries need a non-empty key.")) << tmux_->screen();
  keys({"Up"}, 3);  // back to the marked row
  ASSERT_NO_FATAL_FAILURE(type_cell("x-two"));
  keys({"Right"});
  ASSERT_NO_FATAL_FAILURE(type_cell("second"));
  keys({"Down"}, 3);
  keys({"Enter"});
  ASSERT_TRUE(shows("Kept telemetry headers changes.")) << tmux_->screen();
  ASSERT_TRUE(shows("2 headers")) << tmux_->screen();

  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("telemetry:"), std::string::npos) << saved;
  EXPECT_NE(saved.find("http://127.0.0.1:4999"), std::string::npos) << saved;
  EXPECT_NE(saved.find("http/protobuf"), std::string::npos) << saved;
  EXPECT_NE(saved.find("x-one: first"), std::string::npos) << saved;
  EXPECT_NE(saved.find("x-two: second"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;

  // Export off: the block goes at the next save; crash reporting saved as off.
  keys({"Up"}, 3);
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Collector endpoint")) << tmux_->screen();
  keys({"Up", "Enter"});
  ASSERT_TRUE(shows(" Unsaved Changes ")) << tmux_->screen();
  // The first save's status may still be up; the second one's is a new one.
  ASSERT_TRUE(tmux_->wait_gone("Saved config.")) << tmux_->screen();
  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string off = slurp(user_file());
  EXPECT_EQ(off.find("telemetry"), std::string::npos) << off;
  EXPECT_NE(off.find("automatic_crash_reporting: false"), std::string::npos) << off;
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
}

TEST_F(configurator_tmux, RolledBackDataEditsLeaveTheDraftUnchanged) {
  spit(user_file(), scripted_config("", "telemetry:\n  protocol: http/protobuf\n  endpoint: \"http://127.0.0.1:4318\"\n"));
  run("config ui");
  open_data_pane();
  ASSERT_TRUE(shows("Collector endpoint")) << tmux_->screen();
  keys({"Down"}, 3);
  keys({"Enter"});
  ASSERT_TRUE(shows("Editing Collector endpoint")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("Rolled back data edit.")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Editing Collector endpoint")) << tmux_->screen();
  tmux_->send_literal("x");
  keys({"BSpace", "Down", "Enter"});
  ASSERT_TRUE(shows("No data changes to keep.")) << tmux_->screen();
  keys({"Down", "Enter"});
  ASSERT_TRUE(shows("Editing Headers")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("Editing Headers")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("Rolled back telemetry headers edit.")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find(" Unsaved Changes "), std::string::npos) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find(" Saved "), std::string::npos) << tmux_->screen();
  // Nothing changed, so Esc leaves at once.
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
