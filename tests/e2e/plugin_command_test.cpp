// `ostrawind plugin list` and `plugin status` against the real binary in a fresh HOME with the
// configuration in the user layer: packages made by the fixture scripts and installed with
// `plugin-dev install`, a daemon from `ostrawind new --no-attach` whose capability question a
// python client answers on /events, and the listing read back beside that daemon's GET /plugins.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "cli_session.hpp"
#include "core/ids/project_key.hpp"
#include "e2e_helpers.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

const fs::path kFixtures = OW_PLUGIN_FIXTURES_DIR;
const fs::path kScripts = OW_PLUGIN_FIXTURE_SCRIPTS;
const fs::path kEvents = fs::path(OW_SOURCE_DIR) / "tests/e2e/plugin_events.py";
const std::string kGrant = R"({"kind":"capability_answer","granted":true})";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class PluginCommand : public ::testing::Test {
 protected:
  PluginCommand() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "work"})
      fs::create_directories(dir_ / d);
    // `conf`'s value is one its schema rejects.
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config("        - {matcher: {history_contains: \"say hi\"}, response: {text: \"hello there\"}}\n",
                         "plugin_trust:\n  allow_unsigned_local: true\nplugins:\n  conf: {n: \"x\"}\n"));
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    ::unsetenv("OSTRAWIND_CONFIG_PATH");
    ::unsetenv("OSTRAWIND_PLUGIN_APPROVALS_DIR");
  }
  ~PluginCommand() override {
    for (const CliSession& s : sessions_) (void)s.request(work() / "terminate.json", "POST", "/terminate", "{}");
  }

  fs::path project() const { return dir_ / "project"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path sessions() const { return dir_ / "xdg/data/ostrawind/sessions"; }
  fs::path key_dir() const {
    return dir_ / "xdg/config/ostrawind/projects" / *core::canonical_project_key(project());
  }

  // The demo module with its capabilities and the extra declaration sections, packed as `file`
  // under the manifest name `name`, and installed into the project.
  // `plugin-dev install` refuses a file whose name is not the manifest's: such a package is
  // copied in by hand.
  fs::path install(const std::string& file, const std::string& name, const std::string& sections = "",
                   const std::string& description = "A demo plugin") {
    const fs::path wasm = work() / (file + ".wasm");
    const std::string add = "python3 " + quoted(kScripts / "add_sections.py") + " " + quoted(kFixtures / "demo.wasm") +
                            " " + quoted(wasm) + " --json 'ostrawind.capabilities.v1=[\"shell\",\"read_files\"]'" +
                            sections;
    EXPECT_EQ(run_shell(add).status, 0) << add;
    const fs::path manifest = work() / (file + ".manifest.json");
    spit(manifest, R"({"name":")" + name + R"(","version":"0.1.0","description":")" + description + R"("})");
    const std::string pack = "python3 " + quoted(kScripts / "make_package.py") + " " + quoted(work() / file) + " " +
                             quoted(manifest) + " " + quoted(wasm);
    EXPECT_EQ(run_shell(pack).status, 0) << pack;
    const fs::path target = key_dir() / "plugins" / file;
    if (file != name + ".ow-plugin") {
      fs::create_directories(target.parent_path());
      fs::copy_file(work() / file, target, fs::copy_options::overwrite_existing);
      return target;
    }
    const Ran installed = ostrawind("plugin-dev install --force " + quoted(work() / file));
    EXPECT_EQ(installed.status, 0) << installed.err;
    return target;
  }

  // As root, permission bits alone do not make a file unreadable: the commands and the daemon
  // then run without the capabilities that bypass them.
  static std::string drop_capabilities() {
    return ::geteuid() == 0 ? "setpriv --bounding-set -dac_override,-dac_read_search " : "";
  }
  Ran ostrawind(const std::string& args, const std::string& env = {}) {
    const fs::path err = work() / "stderr.txt";
    CommandResult r = run_shell("cd " + quoted(project()) + " && env -u TMUX " + env + " " + drop_capabilities() +
                                OW_BINARY " " + args + " 2>" + quoted(err));
    return {r.status, r.out, slurp(err)};
  }

  // Follows /events, answering the capability question, until `outcomes` plugin outcomes.
  void follow(const CliSession& s, int outcomes) {
    const std::string cmd = "python3 " + quoted(kEvents) + " --port " + std::to_string(s.port) + " --token=" + s.token +
                            " --out " + quoted(work() / "events.jsonl") + " --stop-after " + std::to_string(outcomes) +
                            " --timeout 60 --answer '" + kGrant + "'";
    (void)run_shell(cmd);
  }

  // The table's row for `name`, as printed.
  static std::string row_of(const std::string& table, const std::string& name) {
    for (const std::string& line : lines_of(table))
      if (line.starts_with(name + " ")) return line;
    return {};
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::vector<CliSession> sessions_;
};

constexpr std::string_view kHeader =
    "NAME                     VERSION      DIGEST           PROVENANCE     APPROVAL\n";

TEST_F(PluginCommand, ListsWhatTheDaemonLoadsAndStatusShowsIt) {
  const fs::path demo = install("demo.ow-plugin", "demo");
  install("conf.ow-plugin", "conf",
          " 'ostrawind.config_schema.v1={\"type\":\"object\",\"properties\":{\"n\":{\"type\":\"integer\"}}}'");
  install("other.ow-plugin", "stranger");
  fs::permissions(install("unread.ow-plugin", "unread"), fs::perms::none);

  const Ran first = ostrawind("plugin list");
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string digest = first.out.substr(kHeader.size() + 38, 16);
  EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{16}"))) << first.out;
  EXPECT_EQ(first.out, std::string(kHeader) + "demo                     0.1.0        " + digest +
                           " unsigned-local re-approval needed (no approval record)\n");
  // The warnings in discovery order, one per bad package and the unsigned note.
  const std::vector<std::string> warnings = lines_of(first.err);
  ASSERT_EQ(warnings.size(), 4u) << first.err;
  EXPECT_EQ(warnings[0],
            "warning: conf: plugin config rejected: plugin config failed schema validation: instance at /n: \"x\" is "
            "not of type \"integer\" (schema at /properties/n/type)");
  EXPECT_EQ(warnings[1], "warning: demo: Package is unsigned; creator not validated.");
  EXPECT_EQ(warnings[2], "warning: other: manifest name does not match the discovered plugin name");
  EXPECT_EQ(warnings[3], "warning: unread: package read failed: Permission denied (os error 13)");

  // A daemon asks about the one package that passed, and is told yes.
  auto started = CliSession::start(project(), sessions(), drop_capabilities());
  ASSERT_TRUE(started) << started.error();
  sessions_.push_back(*started);
  const CliSession& session = sessions_.back();
  follow(session, 4);
  const std::string status_line = "demo 0.1.0 [ready] 0 tool(s), 0 skill(s), 0 facet(s), 0 subagent(s)\n";
  const std::string want_status = "Session " + session.id + ": 1 plugin(s)\n" + status_line;
  Ran status;
  for (int i = 0; i < 600; ++i) {
    status = ostrawind("plugin status " + session.id);
    if (status.out == want_status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, want_status);
  const Ran newest = ostrawind("plugin status");
  EXPECT_EQ(newest.status, 0) << newest.err;
  EXPECT_EQ(newest.out, want_status);

  // The daemon refused exactly the packages the listing warned about.
  const HttpReply plugins = session.request(work() / "none.json", "GET", "/plugins");
  const auto body = boost::json::parse(plugins.body).as_object();
  std::vector<std::string> loaded, refused;
  for (const auto& p : body.at("plugins").as_array()) loaded.emplace_back(p.at("name").as_string());
  for (const auto& r : body.at("refused").as_array())
    if (r.at("name").is_string()) refused.emplace_back(r.at("name").as_string());
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(loaded, std::vector<std::string>{"demo"}) << plugins.body;
  EXPECT_EQ(refused, (std::vector<std::string>{"conf", "other", "unread"})) << plugins.body;

  const Ran approved = ostrawind("plugin list");
  EXPECT_EQ(row_of(approved.out, "demo"), "demo                     0.1.0        " + digest + " unsigned-local approved");

  // A daemon that is gone while its record stays: the fetch fails with the connection error.
  const auto record = daemon::registry::read_for_session(sessions(), *core::SessionId::parse(session.id));
  ASSERT_TRUE(record);
  ASSERT_EQ(::kill(static_cast<pid_t>(record->pid), SIGKILL), 0);
  Ran gone;
  for (int i = 0; i < 600; ++i) {
    gone = ostrawind("plugin status " + session.id);
    if (gone.status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.err.starts_with("Error: failed to fetch plugin status: ")) << gone.err;
  sessions_.clear();

  // New bytes: the approval no longer holds. A long name pushes the later columns right.
  install("demo.ow-plugin", "demo", "", "A demo plugix");
  install("a-plugin-with-a-long-name.ow-plugin", "a-plugin-with-a-long-name");
  const Ran changed = ostrawind("plugin list");
  EXPECT_EQ(changed.status, 0);
  EXPECT_TRUE(row_of(changed.out, "demo").ends_with(" unsigned-local re-approval needed (package digest changed)"))
      << changed.out;
  EXPECT_TRUE(std::regex_match(row_of(changed.out, "a-plugin-with-a-long-name"),
                               std::regex("a-plugin-with-a-long-name 0\\.1\\.0        [0-9a-f]{16} unsigned-local "
                                          "re-approval needed \\(no approval record\\)")))
      << changed.out;

  // An approvals file that cannot be read: every row as invalid, the warning once.
  fs::permissions(key_dir() / "approvals.json", fs::perms::none);
  const Ran unreadable = ostrawind("plugin list");
  EXPECT_EQ(unreadable.status, 0);
  const std::vector<std::string> rows = lines_of(unreadable.out);
  ASSERT_EQ(rows.size(), 3u) << unreadable.out;
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_TRUE(rows[i].ends_with(" re-approval needed (invalid or legacy record)")) << rows[i];
  const std::string approval_warning = "warning: plugin approval file could not be loaded (";
  const std::size_t at = unreadable.err.find(approval_warning);
  ASSERT_NE(at, std::string::npos) << unreadable.err;
  EXPECT_EQ(unreadable.err.find(approval_warning, at + 1), std::string::npos);
  EXPECT_TRUE(unreadable.err.ends_with(
      "); every plugin will require re-approval (invalid-or-legacy record)\n"))
      << unreadable.err;
}

TEST_F(PluginCommand, FailuresWithoutAConfigurationHomeOrASession) {
  const Ran homeless = ostrawind("plugin list --project " + quoted(project()),
                                 "-u HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME");
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err,
            "error: plugin discovery failed: plugin install directory enumeration failed: cannot resolve the "
            "configuration home directory\n");
  EXPECT_EQ(homeless.out, "No plugins discovered.\n");

  const Ran none = ostrawind("plugin list");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No plugins discovered.\n");

  const Ran no_session = ostrawind("plugin status");
  EXPECT_EQ(no_session.status, 1);
  EXPECT_EQ(no_session.err, "Error: no resumable sessions found; start one with `ostrawind new`\n");
  const Ran unknown = ostrawind("plugin status 0kysb2-large");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("Error: cannot read session record for 0kysb2-large: ")) << unknown.err;
}

// On a terminal, as a person runs it: the table on the screen, the warning beside it.
TEST_F(PluginCommand, ListOnATerminal) {
  install("demo.ow-plugin", "demo");
  const std::string command = "cd " + quoted(project()) + " && " + drop_capabilities() + OW_BINARY +
                              " plugin list; echo status=$?; sleep 60";
  TmuxSession tmux(TmuxOptions{{"/bin/sh", "-c", command}, 120, 20});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=0"))) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_NE(screen.find("warning: demo: Package is unsigned; creator not validated."), std::string::npos) << screen;
  EXPECT_NE(screen.find(std::string(kHeader)), std::string::npos) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex("demo {21}0\\.1\\.0 {8}[0-9a-f]{16} unsigned-local re-approval "
                                                   "needed \\(no approval record\\)")))
      << screen;
}

}  // namespace
}  // namespace ow::e2e
