// A signed plugin end to end on the test build, whose verifier reads the trusted root that
// OW_E2E_PLUGIN_TRUST_ROOT_FILE names: a Sigstore authority of our own
// (tests/plugin_fixtures/mint_sigstore.py) signs through a stand-in cosign on PATH
// (`plugin-dev sign`), `plugin-dev verify` checks the signature against the user layer's
// publisher pins, and a daemon publishes the installed package once its capability question is
// granted, with the verified provenance in GET /plugins and approvals.json, or refuses it at
// stage "verification" when the pin is gone. The signing example of docs/plugins.md runs as
// written, and the commands are also typed in a shell under tmux.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/test_peers.hpp"
#include "base/test_readme.hpp"
#include "core/ids/project_key.hpp"
#include "extensions/plugin_package.hpp"
#include "plugin_tools_session.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

const fs::path kStub = fs::path(OW_SOURCE_DIR) / "tests/plugin_dev/stub-tool";
// The signer of the documented example.
constexpr std::string_view kIdentity = "you@example.com";
constexpr std::string_view kIssuer = "https://github.com/login/oauth";

// The blocks of the guide's signing example: the commands, then the pin.
std::vector<std::string> documented_example() {
  std::ifstream in(fs::path(OW_SOURCE_DIR) / "docs/plugins.md", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const base::ReadmeExample& example : base::readme_examples(text))
    if (example.name == "plugin-signing") return example.blocks;
  return {};
}

class SignedPlugin : public PluginToolsSession {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(run_shell("/usr/bin/python3 -c 'import cryptography'").status == 0,
                         "python3-cryptography for /usr/bin/python3");
    ASSERT_EQ(run_shell("/usr/bin/python3 " + quoted(kPluginScripts / "mint_sigstore.py") + " authority " +
                        quoted(authority()))
                  .status,
              0);
    fs::create_directories(tools());
    spit(tools() / "cosign", "#!/bin/bash\nexec " + quoted(kStub) + " cosign \"$@\"\n");
    fs::permissions(tools() / "cosign", fs::perms::owner_all);
    // The documented commands name the binary as `ostrawind`.
    fs::create_symlink(OW_BINARY, tools() / "ostrawind");
    example_ = documented_example();
    ASSERT_EQ(example_.size(), 2u) << "docs/plugins.md lost its plugin-signing example";
    pin(true);
  }

  // The user configuration with the guide's pin, or without any.
  void pin(bool pinned) {
    spit(config_dir() / "config.yaml", scripted_config("", pinned ? example_[1] : "", "{ignore: {text: \"Done.\"}}"));
  }

  fs::path authority() const { return work() / "authority"; }
  fs::path tools() const { return work() / "tools"; }
  fs::path root_file() const { return authority() / "trusted_root.json"; }
  // The settings a run needs: the stand-in cosign and its authority, and the minted root.
  std::string signing_env() const {
    return "PATH=" + quoted(fs::path(tools().string() + ":/usr/bin:/bin")) + " STUB_COSIGN_AUTHORITY=" + quoted(authority()) +
           " MINT_IDENTITY=" + std::string(kIdentity) + " MINT_ISSUER=" + std::string(kIssuer) + " " + root_env();
  }
  std::string root_env() const { return "OW_E2E_PLUGIN_TRUST_ROOT_FILE=" + quoted(root_file()) + " "; }

  // The notes guest packed as work/notes.ow-plugin.
  void pack_notes() {
    const std::string tools = R"([{"name":"lookup","description":"Looks a note up","input_schema":{"type":"object"}}])";
    const fs::path module = work() / "notes.wasm";
    ASSERT_EQ(run_shell("python3 " + quoted(kPluginScripts / "add_sections.py") + " " +
                        quoted(kPluginFixtures / "notes_guest.wasm") + " " + quoted(module) +
                        " --json 'ostrawind.capabilities.v1=[\"read_files\"]' 'ostrawind.tools.v1=" + tools + "'")
                  .status,
              0);
    spit(work() / "notes.manifest.json", R"({"name":"notes","version":"1.0.0","description":"Signed notes"})");
    ASSERT_EQ(run_shell("python3 " + quoted(kPluginScripts / "make_package.py") + " " + quoted(work() / "notes.ow-plugin") +
                        " " + quoted(work() / "notes.manifest.json") + " " + quoted(module))
                  .status,
              0);
  }
  CommandResult in_work(const std::string& env, const std::string& args) {
    return run_shell("cd " + quoted(work()) + " && env -u TMUX " + env + OW_BINARY " " + args + " 2>" +
                     quoted(work() / "stderr.txt"));
  }
  std::string digest() const {
    auto package = extensions::parse_plugin_package_v1(slurp(work() / "notes.ow-plugin"));
    EXPECT_TRUE(package);
    return package ? package->digest().to_hex_string() : "";
  }
  fs::path approvals() const {
    return config_dir() / "projects" / *core::canonical_project_key(project()) / "approvals.json";
  }
  // The daemon's plugin outcomes on /events, without answering any question.
  std::string load_outcomes(const CliSession& s) {
    const fs::path out = work() / ("outcomes-" + std::to_string(++outcomes_) + ".jsonl");
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s.port) + " --token=" + s.token +
                    " --out " + quoted(out) + " --stop-after 1 --timeout 60");
    return slurp_or_empty(out);
  }

  int outcomes_ = 0;
  std::vector<std::string> example_;
};

TEST_F(SignedPlugin, SignVerifyInstallAndLoad) {
  pack_notes();
  fs::copy_file(work() / "notes.ow-plugin", project() / "notes.ow-plugin");
  // The guide's commands, run as written in the project.
  spit(work() / "example.sh", example_[0]);
  const CommandResult documented = run_shell("cd " + quoted(project()) + " && env -u TMUX " + signing_env() +
                                             "bash -e " + quoted(work() / "example.sh") + " 2>" +
                                             quoted(work() / "stderr.txt"));
  ASSERT_EQ(documented.status, 0) << documented.out << last_stderr();
  const std::string summary = "manifest: name=notes version=1.0.0\n"
                              "sections: capabilities=1 tools=1 config_schema=false lifecycle=false vfs=0\n";
  EXPECT_EQ(documented.out.substr(0, documented.out.find("installed ")),
            "signed notes.signed.ow-plugin\nsigning contacted public Sigstore services via keyless cosign\n" + summary +
                "PASS: signature verified (digest " + digest() + ") signer=" + std::string(kIdentity) +
                " issuer=" + std::string(kIssuer) + "\n");
  EXPECT_NE(documented.out.find("signed package installed: signature verification will run when the daemon loads it"),
            std::string::npos)
      << documented.out;

  const CliSession* s = start_approved(root_env());
  ASSERT_NE(s, nullptr);
  const HttpReply listed = request(*s, "GET", "/plugins");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const boost::json::value body = boost::json::parse(listed.body);
  ASSERT_EQ(body.at("plugins").as_array().size(), 1u) << listed.body;
  const boost::json::object& notes = body.at("plugins").as_array()[0].as_object();
  EXPECT_EQ(boost::json::serialize(notes.at("provenance")),
            R"({"kind":"verified","issuer":"https://github.com/login/oauth","identity":"you@example.com"})");
  EXPECT_EQ(notes.at("package_digest").as_string(), digest());
  const boost::json::value recorded = boost::json::parse(slurp(approvals()));
  EXPECT_EQ(boost::json::serialize(recorded.at("approvals").at("notes").at("provenance")),
            R"({"verified":{"issuer":"https://github.com/login/oauth","identity":"you@example.com"}})")
      << slurp(approvals());
  terminate(*s);

  // Without the pin the same package is refused, naming the entry to add.
  pin(false);
  auto unpinned = CliSession::start(project(), sessions(), root_env());
  ASSERT_TRUE(unpinned) << unpinned.error();
  sessions_.push_back(*unpinned);
  const std::string outcome = load_outcomes(*unpinned);
  const boost::json::value failed = boost::json::parse(lines_of(outcome).empty() ? "{}" : lines_of(outcome).back());
  EXPECT_EQ(boost::json::serialize(failed),
            R"({"type":"plugin_load_failed","name":"notes","stage":"verification","reason":"plugin publisher is not )"
            R"(authorized: identity \"you@example.com\" from issuer \"https://github.com/login/oauth\"; pin this )"
            R"(in plugin_trust.trusted_publishers"})")
      << outcome;
  const CommandResult refused = in_work(root_env(), "plugin-dev verify " + quoted(project() / "notes.signed.ow-plugin"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(last_stderr(), "Error: verification failed: plugin publisher is not authorized: identity "
                           "\"you@example.com\" from issuer \"https://github.com/login/oauth\"; pin this in "
                           "plugin_trust.trusted_publishers\n");
}

TEST_F(SignedPlugin, TrustSettingsComeFromTheUserLayerAlone) {
  pack_notes();
  ASSERT_EQ(in_work(signing_env(), "plugin-dev sign notes.ow-plugin").status, 0) << last_stderr();
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string err;
  } rows[] = {
      {"no configuration file: no pins", [&] { fs::remove(config_dir() / "config.yaml"); },
       "Error: verification failed: plugin publisher is not authorized: identity \"you@example.com\" from issuer "
       "\"https://github.com/login/oauth\"; pin this in plugin_trust.trusted_publishers\n"},
      {"a configuration that does not load", [&] { spit(config_dir() / "config.yaml", "plugin_trust: [1, 2\n"); },
       "Error: plugin trust configuration could not be loaded: "},
      {"a broken trusted root", [&] { pin(true); spit(work() / "broken-root.json", "{}"); },
       "Error: production trust root unavailable: vendored production trust root rejected: unsupported trusted root "
       "media type \"\"\n"},
  };
  for (const auto& row : rows) {
    row.arrange();
    const std::string env = std::string(row.what).starts_with("a broken")
                                ? "OW_E2E_PLUGIN_TRUST_ROOT_FILE=" + quoted(work() / "broken-root.json") + " "
                                : root_env();
    const CommandResult ran = in_work(env, "plugin-dev verify notes.signed.ow-plugin");
    EXPECT_EQ(ran.status, 1) << row.what;
    EXPECT_TRUE(last_stderr().starts_with(row.err)) << row.what << "\n" << last_stderr();
  }
}

TEST_F(SignedPlugin, ABrokenTrustedRootFailsEveryPluginClosed) {
  pack_notes();
  ASSERT_EQ(in_work(signing_env(), "plugin-dev sign notes.ow-plugin").status, 0) << last_stderr();
  ASSERT_EQ(in_work("", "plugin-dev install --project " + quoted(project()) + " notes.signed.ow-plugin").status, 0)
      << last_stderr();
  spit(work() / "broken-root.json", R"({"mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1",)"
                                    R"( "tlogs": "none"})");
  auto s = CliSession::start(project(), sessions(),
                             "OW_E2E_PLUGIN_TRUST_ROOT_FILE=" + quoted(work() / "broken-root.json") + " ");
  ASSERT_TRUE(s) << s.error();
  sessions_.push_back(*s);
  const std::string outcome = load_outcomes(*s);
  const boost::json::value failed = boost::json::parse(lines_of(outcome).empty() ? "{}" : lines_of(outcome).back());
  EXPECT_EQ(boost::json::serialize(failed),
            R"({"type":"plugin_load_failed","name":"notes","stage":"verification","reason":"vendored production )"
            R"(trust root rejected: tlogs must be an array"})")
      << outcome;
}

TEST_F(SignedPlugin, TypedInAShell) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  pack_notes();
  TmuxSession tmux({{"env", "PS1=ready$ ", "bash", "--norc", "--noprofile"}, 200, 30});
  ASSERT_TRUE(tmux.wait_for(std::regex("ready\\$"))) << tmux.screen();
  tmux.send_literal("cd " + quoted(work()) + " && " + signing_env() + OW_BINARY +
                    " plugin-dev sign notes.ow-plugin && " + root_env() + OW_BINARY +
                    " plugin-dev verify notes.signed.ow-plugin; echo status=$?");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=0\\s+ready\\$"))) << tmux.screen();
  EXPECT_NE(tmux.screen().find("signed notes.signed.ow-plugin"), std::string::npos) << tmux.screen();
  EXPECT_NE(tmux.screen().find("PASS: signature verified (digest " + digest() + ")"), std::string::npos) << tmux.screen();
}

}  // namespace
}  // namespace ow::e2e
