// `ostrawind plugin-dev` through the real binary in a fresh HOME with a user configuration:
// `verify` of packages built from a wat2wasm module with python's tarfile and gzip, its
// refusals, `sign` with a stand-in cosign on PATH that signs with a minted Sigstore authority
// (tests/plugin_fixtures/mint_sigstore.py), which the built-in public-good root does not trust,
// the command line's grammar and help, a closed standard output, and the commands typed in a
// shell under tmux.
#include <gtest/gtest.h>

#include <regex>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "e2e_helpers.hpp"
#include "extensions/plugin_package.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

const fs::path kFixtures = OW_PLUGIN_FIXTURES_DIR;
const fs::path kScripts = OW_PLUGIN_FIXTURE_SCRIPTS;
const fs::path kStub = fs::path(OW_SOURCE_DIR) / "tests/plugin_dev/stub-tool";

bool can_mint() { return run_shell("/usr/bin/python3 -c 'import cryptography'").status == 0; }

constexpr std::string_view kPass =
    "manifest: name=demo version=0.1.0-rc.1\n"
    "sections: capabilities=2 tools=1 config_schema=true lifecycle=true vfs=2\n"
    "PASS: package is structurally valid and unsigned (offline preflight only)\n";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class PluginDev : public ::testing::Test {
 protected:
  PluginDev() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "work"})
      fs::create_directories(dir_ / d);
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(""));
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    spit(work() / "SKILL.md", "---\nname: greet\ndescription: Greets.\n---\n\nSay hello.\n");
    spit(work() / "note.md", "A note template.\n");
  }

  fs::path work() const { return dir_ / "work"; }

  // The demo module with its declaration sections; `extra` adds NAME=JSON sections.
  fs::path module(const std::string& extra = {}) {
    const fs::path out = work() / ("bundle" + std::to_string(modules_++) + ".wasm");
    const std::string cmd =
        "python3 " + quoted(kScripts / "add_sections.py") + " " + quoted(kFixtures / "demo.wasm") + " " + quoted(out) +
        " 'ostrawind.vfs.file.v1:skills/greet/SKILL.md=" + (work() / "SKILL.md").string() + "'" +
        " 'ostrawind.vfs.file.v1:templates/note.md=" + (work() / "note.md").string() + "'" +
        " --json 'ostrawind.capabilities.v1=[\"read_files\",\"emit_message\"]'"
        " 'ostrawind.tools.v1=[{\"name\":\"echo\",\"description\":\"Echo the input\","
        "\"input_schema\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}}}}]'"
        " 'ostrawind.config_schema.v1={\"type\":\"object\",\"properties\":{\"greeting\":{\"type\":\"string\"}}}'"
        " 'ostrawind.lifecycle.v1={\"persist_across_clear\":true}' " +
        extra;
    EXPECT_EQ(run_shell(cmd).status, 0) << cmd;
    return out;
  }

  // A package written by python's tarfile and gzip.
  fs::path package(const std::string& name, const fs::path& bundle, std::string_view manifest = {},
                   bool signed_package = false) {
    const fs::path manifest_file = work() / (name + ".manifest.json");
    spit(manifest_file, manifest.empty() ? R"({"name":"demo","version":"0.1.0-rc.1","description":"A demo plugin"})"
                                         : manifest);
    std::string cmd = "python3 " + quoted(kScripts / "make_package.py") + " " + quoted(work() / name) + " " +
                      quoted(manifest_file) + " " + quoted(bundle);
    if (signed_package) {
      spit(work() / "sigstore.bundle.json", "{}");
      cmd += " " + quoted(work() / "sigstore.bundle.json");
    }
    EXPECT_EQ(run_shell(cmd).status, 0) << cmd;
    return work() / name;
  }

  // A cosign on PATH (tools/, before /usr/bin:/bin) that signs with a minted authority.
  std::string cosign_path() {
    const fs::path tools = dir_ / "tools";
    if (!fs::exists(tools / "cosign")) {
      fs::create_directories(tools);
      spit(tools / "cosign", "#!/bin/bash\nexec " + quoted(kStub) + " cosign \"$@\"\n");
      fs::permissions(tools / "cosign", fs::perms::owner_all);
      const std::string mint = "/usr/bin/python3 " + quoted(kScripts / "mint_sigstore.py") + " authority " +
                               quoted(authority());
      EXPECT_EQ(run_shell(mint).status, 0) << mint;
    }
    return "PATH=" + quoted(fs::path(tools.string() + ":/usr/bin:/bin")) + " STUB_COSIGN_AUTHORITY=" + quoted(authority()) +
           " STUB_COSIGN_LOG=" + quoted(work() / "cosign.log") + " ";
  }
  fs::path authority() const { return dir_ / "authority"; }
  static std::string digest_of(const fs::path& file) {
    auto package = extensions::parse_plugin_package_v1(slurp(file));
    EXPECT_TRUE(package) << file;
    return package ? package->digest().to_hex_string() : "";
  }

  Ran ostrawind(const std::string& args, const std::string& redirect = {}) {
    const fs::path err = work() / "stderr.txt";
    const std::string cmd = "cd " + quoted(work()) + " && " + env_ + OW_BINARY " " + args + " 2>" + quoted(err) + " " + redirect;
    CommandResult r = run_shell(cmd);
    return {r.status, r.out, slurp(err)};
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  int modules_ = 0;
  std::string env_;  // NAME=value settings before the binary
};

TEST_F(PluginDev, VerifyReportsWhatAnUnsignedPackageHolds) {
  package("demo.ow-plugin", module());
  const Ran ran = ostrawind("plugin-dev verify demo.ow-plugin");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, kPass);
  EXPECT_EQ(ran.err, "");

  const Ran required = ostrawind("plugin-dev verify --require-signature demo.ow-plugin");
  EXPECT_EQ(required.status, 1);
  EXPECT_EQ(required.out, kPass.substr(0, kPass.find("PASS")));
  EXPECT_EQ(required.err, "Error: signature required: package is unsigned\n");
}

TEST_F(PluginDev, VerifyNeverPassesASignedPackageUnchecked) {
  // A placeholder bundle fails the bundle reading step.
  package("signed.ow-plugin", module(), {}, true);
  for (const char* flags : {"", "--require-signature "}) {
    const Ran ran = ostrawind(std::string("plugin-dev verify ") + flags + "signed.ow-plugin");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, kPass.substr(0, kPass.find("PASS")));
    EXPECT_EQ(ran.err, "Error: verification failed: malformed sigstore bundle: bundle json is malformed\n");
  }
}

TEST_F(PluginDev, SignWithTheAuthorsCosign) {
  OW_SKIP_WITHOUT_PEER(can_mint(), "python3-cryptography for /usr/bin/python3");
  package("demo.ow-plugin", module());
  env_ = cosign_path();
  const Ran ran = ostrawind("plugin-dev sign demo.ow-plugin");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "signed demo.signed.ow-plugin\nsigning contacted public Sigstore services via keyless cosign\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(digest_of(work() / "demo.signed.ow-plugin"), digest_of(work() / "demo.ow-plugin"));
  EXPECT_EQ(run_shell("python3 " + quoted(kScripts / ".." / "plugin_dev" / "check_package.py") + " " +
                      quoted(work() / "demo.signed.ow-plugin"))
                .out,
            "manifest.json bundle.wasm sigstore.bundle.json\n");
  // cosign got the framed input in a temporary directory, which is gone.
  const std::vector<std::string> args = lines_of(slurp(work() / "cosign.log"));
  ASSERT_EQ(args.size(), 5u) << slurp(work() / "cosign.log");
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"sign-blob", "--yes", "--bundle"}));
  EXPECT_EQ(fs::path(args[3]).filename(), "sigstore.bundle.json");
  EXPECT_EQ(fs::path(args[4]).filename(), "framed-input.bin");
  EXPECT_EQ(fs::path(args[3]).parent_path(), fs::path(args[4]).parent_path());
  EXPECT_FALSE(fs::exists(fs::path(args[4]).parent_path()));

  // The built-in root is the public-good instance's, which never signed the minted authority.
  const Ran verified = ostrawind("plugin-dev verify demo.signed.ow-plugin");
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out, kPass.substr(0, kPass.find("PASS")));
  EXPECT_EQ(verified.err, "Error: verification failed: certificate chain verification failed: no trusted fulcio anchor "
                          "verifies a chain to the signing certificate\n");

  // Signing the signed package names its own input as the output.
  const Ran again = ostrawind("plugin-dev sign demo.signed.ow-plugin");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: refusing to overwrite the input package; pass --force to replace it\n");
  const Ran forced = ostrawind("plugin-dev sign --force demo.signed.ow-plugin");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(digest_of(work() / "demo.signed.ow-plugin"), digest_of(work() / "demo.ow-plugin"));
  // Another file in the way of the output.
  const Ran other = ostrawind("plugin-dev sign demo.ow-plugin --out demo.signed.ow-plugin");
  EXPECT_EQ(other.err, "Error: refusing to overwrite existing output demo.signed.ow-plugin; pass --force to replace it\n");
}

TEST_F(PluginDev, SignRefusalsNameTheTool) {
  package("demo.ow-plugin", module());
  spit(work() / "placeholder.json", "{}");
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  spit(tools / "cosign", "#!/bin/bash\nexec " + quoted(kStub) + " cosign \"$@\"\n");
  fs::permissions(tools / "cosign", fs::perms::owner_all);
  const std::string with_cosign = "PATH=" + quoted(fs::path(tools.string() + ":/usr/bin:/bin")) + " ";
  const struct {
    const char* what;
    std::string env;
    std::string err;
  } rows[] = {
      {"no cosign on PATH", "PATH=/usr/bin:/bin ",
       "required tool \"cosign\" is missing (install cosign from "
       "https://docs.sigstore.dev/cosign/system_config/installation/; plugin-dev never installs or downloads tools.)"},
      {"cosign fails", with_cosign + "STUB_COSIGN_EXIT=3 STUB_COSIGN_STDERR='no identity token' ",
       "tool \"cosign\" failed with exit code 3: no identity token"},
      {"cosign writes no bundle", with_cosign + "STUB_COSIGN_BUNDLE=" + quoted(work() / "placeholder.json") + " ",
       "invalid signature bundle: bundle JSON is malformed"},
  };
  for (const auto& row : rows) {
    env_ = row.env;
    const Ran ran = ostrawind("plugin-dev sign demo.ow-plugin");
    EXPECT_EQ(ran.status, 1) << row.what;
    EXPECT_EQ(ran.out, "") << row.what;
    EXPECT_EQ(ran.err, "Error: " + row.err + "\n") << row.what;
    EXPECT_FALSE(fs::exists(work() / "demo.signed.ow-plugin")) << row.what;
  }
  env_ = with_cosign;
  const Ran missing = ostrawind("plugin-dev sign absent.ow-plugin");
  EXPECT_EQ(missing.err, "Error: I/O error at absent.ow-plugin: No such file or directory (os error 2)\n");
}

TEST_F(PluginDev, VerifyRefusesBrokenPackagesWithTheLayerAtFault) {
  const fs::path good = package("good.ow-plugin", module());
  // The archive cut inside the module entry and compressed again.
  run_shell("python3 -c \"import gzip,sys; d=gzip.decompress(open(sys.argv[1],'rb').read()); "
            "open(sys.argv[2],'wb').write(gzip.compress(d[:1600]))\" " +
            quoted(good) + " " + quoted(work() / "truncated.ow-plugin"));
  package("manifest.ow-plugin", module(), R"({"name":"demo","version":"v1.0.0","description":"d"})");
  package("http.ow-plugin", module("'ostrawind.http.v1={}'"));
  package("vfs.ow-plugin", module("'ostrawind.vfs.file.v1:skills/greet/SKILL.md=again'"));
  spit(work() / "text.ow-plugin", "not a package");
  const struct {
    const char* file;
    std::string err;
  } rows[] = {
      {"truncated.ow-plugin", "invalid plugin package: truncated data for entry \"bundle.wasm\""},
      {"text.ow-plugin", "invalid plugin package: invalid gzip stream: bad gzip magic bytes"},
      {"manifest.ow-plugin", "invalid plugin manifest: manifest version is not valid SemVer 2.0.0"},
      {"http.ow-plugin", "invalid plugin declarations: HTTP routes must be registered during plugin initialization"},
      {"vfs.ow-plugin", "invalid plugin VFS: duplicate vfs path \"skills/greet/SKILL.md\""},
      {"missing.ow-plugin", "I/O error at missing.ow-plugin: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    const Ran ran = ostrawind(std::string("plugin-dev verify ") + row.file);
    EXPECT_EQ(ran.status, 1) << row.file;
    EXPECT_EQ(ran.out, "") << row.file;
    EXPECT_EQ(ran.err, "Error: " + row.err + "\n") << row.file;
  }
}

TEST_F(PluginDev, AClosedStandardOutputIsAnIoError) {
  package("demo.ow-plugin", module());
  const Ran ran = ostrawind("plugin-dev verify demo.ow-plugin", ">&-");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: I/O error at stdout/stderr: Bad file descriptor (os error 9)\n");
}

TEST_F(PluginDev, GrammarAndHelp) {
  const Ran help = ostrawind("plugin-dev --help");
  EXPECT_EQ(help.status, 0) << help.err;
  const std::pair<const char*, const char*> subcommands[] = {
      {"doctor", "Report local authoring-tool availability without installing anything"},
      {"sign", "Sign a package with the author's keyless cosign installation"},
      {"verify", "Verify a package offline using the production Sigstore verifier"},
      {"build", "Build `dist/bundle.wasm` from a TypeScript project using local tools"},
      {"pack", "Pack `dist/bundle.wasm`, declarations, and `resources/` into a package"},
      {"install", "Install a plugin package for local project testing"},
      {"add", "Scaffold one VFS resource entry point"},
  };
  std::size_t last = 0;
  for (const auto& [name, about] : subcommands) {
    const std::regex line("\n  " + std::string(name) + " +" + std::regex_replace(about, std::regex("[`()]"), "\\$&") + "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(help.out, m, line)) << name << "\n" << help.out;
    EXPECT_GT(static_cast<std::size_t>(m.position(0)), last) << name << " out of order";
    last = static_cast<std::size_t>(m.position(0));
  }
  const std::string verify_help = ostrawind("plugin-dev verify --help").out;
  EXPECT_TRUE(std::regex_search(verify_help, std::regex("--require-signature +Require a cryptographically verified "
                                                         "signature instead of allowing\\s+unsigned preflight\n")))
      << verify_help;

  for (const char* args : {"plugin-dev", "plugin-dev add", "plugin-dev pack", "plugin-dev verify",
                           "plugin-dev add skill", "plugin-dev frobnicate"}) {
    const Ran ran = ostrawind(args);
    EXPECT_EQ(ran.status, 2) << args << "\n" << ran.err;
  }
}

TEST_F(PluginDev, TypedInAShell) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  package("demo.ow-plugin", module());
  TmuxSession tmux({{"env", "PS1=ready$ ", "bash", "--norc", "--noprofile"}, 160, 20});
  ASSERT_TRUE(tmux.wait_for(std::regex("ready\\$"))) << tmux.screen();
  tmux.send_literal("cd " + quoted(work()) + " && " OW_BINARY " plugin-dev verify demo.ow-plugin; echo status=$?");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=0\\s+ready\\$"))) << tmux.screen();
  EXPECT_NE(tmux.screen().find("PASS: package is structurally valid and unsigned (offline preflight only)"),
            std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
