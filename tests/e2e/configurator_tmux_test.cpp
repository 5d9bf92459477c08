// `ostrawind config ui` and the first-run gate on a real terminal: the real binary in tmux, in a
// fresh HOME whose user layer is the XDG one. The welcome on an empty directory, its copied
// address, the panes, saving as minimal YAML with one backup, a save refused by an unset key,
// a path taken by a directory, a termination signal, and `ostrawind` with no configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "account_files/testing/account_fixtures.hpp"
#include "base/test_peers.hpp"
#include "codex_auth/token_store.hpp"
#include "core/ids/directories.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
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
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(dir_ / "data" / "sessions"))
      stop_process(static_cast<pid_t>(record.pid));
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

  // `ostrawind new --no-attach` in the project on the saved user layer, then its GET `path`.
  boost::json::value daemon_get(const std::string& path) {
    const CommandResult spawned = run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    const std::regex line("session_id=([0-9a-z_-]+) port=([0-9]+)\n");
    if (spawned.status != 0 || !std::regex_match(spawned.out, m, line)) {
      ADD_FAILURE() << spawned.out;
      return {};
    }
    const core::SessionRecord record =
        daemon::registry::read_for_session(dir_ / "data" / "sessions", *core::SessionId::parse(m[1].str())).value();
    const std::string token =
        daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    const CommandResult got = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token + "' http://127.0.0.1:" +
                                        std::to_string(record.port) + path);
    return boost::json::parse(got.out);
  }

  std::optional<TmuxSession> tmux_;
};

// The lines of the file's top-level `key:` block, the key's own line included.
std::string top_level_block(const std::string& yaml, std::string_view key) {
  std::istringstream lines(yaml);
  std::string line, out;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '-') inside = line == std::string(key) + ":";
    if (inside) out += line + "\n";
  }
  return out;
}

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
  ASSERT_TRUE(shows("No providers")) << tmux_->screen();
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

TEST_F(configurator_tmux, TheProvidersPaneAddsRenamesAndDeletesAProvider) {
  ::setenv("OPENROUTER_API_KEY", "sk-or-configurator-test", 1);
  spit(user_file(), scripted_config(""));
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"Enter"});
  // The scripted test provider is not listed: the pane opens on its introduction.
  ASSERT_TRUE(shows("No providers")) << tmux_->screen();
  ASSERT_TRUE(shows("Press [N] to add a provider.")) << tmux_->screen();
  tmux_->send_literal("N");
  ASSERT_TRUE(shows("> Custom Responses (OpenAI-compatible)")) << tmux_->screen();
  tmux_->send_literal("open");
  ASSERT_TRUE(shows("Search: open")) << tmux_->screen();
  // Two custom kinds, OpenAI, OpenAI Codex and Opencode Go come before it.
  keys({"Down"}, 5);
  ASSERT_TRUE(shows("> OpenRouter  openrouter")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Name the new provider")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Added provider openrouter.")) << tmux_->screen();
  // The new provider's form opens; keeping it as it is writes nothing more.
  ASSERT_TRUE(shows("Edit Provider: openrouter")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("No provider changes to keep.")) << tmux_->screen();
  ASSERT_TRUE(shows("Key: ${OPENROUTER_API_KEY}")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  std::string saved = slurp(user_file());
  const std::string block = top_level_block(saved, "providers");
  EXPECT_NE(block.find("  openrouter:"), std::string::npos) << saved;
  EXPECT_NE(block.find("name: openrouter"), std::string::npos) << saved;
  EXPECT_NE(block.find("${OPENROUTER_API_KEY}"), std::string::npos) << saved;
  // The preset's own protocol, URL and key format are left out.
  EXPECT_EQ(block.find("open_router_messages"), std::string::npos) << saved;
  CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;

  // A name another provider has is refused and changes nothing; a free one renames.
  tmux_->send_literal("R");
  ASSERT_TRUE(shows("Rename Provider")) << tmux_->screen();
  keys({"BSpace"}, 10);
  tmux_->send_literal("scripted");
  keys({"Enter"});
  ASSERT_TRUE(shows("Rename Provider")) << tmux_->screen();
  ASSERT_TRUE(shows("scripted")) << tmux_->screen();
  keys({"BSpace"}, 8);
  tmux_->send_literal("router");
  keys({"Enter"});
  ASSERT_TRUE(shows("Renamed provider to router.")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  saved = slurp(user_file());
  EXPECT_NE(top_level_block(saved, "providers").find("  router:"), std::string::npos) << saved;
  EXPECT_EQ(top_level_block(saved, "providers").find("  openrouter:"), std::string::npos) << saved;

  tmux_->send_literal("X");
  ASSERT_TRUE(shows("Delete provider `router`?")) << tmux_->screen();
  keys({"Left", "Enter"});
  ASSERT_TRUE(shows("Deleted provider router.")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  saved = slurp(user_file());
  EXPECT_EQ(saved.find("router"), std::string::npos) << saved;
  EXPECT_NE(saved.find("scripted"), std::string::npos) << saved;
  validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  ::unsetenv("OPENROUTER_API_KEY");
}

TEST_F(configurator_tmux, TheProviderFormSwitchesProtocolAndAuth) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-configurator-test", 1);
  ::setenv("OW_TYPED_KEY", "sk-typed-configurator-test", 1);
  spit(user_file(),
       "providers:\n"
       "  ant:\n"
       "    kind: {type: catalog, name: anthropic}\n"
       "    auth: {type: static_key, key: \"${ANTHROPIC_API_KEY}\", format: anthropic_x_api_key}\n"
       "modelgroups:\n"
       "  ostrawind:default_model_full: ant/claude-sonnet-5\n"
       "  ostrawind:default_model_mini: ant/claude-haiku-5-5\n");
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("[E] Edit")) << tmux_->screen();
  tmux_->send_literal("E");
  ASSERT_TRUE(shows("Edit Provider: ant")) << tmux_->screen();
  ASSERT_TRUE(shows("Cache Strategy: Default")) << tmux_->screen();
  // Name, URL, Key, Protocol: the focus starts on URL.
  keys({"Down"}, 2);
  keys({"Enter"});
  ASSERT_TRUE(shows("Select Protocol")) << tmux_->screen();
  ASSERT_TRUE(shows("> Anthropic Messages  anthropic_messages")) << tmux_->screen();
  keys({"Down"}, 2);
  ASSERT_TRUE(shows("> OpenAI Responses")) << tmux_->screen();
  keys({"Enter"});
  // OpenAI Responses has a prompt cache key and no cache strategy.
  ASSERT_TRUE(shows("Prompt Cache Key: on")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Cache Strategy")) << tmux_->screen();

  // A typed key goes with No Auth and comes back with a key format.
  keys({"Up"});
  keys({"BSpace"}, 24);
  tmux_->send_literal("${OW_TYPED_KEY}");
  ASSERT_TRUE(shows("Key: ${OW_TYPED_KEY}")) << tmux_->screen();
  keys({"Down"}, 2);
  keys({"Enter"});
  ASSERT_TRUE(shows("Select Auth Format")) << tmux_->screen();
  keys({"Up"}, 5);
  keys({"Down"});
  ASSERT_TRUE(shows("> No Auth  no_auth")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Auth: no_auth")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Key: ${OW_TYPED_KEY}")) << tmux_->screen();
  keys({"Enter"});
  keys({"Down"});
  ASSERT_TRUE(shows("> Bearer Token  bearer_token")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Key: ${OW_TYPED_KEY}")) << tmux_->screen();

  // Back to a Messages protocol: OpenRouter's, by the schema's name.
  keys({"Up"});
  keys({"Enter"});
  ASSERT_TRUE(shows("> OpenAI Responses")) << tmux_->screen();
  keys({"Up"});
  ASSERT_TRUE(shows("> OpenRouter Messages  open_router_messages")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Prompt Cache Key")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Kept provider changes.")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("protocol: open_router_messages"), std::string::npos) << saved;
  EXPECT_NE(saved.find("${OW_TYPED_KEY}"), std::string::npos) << saved;
  EXPECT_NE(saved.find("bearer_token"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("OW_TYPED_KEY");
}

TEST_F(configurator_tmux, DeletingAProviderOffersToPruneTheGroupsItEmpties) {
  const std::string yaml =
      "providers:\n"
      "  a: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"http://127.0.0.1:9/v1\","
      " auth: {type: no_auth}}\n"
      "  b: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"http://127.0.0.1:9/v1\","
      " auth: {type: no_auth}}\n"
      "models:\n"
      "  a/m: {provider: a, provider_name: m, class: full, context_window: 100000}\n"
      "  b/n: {provider: b, provider_name: n, class: full, context_window: 100000}\n"
      "modelgroups:\n"
      "  solo: [a/m]\n"
      "  ostrawind:default_model_full: a/m\n"
      "autonomous_permission_matcher: {classifier_model: a/m}\n";
  for (const bool prune : {false, true}) {
    spit(user_file(), yaml);
    run("config ui");
    ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
    keys({"Enter"});
    ASSERT_TRUE(shows("> a")) << tmux_->screen();
    tmux_->send_literal("X");
    ASSERT_TRUE(shows("Delete provider `a`?")) << tmux_->screen();
    keys({"Left", "Enter"});
    ASSERT_TRUE(shows("Prune Group Members")) << tmux_->screen();
    ASSERT_TRUE(shows("solo: removed entirely (a/m)")) << tmux_->screen();
    ASSERT_TRUE(shows("[Prune]  [Skip]")) << tmux_->screen();
    if (!prune) {
      keys({"Enter"});
      ASSERT_TRUE(shows("Left unavailable members in model groups; save stays blocked.")) << tmux_->screen();
      keys({"C-s"});
      ASSERT_TRUE(shows("Save blocked by Model\u00a0Groups.")) << tmux_->screen();
      EXPECT_EQ(slurp(user_file()), yaml);
      keys({"Escape"});
      ASSERT_TRUE(shows("Unsaved changes")) << tmux_->screen();
      keys({"Down", "Enter"});  // Quit without saving
      ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
      continue;
    }
    keys({"Tab", "Enter"});
    ASSERT_TRUE(shows("Pruned unavailable members from model groups.")) << tmux_->screen();
    keys({"C-s"});
    ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
    const std::string saved = slurp(user_file());
    for (std::string_view gone : {"  a:", "a/m", "solo", "ostrawind:default_model_full", "classifier_model"})
      EXPECT_EQ(saved.find(gone), std::string::npos) << gone << "\n" << saved;
    EXPECT_NE(saved.find("b/n"), std::string::npos) << saved;
    const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
    EXPECT_EQ(validated.status, 0) << validated.out;
    keys({"Escape"});
    ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  }
}

TEST_F(configurator_tmux, ACodexProviderShowsItsTokenFile) {
  spit(user_file(), "providers:\n  cx: {kind: {type: catalog, name: codex}}\n");
  const base::Timestamp now = base::now_utc();
  codex_auth::CodexTokenRecord record = account_testing::codex_record("access-e2e", "acct-e2e");
  record.access_token_expires_at = base::Timestamp{now.seconds + 7200, 0};
  ASSERT_TRUE(codex_auth::write("codex", record));
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Login: logged in as acct-e2e; expires at " + base::format_rfc3339(*record.access_token_expires_at)))
      << tmux_->screen();
  ASSERT_TRUE(shows("[L] Relogin")) << tmux_->screen();

  // Read again on every frame: any key that redraws shows the file as it is now.
  record.access_token_expires_at = base::Timestamp{now.seconds - 7200, 0};
  ASSERT_TRUE(codex_auth::write("codex", record));
  keys({"Down"});
  ASSERT_TRUE(shows("Login: logged in as acct-e2e; expired at " + base::format_rfc3339(*record.access_token_expires_at)))
      << tmux_->screen();
  ASSERT_TRUE(codex_auth::remove("codex"));
  keys({"Down"});
  ASSERT_TRUE(shows("Login: not logged in")) << tmux_->screen();
  ASSERT_TRUE(shows("[L] Login")) << tmux_->screen();
  const auto path = core::codex_token_path("codex");
  ASSERT_TRUE(path);
  spit(*path, "{not json");
  keys({"Down"});
  ASSERT_TRUE(shows("Login: status unavailable: ")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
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
  // A value without a key is refused (an empty row would be skipped).
  tmux_->send_literal("+");
  keys({"Right"});
  ASSERT_NO_FATAL_FAILURE(type_cell("second"));
  keys({"Down"}, 3);  // past the new row to Add, Delete, Keep Changes
  keys({"Enter"});
  ASSERT_TRUE(shows("Key/value entries need a non-empty key.")) << tmux_->screen();
  keys({"Up"}, 3);  // back to the marked row, on its key
  ASSERT_NO_FATAL_FAILURE(type_cell("x-two"));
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

TEST_F(configurator_tmux, TheRemindersPaneKeepsTheDisabledListSorted) {
  spit(user_file(), scripted_config("", "daemon:\n  system_reminders:\n    disabled: [session-resumed]\n"));
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"Tab"}, 5);
  ASSERT_TRUE(shows("> Reminders")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Identifier: compaction-continuation")) << tmux_->screen();
  const std::string listed = tmux_->screen();
  const std::size_t first = listed.find("Compaction continuation");
  const std::size_t last = listed.find("Working directory deleted");
  ASSERT_NE(last, std::string::npos) << listed;
  EXPECT_LT(first, last) << listed;
  keys({"Down"});
  ASSERT_TRUE(shows("Identifier: context-pressure")) << tmux_->screen();
  ASSERT_TRUE(shows("Status: Enabled")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Status: Disabled")) << tmux_->screen();
  ASSERT_TRUE(shows(" Unsaved Changes ")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Status: Enabled")) << tmux_->screen();
  // The third activation leaves it off, beside the reminder the file already held.
  keys({"Enter"});
  ASSERT_TRUE(shows("Status: Disabled")) << tmux_->screen();
  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("disabled:\n      - context-pressure\n      - session-resumed\n"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
}

TEST_F(configurator_tmux, TheUpdatesPaneWritesTheAutomaticCheck) {
  spit(user_file(), scripted_config(""));
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"End", "BTab"});
  ASSERT_TRUE(shows("> Updates")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Automatic update check")) << tmux_->screen();
  ASSERT_TRUE(shows("Value: on (default)")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Value: off")) << tmux_->screen();
  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("updates:\n  automatic_check: false\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("channel"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
}

TEST_F(configurator_tmux, TheTuiPaneEditsNumbersAndPicksAThemeFile) {
  spit(user_file(), scripted_config("", "tui:\n  theme: dark\n"));
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"Tab"}, 9);
  ASSERT_TRUE(shows("> TUI")) << tmux_->screen();
  keys({"Enter"});
  // A press on the row opens the picker as Enter does.
  ASSERT_TRUE(shows("Theme file")) << tmux_->screen();
  click_on("Theme file");
  ASSERT_TRUE(shows("Select theme file")) << tmux_->screen();
  ASSERT_TRUE(shows("rose-pine")) << tmux_->screen();
  for (int i = 0; i < 30 && tmux_->screen().find("> rose-pine") == std::string::npos; ++i) {
    const std::string before = tmux_->screen();
    keys({"Down"});
    for (int wait = 0; wait < 100 && tmux_->screen() == before; ++wait) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shows("> rose-pine")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Updated theme file.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Select theme file")) << tmux_->screen();

  keys({"Down"}, 11);
  ASSERT_TRUE(shows("Value: 40")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Editing Width")) << tmux_->screen();
  keys({"BSpace"}, 2);
  tmux_->send_literal("70000");
  keys({"Enter"});
  ASSERT_TRUE(shows("TUI value must be a whole number from 0 to 65535.")) << tmux_->screen();
  ASSERT_TRUE(shows("Editing Width")) << tmux_->screen();
  keys({"BSpace"}, 5);
  tmux_->send_literal(" 42 ");
  keys({"Enter"});
  ASSERT_TRUE(shows("Kept TUI changes.")) << tmux_->screen();
  ASSERT_TRUE(shows("Value: 42")) << tmux_->screen();

  keys({"Down"}, 10);
  ASSERT_TRUE(shows("Config key: tui.terminal-titles")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Value: off")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Value: on")) << tmux_->screen();

  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("ostrawind://themes/rose-pine.yaml"), std::string::npos) << saved;
  EXPECT_NE(saved.find("width: 42"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("theme: rose-pine"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();

  // The interface started on the saved file paints Rose Pine's dark body text (#e0def4) and
  // warns about no theme.
  tmux_.reset();
  tmux_.emplace(TmuxOptions{{"/bin/sh", "-c",
                             "cd " + quoted(project()) + " && OSTRAWIND_TUI_COLOR_MODE=truecolor exec " + OW_BINARY},
                            120, 40});
  ASSERT_TRUE(tmux_->wait_for(literal("perms: "), 30s)) << tmux_->screen();
  bool painted = false;
  for (int i = 0; i < 500 && !painted; ++i) {
    painted = tmux_->tmux({"capture-pane", "-p", "-e", "-t", "t"}).output.find("38;2;224;222;244") != std::string::npos;
    if (!painted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(painted) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Theme file"), std::string::npos) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("invalid"), std::string::npos) << tmux_->screen();
}

TEST_F(configurator_tmux, TheDaemonPaneEditsTextsListsAndTheDefaultFacet) {
  spit(user_file(), scripted_config(""));
  spit(user_dir() / "facets" / "mine.md", "---\nname: mine\nostrawind:\n  tools: [grep]\n---\nBody.\n");
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"Tab"}, 4);
  ASSERT_TRUE(shows("> Daemon")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Command substitution")) << tmux_->screen();

  // The facet picker: the built-in facets and the user's file, in name order.
  keys({"Down", "Enter"});
  ASSERT_TRUE(shows("Select Default facet")) << tmux_->screen();
  ASSERT_TRUE(shows("orchestrate")) << tmux_->screen();
  ASSERT_TRUE(shows("Default / unset")) << tmux_->screen();
  keys({"Down", "Down"});
  ASSERT_TRUE(shows("> mine")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Updated session facet.")) << tmux_->screen();

  // Two secret words through the list editor.
  keys({"Down"}, 3);
  ASSERT_TRUE(shows(">   Secret words")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Editing Secret words")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Add List Entry")) << tmux_->screen();
  tmux_->send_literal("alpha");
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Add List Entry")) << tmux_->screen();
  keys({"Down", "Enter"});
  ASSERT_TRUE(shows("Add List Entry")) << tmux_->screen();
  tmux_->send_literal("beta");
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Add List Entry")) << tmux_->screen();
  // beta, Add, Delete, then Keep.
  keys({"Down"}, 3);
  keys({"Enter"});
  ASSERT_TRUE(shows("Kept daemon list changes.")) << tmux_->screen();

  // A group reference to no group is refused.
  keys({"Down"}, 2);
  ASSERT_TRUE(shows(">   Classifier model")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Editing Classifier model")) << tmux_->screen();
  tmux_->send_literal("@mg:none");
  keys({"Enter"});
  ASSERT_TRUE(shows("Classifier model must be a configured model name")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("Rolled back daemon edit.")) << tmux_->screen();

  // The HTTPS proxy: another scheme refused, an http address with a port kept.
  keys({"Down"}, 18);
  ASSERT_TRUE(shows(">   HTTPS proxy")) << tmux_->screen();
  keys({"Enter"});
  tmux_->send_literal("ftp://x");
  keys({"Enter"});
  ASSERT_TRUE(shows("Proxy URL must be a valid http:// or https:// URL.")) << tmux_->screen();
  keys({"BSpace"}, 7);
  tmux_->send_literal("http://proxy:3128");
  keys({"Enter"});
  ASSERT_TRUE(shows("Kept daemon changes.")) << tmux_->screen();

  // Max tool turns: letters refused with the editor as typed, 0 unsets.
  keys({"Down"}, 11);
  ASSERT_TRUE(shows(">   Max tool turns")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Editing Max tool turns")) << tmux_->screen();
  keys({"BSpace"}, 4);
  tmux_->send_literal("abc");
  keys({"Enter"});
  ASSERT_TRUE(shows("Max tool turns must be a whole number, or empty to use the default (1000).")) << tmux_->screen();
  ASSERT_TRUE(shows("Editing Max tool turns")) << tmux_->screen();
  ASSERT_TRUE(shows("abc")) << tmux_->screen();
  keys({"BSpace"}, 3);
  tmux_->send_literal("0");
  keys({"Enter"});
  ASSERT_TRUE(shows("Kept daemon changes.")) << tmux_->screen();
  ASSERT_TRUE(shows("Value: 1000")) << tmux_->screen();

  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  // The web block's writer always states its plain-HTTP switch.
  EXPECT_EQ(top_level_block(saved, "daemon"),
            "daemon:\n  web:\n    https_proxy: \"http://proxy:3128\"\n    web_fetch_disallow_http: false\n")
      << saved;
  EXPECT_EQ(top_level_block(saved, "permissions"), "permissions:\n  secret_words:\n    - alpha\n    - beta\n") << saved;
  EXPECT_EQ(top_level_block(saved, "active_session"), "active_session:\n  default_facet: mine\n") << saved;
  EXPECT_EQ(saved.find("autonomous"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();

  // A daemon started on the saved file opens its session on that facet.
  const boost::json::value state = daemon_get("/state");
  ASSERT_TRUE(state.is_object()) << state;
  EXPECT_EQ(state.at("active_facet"), "mine") << state;
}


// A custom OpenAI Responses-compatible provider's layer; `models` and `groups` are YAML blocks.
std::string custom_provider_layer(std::string_view models = {}, std::string_view groups = {}) {
  return std::string("providers:\n"
                     "  acme:\n"
                     "    kind: {type: custom_open_ai_responses}\n"
                     "    protocol: openai_responses\n"
                     "    url: \"http://127.0.0.1:9/v1\"\n"
                     "    auth: {type: static_key, key: sk-literal}\n") +
         std::string(models) + std::string(groups);
}

// The Models pane with the keyboard focus in it.
void open_models_pane(TmuxSession& tmux) {
  ASSERT_TRUE(tmux.wait_for(literal("Configure Ostrawind"), 20s)) << tmux.screen();
  tmux.send_keys({"Tab"});
  ASSERT_TRUE(tmux.wait_for(literal("> Models"), 20s)) << tmux.screen();
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(literal("Known Models"), 20s)) << tmux.screen();
}

TEST_F(configurator_tmux, AddingACustomModelReachesTheFileAndTheDaemon) {
  spit(user_file(), custom_provider_layer());
  run("config ui");
  open_models_pane(*tmux_);
  ASSERT_TRUE(shows("No models")) << tmux_->screen();
  keys({"N"});
  ASSERT_TRUE(shows("Provider (focused)")) << tmux_->screen();
  ASSERT_TRUE(shows("<type a fresh model id>")) << tmux_->screen();
  keys({"Enter"});
  keys({"Enter"});
  ASSERT_TRUE(shows("Enter or choose a model id first.")) << tmux_->screen();
  tmux_->send_literal("second");
  keys({"Enter"});
  ASSERT_TRUE(shows("Add Custom Model")) << tmux_->screen();
  ASSERT_TRUE(shows("acme/second")) << tmux_->screen();
  keys({"Down"}, 8);  // Context Window
  tmux_->send_literal("200000");
  ASSERT_TRUE(shows("compaction triggers at ~158K tokens")) << tmux_->screen();
  keys({"Down"}, 4);  // Levels
  keys({"BSpace"}, 20);
  tmux_->send_literal("low, , high");
  keys({"Down"});     // Default Level: its picker opens on the current "medium"
  keys({"Enter"});
  ASSERT_TRUE(shows("Select Default Level")) << tmux_->screen();
  keys({"Up"});
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Select Default Level")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved custom model.")) << tmux_->screen();
  ASSERT_TRUE(shows("acme/second [C]")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();

  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("acme/second:"), std::string::npos) << saved;
  EXPECT_NE(saved.find("context_window: 200000"), std::string::npos) << saved;
  EXPECT_NE(saved.find("- low\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("- high\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("- medium\n"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;

  const boost::json::value state = daemon_get("/daemon-state");
  const std::string text = boost::json::serialize(state);
  EXPECT_NE(text.find("\"acme/second\""), std::string::npos) << text;
  EXPECT_NE(text.find("200000"), std::string::npos) << text;
}

TEST_F(configurator_tmux, ModelSwitchEditRevertAndDeleteWithPrune) {
  spit(user_file(), custom_provider_layer("models:\n"
                                          "  acme/one: {provider: acme, provider_name: one, class: full, context_window: 100000}\n"
                                          "  acme/two: {provider: acme, provider_name: two, class: mini, context_window: 100000}\n",
                                          "modelgroups:\n"
                                          "  ostrawind:default_model_full: acme/one\n"
                                          "  solo: [acme/two]\n"
                                          "  outer: [\"mg:solo\"]\n"));
  run("config ui");
  open_models_pane(*tmux_);
  ASSERT_TRUE(shows(">   acme/one [C] *")) << tmux_->screen();

  // U switches the selected model off (it moves after the enabled ones) and on again.
  keys({"U"});
  ASSERT_TRUE(shows(">   acme/one [C] [off]")) << tmux_->screen();
  ASSERT_TRUE(shows("disabled")) << tmux_->screen();
  keys({"U"});
  ASSERT_TRUE(tmux_->wait_gone("[off]")) << tmux_->screen();

  // E edits; a failed save keeps the form; Esc cancels.
  keys({"E"});
  ASSERT_TRUE(shows("Edit Model: acme/one")) << tmux_->screen();
  keys({"BSpace"}, 20);  // the Name
  keys({"C-s"});
  ASSERT_TRUE(shows("Model name cannot be empty.")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("Cancelled add model.")) << tmux_->screen();

  // X deletes a custom model; the group naming it, and the group naming that group, are offered.
  keys({"Down"});
  ASSERT_TRUE(shows(">   acme/two [C]")) << tmux_->screen();
  keys({"X"});
  ASSERT_TRUE(shows("Delete custom model `acme/two`?")) << tmux_->screen();
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(shows("solo: removed entirely (acme/two)")) << tmux_->screen();
  ASSERT_TRUE(shows("outer: removed entirely (mg:solo)")) << tmux_->screen();
  keys({"Right"});
  keys({"Enter"});
  ASSERT_TRUE(shows("Pruned unavailable members from model groups.")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_EQ(saved.find("acme/two"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("solo"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("outer"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
}

TEST_F(configurator_tmux, CatalogOverrideKeepsOnlyTheChangedKeyAndReverts) {
  spit(user_file(), "providers:\n  ds: {kind: {type: catalog, name: deepseek}, auth: {type: static_key, key: sk-literal}}\n"
                    "modelgroups:\n  ostrawind:default_model_full: ds/deepseek-v4-pro\n"
                    "  ostrawind:default_model_mini: ds/deepseek-v4-flash\n");
  run("config ui");
  open_models_pane(*tmux_);
  ASSERT_TRUE(shows(">   ds/deepseek-v4-pro *")) << tmux_->screen();
  keys({"E"});
  ASSERT_TRUE(shows("Edit Model: ds/deepseek-v4-pro")) << tmux_->screen();
  ASSERT_FALSE(tmux_->screen().find("Revert to Catalog") != std::string::npos) << tmux_->screen();
  keys({"Down"}, 60);  // Cancel, below Save
  keys({"Up"}, 2);     // Cache Warming Interval (s), the last field
  tmux_->send_literal("900");
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved custom model.")) << tmux_->screen();
  ASSERT_TRUE(shows("ds/deepseek-v4-pro [+]")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string models = top_level_block(slurp(user_file()), "models");
  EXPECT_NE(models.find("ds/deepseek-v4-pro"), std::string::npos) << models;
  EXPECT_NE(models.find("    cache_warming_interval_secs: 900\n"), std::string::npos) << models;
  EXPECT_EQ(std::count(models.begin(), models.end(), '\n'), 3) << models;

  keys({"E"});
  ASSERT_TRUE(shows("Revert to Catalog")) << tmux_->screen();
  keys({"Down"}, 60);  // past Save: Revert to Catalog, then Cancel
  keys({"Up"});
  keys({"Enter"});
  ASSERT_TRUE(shows("Reverted model to catalog.")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  EXPECT_EQ(top_level_block(slurp(user_file()), "models"), "") << slurp(user_file());
}

// Two full models, one with two reasoning levels, and a mini model.
std::string tiers_yaml() {
  return custom_provider_layer(
      "models:\n"
      "  tiny: {provider: acme, provider_name: tiny-1, class: full, context_window: 100000}\n"
      "  deep: {provider: acme, provider_name: deep-1, class: full, context_window: 100000,\n"
      "         reasoning: {type: effort, effort_set: custom, can_disable: true, levels: [low, high]}}\n"
      "  small: {provider: acme, provider_name: small-1, class: mini, context_window: 100000}\n");
}

TEST_F(configurator_tmux, ASaveWithoutAFullDefaultAsksForOne) {
  const std::string yaml = tiers_yaml();
  spit(user_file(), yaml);
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Choose a full default before saving; it is stored as the model group")) << tmux_->screen();
  ASSERT_TRUE(shows("Select Full Default")) << tmux_->screen();
  EXPECT_EQ(slurp(user_file()), yaml);
  // The search is in lower case; choosing lets the save go on.
  tmux_->send_literal("TIN");
  ASSERT_TRUE(shows("Search: TIN")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("  deep  ")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("  \"ostrawind:default_model_full\": tiny\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("defaults:"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
}

TEST_F(configurator_tmux, DOnAModelMakesItATiersDefaultWithItsEffort) {
  spit(user_file(), tiers_yaml());
  run("config ui");
  open_models_pane(*tmux_);
  // The rows in the file's order under their provider: tiny, deep, small.
  const auto select = [&](std::string_view model, int row) {
    keys({"Up"}, 4);
    keys({"Down"}, row);
    ASSERT_TRUE(shows(">   " + std::string(model))) << tmux_->screen();
  };
  select("deep", 1);
  // "Default" writes the plain name; then high.
  for (const std::string_view effort : {"", "(high)"}) {
    tmux_->send_literal("D");
    ASSERT_TRUE(shows("Set deep as default for:")) << tmux_->screen();
    ASSERT_TRUE(shows("Full models are the main conversation model")) << tmux_->screen();
    keys({"Enter"});
    ASSERT_TRUE(shows("Set deep as full default. Choose effort:")) << tmux_->screen();
    if (!effort.empty()) keys({"Down", "Down"});
    keys({"Enter"});
    ASSERT_TRUE(shows("Selected deep" + std::string(effort) + " as the full default.")) << tmux_->screen();
    ASSERT_TRUE(tmux_->wait_gone("Selected deep")) << tmux_->screen();
  }
  // A model without reasoning goes straight to its tier.
  select("small", 2);
  tmux_->send_literal("D");
  ASSERT_TRUE(shows("Set small as default for:")) << tmux_->screen();
  keys({"Down", "Enter"});
  ASSERT_TRUE(shows("Selected small as the mini default.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Selected small")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("  \"ostrawind:default_model_full\": \"deep(high)\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("  \"ostrawind:default_model_mini\": small\n"), std::string::npos) << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();

  const boost::json::value state = daemon_get("/state");
  ASSERT_TRUE(state.is_object()) << state;
  EXPECT_EQ(state.at("active_model"), "deep") << state;
  EXPECT_EQ(state.at("active_reasoning_effort"), "high") << state;
}

TEST_F(configurator_tmux, TheModelGroupsPaneCreatesEditsAndDrawsGroups) {
  spit(user_file(), scripted_config("", "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n"
                                        "modelgroups:\n  loop: \"@mg:loop\"\n"));
  run("config ui");
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
  keys({"Tab"}, 2);
  ASSERT_TRUE(shows("> Model\u00a0Groups")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Authored")) << tmux_->screen();
  // The self-referencing group: one unrolled level, then the cycle, nothing deeper.
  keys({"Down"}, 20);
  ASSERT_TRUE(shows("> loop")) << tmux_->screen();
  ASSERT_TRUE(shows("  @mg:loop (unrolled)")) << tmux_->screen();
  ASSERT_TRUE(shows("    @mg:loop (cycle)")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("      @mg:loop"), std::string::npos) << tmux_->screen();
  // A cycle blocks the save: the group goes.
  tmux_->send_literal("X");
  ASSERT_TRUE(shows("Removed model group loop (save to persist).")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Removed model group loop")) << tmux_->screen();

  // Blank and reserved names are refused.
  tmux_->send_literal("N");
  ASSERT_TRUE(shows("New Model Group")) << tmux_->screen();
  tmux_->send_literal("  ");
  keys({"Enter"});
  ASSERT_TRUE(shows("Group name must not be empty.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Group name must not be empty.")) << tmux_->screen();
  tmux_->send_literal("N");
  ASSERT_TRUE(shows("New Model Group")) << tmux_->screen();
  tmux_->send_literal("ostrawind:foo");
  keys({"Enter"});
  ASSERT_TRUE(shows("Reserved ostrawind: names are limited to the shipped groups; ostrawind:foo is not one of them"))
      << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Reserved ostrawind:")) << tmux_->screen();

  // fast: created holding the full default, then tiny and small added, small moved up.
  tmux_->send_literal("N");
  ASSERT_TRUE(shows("New Model Group")) << tmux_->screen();
  tmux_->send_literal("fast");
  keys({"Enter"});
  ASSERT_TRUE(shows("Created model group fast.")) << tmux_->screen();
  ASSERT_TRUE(shows("> @mg:ostrawind:default_model_full")) << tmux_->screen();
  tmux_->send_literal("D");
  ASSERT_TRUE(shows("No entries.")) << tmux_->screen();
  for (const std::string_view model : {"tiny", "small"}) {
    keys({"Enter"});
    ASSERT_TRUE(shows("Add List Entry")) << tmux_->screen();
    tmux_->send_literal(model);
    ASSERT_TRUE(shows("Search: " + std::string(model))) << tmux_->screen();
    keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_gone("Add List Entry")) << tmux_->screen();
    keys({"Down"});
  }
  keys({"Up"});
  ASSERT_TRUE(shows("> small")) << tmux_->screen();
  keys({"M-Up"});
  ASSERT_TRUE(shows("> small")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Updated model group fast.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Updated model group fast.")) << tmux_->screen();

  // One member: a single selector, and a new group's reference to the full default saves as it
  // is. Esc rolls an edit back.
  tmux_->send_literal("N");
  tmux_->send_literal("solo");
  keys({"Enter"});
  ASSERT_TRUE(shows("Created model group solo.")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Updated model group solo.")) << tmux_->screen();
  tmux_->send_literal("E");
  tmux_->send_literal("D");
  keys({"Escape"});
  ASSERT_TRUE(shows("Rolled back model group members edit.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Rolled back model group")) << tmux_->screen();

  keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
  const std::string saved = slurp(user_file());
  EXPECT_EQ(top_level_block(saved, "modelgroups"),
            "modelgroups:\n  fast:\n    - small\n    - tiny\n  solo: \"@mg:ostrawind:default_model_full\"\n")
      << saved;
  const CommandResult validated = run_shell(std::string(OW_BINARY) + " config validate --user 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;
  keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
