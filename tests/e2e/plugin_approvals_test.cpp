// Installed plugin packages against the real binary in a fresh HOME with the configuration in
// the user layer: `plugin-dev install`, the capability question of a daemon started with
// `ostrawind new --no-attach` followed on /events by a python client that answers it, the
// approvals file it leaves, the refusals of the trust policy, a reload that finds a new
// package, and `exec`, which never asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "cli_session.hpp"
#include "core/ids/project_key.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

const fs::path kFixtures = OW_PLUGIN_FIXTURES_DIR;
const fs::path kScripts = OW_PLUGIN_FIXTURE_SCRIPTS;
const fs::path kEvents = fs::path(OW_SOURCE_DIR) / "tests/e2e/plugin_events.py";

constexpr std::string_view kUnsignedNote =
    "unsigned-local package: set plugin_trust.allow_unsigned_local = true and approve it interactively on first load\n";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class PluginApprovals : public ::testing::Test {
 protected:
  PluginApprovals() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "work"})
      fs::create_directories(dir_ / d);
    configure(true);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    ::unsetenv("OSTRAWIND_PLUGIN_APPROVALS_DIR");
  }
  ~PluginApprovals() override {
    for (const CliSession& s : sessions_) terminate(s);
  }

  void configure(bool allow_unsigned) {
    spit(config_dir() / "config.yaml",
         scripted_config("        - {matcher: {history_contains: \"say hi\"}, response: {text: \"hello there\"}}\n",
                         allow_unsigned ? "plugin_trust:\n  allow_unsigned_local: true\n" : ""));
  }
  fs::path config_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path sessions() const { return dir_ / "xdg/data/ostrawind/sessions"; }
  fs::path key_dir() const {
    return config_dir() / "projects" / *core::canonical_project_key(project());
  }
  fs::path approvals() const { return key_dir() / "approvals.json"; }

  // A fixture module (`base`) with its declaration sections: read_files and shell, and `tools`.
  fs::path module(const std::string& tag, const std::string& base = "demo", const std::string& tools = "") {
    const fs::path out = work() / (tag + ".wasm");
    std::string cmd = "python3 " + quoted(kScripts / "add_sections.py") + " " + quoted(kFixtures / (base + ".wasm")) +
                      " " + quoted(out) + " --json 'ostrawind.capabilities.v1=[\"shell\",\"read_files\"]'";
    if (!tools.empty()) cmd += " 'ostrawind.tools.v1=" + tools + "'";
    EXPECT_EQ(run_shell(cmd).status, 0) << cmd;
    return out;
  }
  // A package of `module` under `file`, with the manifest name `name`.
  fs::path package(const std::string& file, const std::string& name, const std::string& description = "A demo plugin",
                   bool signed_package = false, const std::string& base = "demo", const std::string& tools = "",
                   const std::string& version = "0.1.0") {
    const fs::path manifest = work() / (file + ".manifest.json");
    spit(manifest, R"({"name":")" + name + R"(","version":")" + version + R"(","description":")" + description + R"("})");
    std::string cmd = "python3 " + quoted(kScripts / "make_package.py") + " " + quoted(work() / file) + " " +
                      quoted(manifest) + " " + quoted(module(file, base, tools));
    if (signed_package) {
      spit(work() / "sigstore.bundle.json", "{}");
      cmd += " " + quoted(work() / "sigstore.bundle.json");
    }
    EXPECT_EQ(run_shell(cmd).status, 0) << cmd;
    return work() / file;
  }

  Ran ostrawind(const std::string& args, const std::string& env = {}) {
    const fs::path err = work() / "stderr.txt";
    CommandResult r =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + env + OW_BINARY " " + args + " 2>" + quoted(err));
    return {r.status, r.out, slurp(err)};
  }
  Ran install(const fs::path& file, const std::string& flags = {}) {
    return ostrawind("plugin-dev install " + flags + quoted(file));
  }

  const CliSession& start() {
    auto s = CliSession::start(project(), sessions());
    EXPECT_TRUE(s) << (s ? "" : s.error());
    sessions_.push_back(*s);
    return sessions_.back();
  }
  void terminate(const CliSession& s) {
    (void)s.request(work() / "terminate.json", "POST", "/terminate", "{}");
    // The record goes once the daemon has stopped.
    const fs::path record = sessions() / s.id / "record.json";
    for (int i = 0; i < 600 && fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Follows /events until `stop_after` load failures; the events seen.
  std::vector<boost::json::object> follow(const CliSession& s, const std::string& answer, int stop_after = 1,
                                          const std::function<void()>& while_open = {}) {
    const fs::path out = work() / ("events-" + std::to_string(++follows_) + ".jsonl");
    const fs::path ready = work() / ("ready-" + std::to_string(follows_));
    std::string cmd = "python3 " + quoted(kEvents) + " --port " + std::to_string(s.port) + " --token=" + s.token +
                      " --out " + quoted(out) + " --ready " + quoted(ready) + " --stop-after " +
                      std::to_string(stop_after) + " --timeout 60";
    if (!answer.empty()) cmd += " --answer '" + answer + "'";
    std::thread runner([cmd] { (void)run_shell(cmd); });
    if (while_open) {
      // Once the question is on the stream.
      for (int i = 0; i < 1200 && slurp_or_empty(out).find("\"capability\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      while_open();
    }
    runner.join();
    std::vector<boost::json::object> events;
    for (const std::string& line : lines_of(slurp_or_empty(out))) events.push_back(boost::json::parse(line).as_object());
    return events;
  }
  // Every daemon log of the run.
  std::string logs() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "xdg/data"))
      if (entry.is_regular_file() && entry.path().extension() == ".log") all += slurp(entry.path());
    return all;
  }
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

  static std::vector<boost::json::object> of_type(const std::vector<boost::json::object>& events, std::string_view type) {
    std::vector<boost::json::object> out;
    for (const auto& e : events)
      if (e.contains("type") && e.at("type").as_string() == type) out.push_back(e);
    return out;
  }
  // "name version tool_count" of each plugin_registered, with its digest checked for form.
  static std::vector<std::string> registered(const std::vector<boost::json::object>& events) {
    std::vector<std::string> out;
    for (const auto& e : of_type(events, "plugin_registered")) {
      EXPECT_TRUE(std::regex_match(std::string(e.at("package_digest").as_string()), std::regex("[0-9a-f]{64}"))) << e;
      out.push_back(std::string(e.at("name").as_string()) + " " + std::string(e.at("version").as_string()) + " " +
                    std::to_string(e.at("tool_count").as_int64()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> failures(const std::vector<boost::json::object>& events) {
    std::vector<std::string> out;
    for (const auto& e : of_type(events, "plugin_load_failed")) {
      std::string name = e.contains("name") && e.at("name").is_string() ? std::string(e.at("name").as_string()) : "-";
      out.push_back(name + " " + std::string(e.at("stage").as_string()) + " " + std::string(e.at("reason").as_string()));
    }
    return out;
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::vector<CliSession> sessions_;
  int follows_ = 0;
};

const std::string kGrant = R"({"kind":"capability_answer","granted":true})";
const std::string kDeny = R"({"kind":"capability_answer","granted":false})";
const std::vector<std::string> kDemoRegistered = {"demo 0.1.0 0"};

TEST_F(PluginApprovals, InstallThenQuestionAnswerAndRecord) {
  const Ran installed = install(package("demo.ow-plugin", "demo"));
  const fs::path target = key_dir() / "plugins" / "demo.ow-plugin";
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed " + target.string() + "\n" + std::string(kUnsignedNote));

  // Granted: the approval is recorded, then the plugin loads and is announced.
  const auto first = follow(start(), kGrant);
  const auto asked = of_type(first, "interrogative");
  ASSERT_EQ(asked.size(), 1u) << slurp(approvals().parent_path().parent_path());
  EXPECT_EQ(asked[0].at("question").as_string(), "Approve demo v0.1.0 and its requested capabilities?");
  EXPECT_EQ(asked[0].at("interrogative_type").as_string(), "capability");
  const auto& context = asked[0].at("extension_context").as_object();
  EXPECT_EQ(context.at("extension_name").as_string(), "demo");
  EXPECT_EQ(boost::json::serialize(context.at("capabilities")), R"(["shell","read_files"])");
  EXPECT_EQ(context.at("manifest_summary").as_string(), "demo v0.1.0");
  ASSERT_EQ(of_type(first, "answered").size(), 1u);
  EXPECT_EQ(of_type(first, "answered")[0].at("status").as_int64(), 200);
  EXPECT_TRUE(failures(first).empty());
  EXPECT_EQ(registered(first), kDemoRegistered);

  const std::string recorded = slurp(approvals());
  const std::regex form(
      "\\{\n  \"version\": 1,\n  \"approvals\": \\{\n    \"demo\": \\{\n      \"plugin_name\": \"demo\",\n"
      "      \"package_digest\": \"[0-9a-f]{64}\",\n      \"approved_capabilities\": \\[\n        \"read_files\",\n"
      "        \"shell\"\n      \\],\n      \"lifecycle\": \\{\n        \"persist_across_clear\": false\n      \\},\n"
      "      \"provenance\": \"unsignedLocal\",\n      \"approved_at\": \"[0-9T:.-]+Z\"\n    \\}\n  \\}\n\\}");
  EXPECT_TRUE(std::regex_match(recorded, form)) << recorded;
  terminate(sessions_.back());

  // Approved: the next daemon asks nothing.
  const auto second = follow(start(), "");
  EXPECT_TRUE(of_type(second, "interrogative").empty());
  EXPECT_TRUE(failures(second).empty());
  EXPECT_EQ(registered(second), kDemoRegistered);
  terminate(sessions_.back());

  // One byte changed: asked again; a denial records nothing.
  const Ran replaced = install(package("demo.ow-plugin", "demo", "A demo plugix"), "--force ");
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  const auto third = follow(start(), kDeny);
  EXPECT_EQ(of_type(third, "interrogative").size(), 1u);
  EXPECT_EQ(failures(third), std::vector<std::string>{"demo approval plugin capability approval denied"});
  EXPECT_EQ(slurp(approvals()), recorded);
  terminate(sessions_.back());

  // Stopped while the question is open: withdrawn.
  const CliSession& fourth = start();
  const auto stopped = follow(fourth, "", 1, [&] { (void)fourth.request(work() / "t.json", "POST", "/terminate", "{}"); });
  EXPECT_EQ(of_type(stopped, "interrogative").size(), 1u);
  terminate(fourth);
  const std::string log = logs();
  EXPECT_NE(log.find("plugin capability question withdrawn"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("stage":"approval","reason":"plugin capability approval denied")"), std::string::npos);
  EXPECT_EQ(slurp(approvals()), recorded);
}

// The refusal of an unsigned package goes once "Allow unsigned local packages" is switched on
// and saved in `config ui` (in tmux, the same HOME): the next daemon asks the question.
TEST_F(PluginApprovals, UnsignedPackagesAllowedFromTheConfigurator) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  ASSERT_EQ(install(package("demo.ow-plugin", "demo")).status, 0);
  configure(false);
  const auto refused = follow(start(), "");
  EXPECT_EQ(failures(refused), std::vector<std::string>{"demo verification unsigned package denied by source policy: "
                                                        "unsigned local installation is not enabled by plugin trust policy"});
  terminate(sessions_.back());
  {
    TmuxSession ui(TmuxOptions{
        {"bash", "--norc", "-c", "cd " + quoted(project()) + " && env -u TMUX " OW_BINARY " config ui; echo exit=$?; sleep 600"},
        140, 44});
    ASSERT_TRUE(ui.wait_for(literal("Configure Ostrawind"), std::chrono::seconds(20))) << ui.screen();
    for (int i = 0; i < 11; ++i) ui.send_keys({"Tab"});
    ui.send_keys({"Enter"});
    ASSERT_TRUE(ui.wait_for(literal("Value: off (default)"), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"Enter"});
    ASSERT_TRUE(ui.wait_for(literal("Value: on"), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"C-s"});
    ASSERT_TRUE(ui.wait_for(literal("Saved config."), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"Escape"});
    ASSERT_TRUE(ui.wait_for(literal("exit=0"), std::chrono::seconds(20))) << ui.screen();
  }
  const auto asked = follow(start(), kGrant);
  EXPECT_EQ(of_type(asked, "interrogative").size(), 1u);
  EXPECT_TRUE(failures(asked).empty());
  terminate(sessions_.back());
}

TEST_F(PluginApprovals, TrustPolicyAndNameRefusals) {
  ASSERT_EQ(install(package("demo.ow-plugin", "demo")).status, 0);
  configure(false);
  const auto refused = follow(start(), "");
  EXPECT_EQ(failures(refused), std::vector<std::string>{"demo verification unsigned package denied by source policy: "
                                                        "unsigned local installation is not enabled by plugin trust policy"});
  terminate(sessions_.back());

  configure(true);
  // Signed by an authority of our own (a stand-in cosign on PATH): the built-in public-good root
  // holds no anchor for it, however the trust policy reads.
  OW_SKIP_WITHOUT_PEER(run_shell("/usr/bin/python3 -c 'import cryptography'").status == 0,
                       "python3-cryptography for /usr/bin/python3");
  const fs::path tools = work() / "tools";
  fs::create_directories(tools);
  spit(tools / "cosign", "#!/bin/bash\nexec " + quoted(fs::path(OW_SOURCE_DIR) / "tests/plugin_dev/stub-tool") +
                             " cosign \"$@\"\n");
  fs::permissions(tools / "cosign", fs::perms::owner_all);
  ASSERT_EQ(run_shell("/usr/bin/python3 " + quoted(kScripts / "mint_sigstore.py") + " authority " +
                      quoted(work() / "authority"))
                .status,
            0);
  const Ran signed_package = ostrawind("plugin-dev sign " + quoted(package("demo.ow-plugin", "demo")),
                                       "PATH=" + quoted(fs::path(tools.string() + ":/usr/bin:/bin")) +
                                           " STUB_COSIGN_AUTHORITY=" + quoted(work() / "authority") + " ");
  ASSERT_EQ(signed_package.status, 0) << signed_package.err;
  ASSERT_EQ(install(work() / "demo.signed.ow-plugin", "--force ").status, 0);
  const auto signed_run = follow(start(), kGrant);
  EXPECT_EQ(failures(signed_run),
            std::vector<std::string>{"demo verification certificate chain verification failed: no trusted fulcio anchor "
                                     "verifies a chain to the signing certificate"});
  EXPECT_TRUE(registered(signed_run).empty());
  terminate(sessions_.back());

  // Two packages carrying one name: only the one named after it is taken.
  ASSERT_EQ(install(package("demo.ow-plugin", "demo"), "--force ").status, 0);
  fs::copy_file(key_dir() / "plugins" / "demo.ow-plugin", key_dir() / "plugins" / "other.ow-plugin");
  const auto both = follow(start(), kGrant, 2);
  auto seen = failures(both);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"other discovery manifest name does not match the discovered plugin name"}));
  EXPECT_EQ(registered(both), kDemoRegistered);
}

TEST_F(PluginApprovals, ReloadAsksForAPackageInstalledMeanwhile) {
  const CliSession& s = start();
  // The start-up pass over the empty install directory has ended before the package arrives.
  for (int i = 0; i < 1200 && logs().find("plugin pass reached publication") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(logs().find("plugin pass reached publication"), std::string::npos);
  ASSERT_EQ(install(package("demo.ow-plugin", "demo")).status, 0);
  std::thread reload([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const HttpReply r = s.request(work() / "reload.json", "POST", "/reload", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
  });
  const auto events = follow(s, kGrant);
  reload.join();
  EXPECT_EQ(of_type(events, "interrogative").size(), 1u);
  EXPECT_TRUE(failures(events).empty());
  EXPECT_EQ(registered(events), kDemoRegistered);
  EXPECT_TRUE(fs::exists(approvals()));
}

// Three C guests approved in a fresh HOME: two load and are announced with their versions,
// digests and tool counts; one declares a tool it does not export. A module asking for more
// memory than a plugin may have fails to instantiate.
TEST_F(PluginApprovals, ApprovedGuestsLoadAndTheirStateShows) {
  const std::string echo_tool = R"([{"name":"echo","description":"Echo","input_schema":{"type":"object"}}])";
  const std::string two_tools = R"([{"name":"echo","description":"Echo","input_schema":{"type":"object"}},)"
                                R"({"name":"counter","description":"Count","input_schema":{"type":"object"}}])";
  const std::string lookup_tool = R"([{"name":"lookup","description":"Look up","input_schema":{"type":"object"}}])";
  ASSERT_EQ(install(package("echoer.ow-plugin", "echoer", "d", false, "c_guest", echo_tool, "1.2.0")).status, 0);
  ASSERT_EQ(install(package("counter.ow-plugin", "counter", "d", false, "c_guest", two_tools, "2.0.1")).status, 0);
  ASSERT_EQ(install(package("lookup.ow-plugin", "lookup", "d", false, "c_guest", lookup_tool)).status, 0);
  ASSERT_EQ(install(package("huge.ow-plugin", "huge", "d", false, "big_memory")).status, 0);

  const CliSession& s = start();
  const auto events = follow(s, kGrant, 4);
  EXPECT_EQ(of_type(events, "interrogative").size(), 4u);
  EXPECT_EQ(registered(events), (std::vector<std::string>{"counter 2.0.1 2", "echoer 1.2.0 1"}));
  auto seen = failures(events);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "huge manager_load plugin instantiation failed: memory minimum of 2000 pages is above the "
                      "limit of 1024 pages",
                      "lookup manager_load plugin tool export missing: lookup"}));

  // The daemon log keeps each registration with its digest.
  const std::string log = logs();
  for (const char* name : {"echoer", "counter"}) {
    bool found = false;
    for (const std::string& line : lines_of(log))
      found = found || (line.find("\"plugin_registered\"") != std::string::npos &&
                        line.find(std::string("\"plugin\":\"") + name + "\"") != std::string::npos);
    EXPECT_TRUE(found) << name << "\n" << log;
  }
}

TEST_F(PluginApprovals, ExecNeverAsks) {
  ASSERT_EQ(install(package("demo.ow-plugin", "demo")).status, 0);
  const Ran ran = ostrawind("exec 'say hi'");
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::string trace;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "xdg/data"))
    if (entry.path().filename() == "trace.jsonl") trace += slurp(entry.path());
  EXPECT_NE(trace.find("plugin_load_failed"), std::string::npos) << trace;
  EXPECT_NE(trace.find("no recorded approval for this package"), std::string::npos);
  EXPECT_FALSE(fs::exists(approvals()));
}

TEST_F(PluginApprovals, InstallRefusals) {
  const fs::path demo = package("demo.ow-plugin", "demo");
  const fs::path target = key_dir() / "plugins" / "demo.ow-plugin";
  ASSERT_EQ(install(demo).status, 0);
  const Ran again = install(demo);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "already installed " + target.string() + "\n");

  const std::string before = slurp(target);
  const fs::path changed = package("demo.ow-plugin", "demo", "Another description");
  const Ran refused = install(changed);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: refusing to overwrite existing different package " + target.string() +
                             "; pass --force to replace it\n");
  EXPECT_EQ(slurp(target), before);
  const Ran forced = install(changed, "--force ");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(slurp(target), slurp(changed));

  fs::remove_all(config_dir() / "projects");
  const Ran misnamed = install(package("other.ow-plugin", "demo"));
  EXPECT_EQ(misnamed.status, 1);
  EXPECT_EQ(misnamed.err, "Error: package filename \"other.ow-plugin\" does not match manifest name; expected "
                          "\"demo.ow-plugin\" or \"demo.signed.ow-plugin\"\n");
  EXPECT_FALSE(fs::exists(config_dir() / "projects"));

  spit(key_dir() / "plugins" / "demo.ow-plugin", "not a package");
  const Ran broken = install(demo);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err,
            "Error: existing install is not a valid package: invalid gzip stream: bad gzip magic bytes\n");
}

TEST_F(PluginApprovals, InstallTypedInAShell) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  const fs::path demo = package("demo.ow-plugin", "demo");
  TmuxSession tmux({{"env", "PS1=ready$ ", "bash", "--norc", "--noprofile"}, 200, 20});
  ASSERT_TRUE(tmux.wait_for(std::regex("ready\\$"))) << tmux.screen();
  tmux.send_literal("cd " + quoted(project()) + " && " OW_BINARY " plugin-dev install " + quoted(demo) +
                    "; echo status=$?");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=0\\s+ready\\$"))) << tmux.screen();
  EXPECT_NE(tmux.screen().find("unsigned-local package: set plugin_trust.allow_unsigned_local = true"), std::string::npos)
      << tmux.screen();
  EXPECT_TRUE(fs::exists(key_dir() / "plugins" / "demo.ow-plugin"));
}

}  // namespace
}  // namespace ow::e2e
