// `ostrawind plugin-dev doctor`, `build`, `add` and `pack` through the real binary in a fresh HOME
// with a user configuration, against the real esbuild, wasm-opt and wasm-merge (the pinned npm
// packages of scripts/install-deps) and a stub extism-js. The tool directories hold recording
// wrappers that log each call's PATH and arguments before they exec the real tool or the stub,
// and a `node` link: the npm tools start through `#!/usr/bin/env node`, and children see only
// the tools' directories.
#include <gtest/gtest.h>

#include <regex>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

const fs::path kNpmBin = fs::path(OW_SOURCE_DIR) / ".cache/npm/node_modules/.bin";
const fs::path kStub = fs::path(OW_SOURCE_DIR) / "tests/plugin_dev/stub-tool";

constexpr std::string_view kEsbuildPage = "https://esbuild.github.io/getting-started/#install-esbuild";
constexpr std::string_view kExtismPage = "https://github.com/extism/js-pdk/releases";
constexpr std::string_view kBinaryenPage = "https://github.com/WebAssembly/binaryen/releases";
constexpr std::string_view kSigstorePage = "https://docs.sigstore.dev/cosign/system_config/installation/";
constexpr std::string_view kNote =
    "note: tested compatibility matrix: esbuild 0.25.11 / extism-js 1.7.0 / binaryen 132 / cosign 2.6.5; signing "
    "contacts public Sigstore services\n";

bool have_build_tools() {
  return fs::exists(kNpmBin / "esbuild") && fs::exists(kNpmBin / "wasm-opt") && fs::exists(kNpmBin / "wasm-merge") &&
         std::system("command -v node >/dev/null 2>&1 && command -v wat2wasm >/dev/null 2>&1") == 0;
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// One logged call of a wrapper: the PATH it saw and its arguments.
struct Call {
  std::string path;
  std::vector<std::string> args;
  friend bool operator==(const Call&, const Call&) = default;
};

class PluginAuthoring : public ::testing::Test {
 protected:
  PluginAuthoring() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "work", "logs"})
      fs::create_directories(dir_ / d);
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(""));
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    node_ = run_shell("command -v node").out;
    while (!node_.empty() && node_.back() == '\n') node_.pop_back();
  }

  fs::path work() const { return dir_ / "work"; }
  fs::path tools(std::string_view name) const { return dir_ / "tools" / name; }

  // A wrapper named `name` in tools/<dir> that logs, then runs `target`.
  void wrapper(std::string_view dir, const std::string& name, const std::string& target) {
    const fs::path path = tools(dir) / name;
    fs::create_directories(path.parent_path());
    spit(path, "#!/bin/bash\n{ printf 'PATH=%s' \"$PATH\"; printf '\\t%s' \"$@\"; printf '\\n'; } >> " +
                   quoted(dir_ / "logs" / (name + ".log")) + "\nexec " + target + " \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  void real(std::string_view dir, const std::string& name) { wrapper(dir, name, quoted(kNpmBin / name)); }
  void stub(std::string_view dir, const std::string& name) { wrapper(dir, name, quoted(kStub) + " " + name); }
  void node_link(std::string_view dir) {
    fs::create_directories(tools(dir));
    fs::create_symlink(node_, tools(dir) / "node");
  }
  // esbuild, extism-js (the stub), wasm-merge and node in tools/a; wasm-opt in tools/b.
  void all_tools() {
    real("a", "esbuild");
    stub("a", "extism-js");
    real("b", "wasm-opt");
    real("a", "wasm-merge");
    node_link("a");
  }
  std::string tool_path() const { return tools("a").string() + ":" + tools("b").string(); }

  // The calls of a wrapper other than its version probe.
  std::vector<Call> calls(const std::string& name) const {
    std::vector<Call> out;
    for (const std::string& line : lines_of(slurp(dir_ / "logs" / (name + ".log")))) {
      Call call;
      std::size_t at = 0;
      std::size_t tab = line.find('\t');
      call.path = line.substr(5, tab == std::string::npos ? std::string::npos : tab - 5);
      while (tab != std::string::npos) {
        at = tab + 1;
        tab = line.find('\t', at);
        call.args.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      }
      if (call.args != std::vector<std::string>{"--version"}) out.push_back(std::move(call));
    }
    return out;
  }

  // Runs the binary in work/ with PATH and any further NAME=value settings.
  Ran ostrawind(const std::string& args, const std::string& path, const std::string& env = {}) {
    const fs::path err = work() / "stderr.txt";
    const std::string cmd = "cd " + quoted(work()) + " && PATH=" + quoted(fs::path(path)) + " " + env + " " OW_BINARY " " + args +
                            " 2>" + quoted(err);
    CommandResult r = run_shell(cmd);
    return {r.status, r.out, slurp(err)};
  }

  // A scaffolded project: the TypeScript entry point, its declaration file and the declarations.
  fs::path project() {
    const fs::path p = work() / "demo";
    spit(p / "src/index.ts",
         "export function echo(): number {\n  const input = JSON.parse(Host.inputString());\n"
         "  Host.outputString(JSON.stringify({ text: input.text }));\n  return 0;\n}\n");
    spit(p / "src/index.d.ts", "declare module 'main' {\n  export function echo(): I32;\n}\n");
    spit(p / "ostrawind.plugin.json",
         R"({"name":"demo","version":"0.1.0","description":"A demo plugin","capabilities":["emit_message"],)"
         R"("tools":[{"name":"echo","description":"Echo the input","input_schema":{"type":"object",)"
         R"("properties":{"text":{"type":"string"}}}}]})");
    return p;
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string node_;
};

std::string found_line(const std::string& name, const fs::path& path, const std::string& version,
                       const std::string& expected, const std::string& status) {
  return name + ": found (" + path.string() + ") version=" + version + " expected=" + expected + " status=" + status +
         "\n";
}

TEST_F(PluginAuthoring, DoctorReportsWhatItFinds) {
  OW_SKIP_WITHOUT_PEER(have_build_tools(), "node, wat2wasm and the npm build tools (scripts/install-deps)");
  all_tools();
  const std::string wasm_opt = found_line("wasm-opt", tools("b") / "wasm-opt", "wasm-opt version 132 (version_132)",
                                          "132", "ok");
  const std::string wasm_merge = found_line("wasm-merge", tools("a") / "wasm-merge",
                                            "wasm-merge version 132 (version_132)", "132", "ok");
  const std::string esbuild = found_line("esbuild", tools("a") / "esbuild", "0.25.11", "0.25.11", "ok");
  const std::string cosign_missing =
      "cosign: missing workflow=signing status=advisory (" + std::string(kSigstorePage) + ")\n";
  const std::string failed =
      "Error: plugin-dev doctor found missing build tools; no tools were installed or downloaded\n";
  const auto extism = [&](const std::string& version, const std::string& status) {
    return found_line("extism-js", tools("a") / "extism-js", version, "1.7.0", status);
  };

  const struct {
    const char* name;
    std::string env;
    std::string out;
    std::string err;
    int status;
  } rows[] = {
      {"the tested versions", "STUB_EXTISM_JS_VERSION=1.7.0", esbuild + extism("1.7.0", "ok") + wasm_opt + wasm_merge +
       cosign_missing, std::string(kNote), 0},
      {"another version on standard error only", "STUB_EXTISM_JS_VERSION=v1.8.0 STUB_EXTISM_JS_VERSION_STREAM=stderr",
       esbuild + extism("v1.8.0", "warning") + wasm_opt + wasm_merge + cosign_missing,
       "warning: extism-js version does not exactly match 1.7.0; compatibility is untested (" + std::string(kExtismPage) +
           ")\n" + std::string(kNote),
       0},
      {"no version at all", "", esbuild + extism("unavailable", "error") + wasm_opt + wasm_merge + cosign_missing,
       "error: extism-js version unavailable; expected 1.7.0 (" + std::string(kExtismPage) + ")\n" + std::string(kNote) +
           failed,
       1},
  };
  for (const auto& row : rows) {
    const Ran ran = ostrawind("plugin-dev doctor", tool_path(), row.env);
    EXPECT_EQ(ran.status, row.status) << row.name;
    EXPECT_EQ(ran.out, row.out) << row.name;
    EXPECT_EQ(ran.err, row.err) << row.name;
  }

  // A cosign on PATH is reported; never run.
  spit(tools("b") / "cosign", "#!/bin/sh\nexit 9\n");
  fs::permissions(tools("b") / "cosign", fs::perms::owner_all);
  const Ran with_cosign = ostrawind("plugin-dev doctor", tool_path(), "STUB_EXTISM_JS_VERSION=1.7.0");
  EXPECT_EQ(with_cosign.status, 0);
  EXPECT_NE(with_cosign.out.find("cosign: found (" + (tools("b") / "cosign").string() +
                                 ") workflow=signing status=advisory\n"),
            std::string::npos)
      << with_cosign.out;

  fs::remove(tools("a") / "wasm-merge");
  const Ran no_merge = ostrawind("plugin-dev doctor", tool_path(), "STUB_EXTISM_JS_VERSION=1.7.0");
  EXPECT_EQ(no_merge.status, 1);
  EXPECT_NE(no_merge.out.find("wasm-merge: missing status=error (" + std::string(kBinaryenPage) +
                              "; see official install documentation)\n"),
            std::string::npos)
      << no_merge.out;
  EXPECT_EQ(no_merge.err, std::string(kNote) + failed);
}

TEST_F(PluginAuthoring, DoctorWithAnEmptyPathListsEveryToolMissing) {
  const Ran ran = ostrawind("plugin-dev doctor", "");
  EXPECT_EQ(ran.status, 1);
  const std::string missing = " status=error (";
  EXPECT_EQ(ran.out, "esbuild: missing" + missing + std::string(kEsbuildPage) + "; see official install documentation)\n" +
                         "extism-js: missing" + missing + std::string(kExtismPage) +
                         "; see official install documentation)\n" + "wasm-opt: missing" + missing +
                         std::string(kBinaryenPage) + "; see official install documentation)\n" + "wasm-merge: missing" +
                         missing + std::string(kBinaryenPage) + "; see official install documentation)\n" +
                         "cosign: missing workflow=signing status=advisory (" + std::string(kSigstorePage) + ")\n");
  EXPECT_EQ(ran.err, std::string(kNote) +
                         "Error: plugin-dev doctor found missing build tools; no tools were installed or downloaded\n");
}

TEST_F(PluginAuthoring, AddScaffoldsOneResource) {
  const fs::path p = work() / "demo";
  fs::create_directories(p);
  const fs::path root = fs::canonical(p) / "resources";
  const Ran skill = ostrawind("plugin-dev add skill review --project demo", "/usr/bin:/bin");
  EXPECT_EQ(skill.status, 0) << skill.err;
  EXPECT_EQ(skill.out, "created " + (root / "skills/review/SKILL.md").string() + "\n");
  EXPECT_EQ(slurp(root / "skills/review/SKILL.md"),
            "---\nname: review\ndescription: Describe this skill.\n---\n\n# review\n\nWrite the skill instructions here.\n");

  const struct {
    const char* args;
    fs::path file;
    std::string content;
  } kinds[] = {
      {"subagent helper", "subagents/helper.md",
       "---\nname: helper\ndescription: Describe this subagent.\n---\n\nWrite the subagent instructions here.\n"},
      {"facet strict", "facets/strict.md", "---\nname: strict\n---\n\nWrite the facet instructions here.\n"},
      {"template notes.txt", "templates/notes.txt.md", "Write the template here.\n"},
  };
  // From inside the project, without --project.
  for (const auto& kind : kinds) {
    const std::string cmd = "cd " + quoted(p) + " && PATH=/usr/bin:/bin " OW_BINARY " plugin-dev add " + kind.args;
    const CommandResult r = run_shell(cmd);
    EXPECT_EQ(r.status, 0) << kind.args;
    EXPECT_EQ(r.out, "created " + (root / kind.file).string() + "\n");
    EXPECT_EQ(slurp(root / kind.file), kind.content) << kind.args;
  }

  const std::string single = "Error: resource name must be a single non-empty path component\n";
  const struct {
    std::string args;
    std::string err;
  } refusals[] = {
      {"skill ..", single},
      {"skill a/b", single},
      {"skill ''", single},
      {"skill 'a\\b'", single},
      {"skill \"$(printf 'a\\302\\205b')\"", single},
      {"skill review", "Error: refusing to overwrite existing resource " + (root / "skills/review/SKILL.md").string() + "\n"},
      {"skill other --project missing",
       "Error: I/O error at missing: No such file or directory (os error 2)\n"},
  };
  for (const auto& row : refusals) {
    const std::string cmd = "cd " + quoted(p) + " && PATH=/usr/bin:/bin " OW_BINARY " plugin-dev add " + row.args +
                            " 2>&1";
    const CommandResult r = run_shell(cmd);
    EXPECT_EQ(r.status, 1) << row.args;
    EXPECT_EQ(r.out, row.err) << row.args;
  }
  EXPECT_EQ(slurp(root / "skills/review/SKILL.md"),
            "---\nname: review\ndescription: Describe this skill.\n---\n\n# review\n\nWrite the skill instructions here.\n");
  EXPECT_FALSE(fs::exists(root / "skills/a"));
}

TEST_F(PluginAuthoring, BuildThenPackGivesAPackageTheReaderAccepts) {
  OW_SKIP_WITHOUT_PEER(have_build_tools(), "node, wat2wasm and the npm build tools (scripts/install-deps)");
  all_tools();
  const fs::path p = fs::canonical(project().parent_path()) / "demo";
  ASSERT_EQ(ostrawind("plugin-dev add skill review --project demo", tool_path()).status, 0);

  const Ran built = ostrawind("plugin-dev build --project demo", tool_path(), "STUB_EXTISM_JS_VERSION=1.7.0");
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "built " + (p / "dist/bundle.wasm").string() + "\n");
  EXPECT_EQ(built.err, "");
  // Each tool once, with its arguments; the children's PATH holds tools/a once although three
  // of the tools live there.
  const std::string dist = (p / "dist").string();
  const std::string path = tool_path();
  EXPECT_EQ(calls("esbuild"), (std::vector<Call>{{path, {"--bundle", "--format=cjs", "--target=es2020",
                                                          (p / "src/index.ts").string(), "--outfile=" + dist + "/bundle.js"}}}));
  EXPECT_EQ(calls("extism-js"), (std::vector<Call>{{path, {dist + "/bundle.js", "-i", (p / "src/index.d.ts").string(),
                                                            "-o", dist + "/bundle.raw.wasm"}}}));
  EXPECT_EQ(calls("wasm-merge"),
            (std::vector<Call>{{path, {dist + "/bundle.raw.wasm", "extism", "-o", dist + "/bundle.merged.wasm"}}}));
  EXPECT_EQ(calls("wasm-opt"), (std::vector<Call>{{path, {dist + "/bundle.merged.wasm", "-o", dist + "/bundle.wasm",
                                                           "--strip-debug", "--vacuum"}}}));
  EXPECT_NE(slurp(p / "dist/bundle.js").find("outputString"), std::string::npos);
  for (const char* wasm : {"bundle.raw.wasm", "bundle.merged.wasm", "bundle.wasm"})
    EXPECT_EQ(slurp(p / "dist" / wasm).substr(0, 4), std::string("\0asm", 4)) << wasm;

  const Ran first = ostrawind("plugin-dev pack --project demo --out demo.ow-plugin", tool_path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "packed demo.ow-plugin\n");
  const std::string bytes = slurp(work() / "demo.ow-plugin");
  const Ran second = ostrawind("plugin-dev pack --project demo --out demo.ow-plugin", tool_path());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(slurp(work() / "demo.ow-plugin"), bytes);
  const CommandResult checked = run_shell("python3 " + quoted(fs::path(OW_SOURCE_DIR) / "tests/plugin_dev/check_package.py") +
                                          " " + quoted(work() / "demo.ow-plugin"));
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out, "manifest.json bundle.wasm\n");

  const Ran verified = ostrawind("plugin-dev verify demo.ow-plugin", tool_path());
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out,
            "manifest: name=demo version=0.1.0\n"
            "sections: capabilities=1 tools=1 config_schema=false lifecycle=false vfs=1\n"
            "PASS: package is structurally valid and unsigned (offline preflight only)\n");
}

TEST_F(PluginAuthoring, BuildStopsAtTheFirstMissingOrFailingTool) {
  OW_SKIP_WITHOUT_PEER(have_build_tools(), "node, wat2wasm and the npm build tools (scripts/install-deps)");
  const fs::path p = fs::canonical(project().parent_path()) / "demo";
  stub("a", "extism-js");
  real("b", "wasm-opt");
  real("a", "wasm-merge");
  node_link("a");
  const Ran missing = ostrawind("plugin-dev build --project demo", tool_path(), "STUB_EXTISM_JS_VERSION=1.7.0");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: required tool \"esbuild\" is missing (" + std::string(kEsbuildPage) + ")\n");
  EXPECT_FALSE(fs::exists(p / "dist"));
  EXPECT_TRUE(calls("extism-js").empty());

  // A failing wasm-merge ends the build; wasm-opt never runs and the earlier outputs stay. The
  // stub extism-js, printing no version, only warns.
  real("a", "esbuild");
  stub("a", "wasm-merge");
  const Ran failed = ostrawind("plugin-dev build --project demo", tool_path(),
                               "STUB_WASM_MERGE_VERSION='wasm-merge version 132' STUB_WASM_MERGE_EXIT=3 "
                               "STUB_WASM_MERGE_STDERR=boom");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "warning: extism-js version probe did not match tested compatibility 1.7.0; continuing (" +
                            std::string(kExtismPage) + ")\nError: tool \"wasm-merge\" failed with exit code 3: boom\n");
  EXPECT_EQ(calls("wasm-merge").size(), 1u);
  EXPECT_TRUE(calls("wasm-opt").empty());
  EXPECT_TRUE(fs::exists(p / "dist/bundle.js"));
  EXPECT_TRUE(fs::exists(p / "dist/bundle.raw.wasm"));
  EXPECT_FALSE(fs::exists(p / "dist/bundle.wasm"));
}

TEST_F(PluginAuthoring, PackRefusesWhatTheWriterRefuses) {
  const fs::path p = fs::canonical(project().parent_path()) / "demo";
  const std::string path = "/usr/bin:/bin";
  const Ran no_bundle = ostrawind("plugin-dev pack --project demo --out demo.ow-plugin", path);
  EXPECT_EQ(no_bundle.status, 1);
  EXPECT_EQ(no_bundle.err,
            "Error: I/O error at " + (p / "dist/bundle.wasm").string() + ": No such file or directory (os error 2)\n");

  spit(p / "dist/bundle.wasm", std::string("\0asm\x01\0\0\0", 8));
  spit(p / "resources/README.md", "not a resource");
  const Ran misplaced = ostrawind("plugin-dev pack --project demo --out demo.ow-plugin", path);
  EXPECT_EQ(misplaced.status, 1);
  EXPECT_EQ(misplaced.err, "Error: invalid plugin declarations: invalid VFS file path \"README.md\": path must start "
                           "with skills, facets, subagents, or templates and contain a resource\n");
  fs::remove(p / "resources/README.md");

  spit(p / "ostrawind.plugin.json", R"({"name":"demo","version":"0.1.0","description":"d","capabilities":[""]})");
  const Ran bad = ostrawind("plugin-dev pack --project demo --out demo.ow-plugin", path);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: invalid plugin declarations: plugin declaration field \"capabilities\" has an unsupported "
                     "value\n");
  EXPECT_FALSE(fs::exists(work() / "demo.ow-plugin"));

  // An existing file at the out path is replaced.
  spit(p / "ostrawind.plugin.json", R"({"name":"demo","version":"0.1.0","description":"d"})");
  spit(work() / "demo.ow-plugin", "old");
  const Ran packed = ostrawind("plugin-dev pack --project demo --out demo.ow-plugin", path);
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(slurp(work() / "demo.ow-plugin").substr(0, 2), "\x1f\x8b");
}

TEST_F(PluginAuthoring, TypedInAShell) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  OW_SKIP_WITHOUT_PEER(have_build_tools(), "node, wat2wasm and the npm build tools (scripts/install-deps)");
  all_tools();
  project();
  TmuxSession tmux({{"env", "PS1=ready$ ", "PATH=" + tool_path(), "STUB_EXTISM_JS_VERSION=1.7.0", "/bin/bash", "--norc",
                     "--noprofile"},
                    220, 50});
  ASSERT_TRUE(tmux.wait_for(std::regex("ready\\$"))) << tmux.screen();
  const std::string bin = OW_BINARY;
  const struct {
    std::string command;
    std::string marker;
    std::string shown;
  } steps[] = {
      {"cd " + quoted(work() / "demo") + " && " + bin + " plugin-dev add skill review", "add", "created "},
      {bin + " plugin-dev doctor", "doctor", "extism-js: found"},
      {bin + " plugin-dev build", "build", "built "},
      {bin + " plugin-dev pack --out demo.ow-plugin", "pack", "packed demo.ow-plugin"},
  };
  for (const auto& step : steps) {
    tmux.send_literal(step.command + "; echo done-" + step.marker + "=$?");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for(std::regex("done-" + step.marker + "=0\\s+ready\\$"), std::chrono::seconds(60)))
        << tmux.screen();
    EXPECT_NE(tmux.screen().find(step.shown), std::string::npos) << tmux.screen();
  }
  EXPECT_TRUE(fs::exists(work() / "demo/demo.ow-plugin"));
}

}  // namespace
}  // namespace ow::e2e
