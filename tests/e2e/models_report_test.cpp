// `ostrawind models` and `ostrawind print models` as a user runs them: the real binary in a
// private HOME and XDG tree, the configuration in the user layer (or a `--config-dir`), the
// machine forms read back by python3's json and PyYAML.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScripted =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}\n";

// A default model that is also the small one, a thinking model that cannot be disabled, an
// effort model whose default level is marked, and one without reasoning.
constexpr std::string_view kModels =
    "  gw:\n"
    "    kind: {type: custom_anthropic_compatible}\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: static_key, key: k}\n"
    "models:\n"
    "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
    "  think: {provider: gw, provider_name: think-1, class: full, context_window: 100000,\n"
    "          reasoning: {type: thinking, can_disable: false}}\n"
    "  eff: {provider: gw, provider_name: eff-1, class: full, context_window: 100000,\n"
    "        reasoning: {type: effort, effort_set: custom, can_disable: true, levels: [low, medium, high],\n"
    "                    default_level: high}}\n"
    "  plain: {provider: gw, provider_name: plain-1, class: full, context_window: 100000}\n"
    "modelgroups:\n"
    "  \"ostrawind:default_model_full\": tiny\n"
    "  \"ostrawind:default_model_mini\": tiny\n";

constexpr std::string_view kGolden =
    "default_model: tiny\n"
    "default_small_model: tiny\n"
    "\n"
    "models:\n"
    "- tiny (default, small)\n"
    "  provider: scripted/tiny-1\n"
    "  variant: other\n"
    "  tool_loading: eager\n"
    "  reasoning: none\n"
    "  selectable: tiny\n"
    "- think\n"
    "  provider: gw/think-1\n"
    "  variant: claude\n"
    "  tool_loading: eager\n"
    "  reasoning: thinking; states=thinking:on (t, default); can_disable=no\n"
    "  selectable: think, think(t)\n"
    "- eff\n"
    "  provider: gw/eff-1\n"
    "  variant: claude\n"
    "  tool_loading: eager\n"
    "  reasoning: effort set=custom; levels=low, medium, high (default), none; can_disable=yes\n"
    "  selectable: eff, eff(none), eff(low), eff(medium), eff(high)\n"
    "- plain\n"
    "  provider: gw/plain-1\n"
    "  variant: claude\n"
    "  tool_loading: eager\n"
    "  reasoning: none\n"
    "  selectable: plain\n";

// Nothing listens on the discard port of the loopback: discovery meets a refused connection.
constexpr std::string_view kDeadRouter =
    "  router:\n    kind: {type: catalog, name: openrouter}\n    url: http://127.0.0.1:9\n"
    "    auth: {type: static_key, key: k}\n";
constexpr std::string_view kRouterRefused =
    "provider router model discovery failed (transport): The model catalog request failed. The connection reported a "
    "transport error.\n";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Ran {
  int status = -1;
  std::string out, err;
};

class ModelsReportTest : public ::testing::Test {
 protected:
  ModelsReportTest() {
    char tmpl[] = "/tmp/ow-models-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "project", "other"})
      fs::create_directories(root_ / d);
  }
  ~ModelsReportTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void user_config(std::string_view text) { spit(root_ / "xdg/config/ostrawind/config.yaml", text); }

  // `words` after the binary, by bash in the project directory with only the private tree and
  // PATH in the environment; `input` is a redirection of standard input (or one that replaces
  // standard output).
  Ran run(const std::string& words, const std::string& input = "</dev/null") const {
    const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    const std::string script = "cd " + quoted(root_ / "project") + " && " + quoted(OW_BINARY) + " " + words + " >" + quoted(out) +
                               " 2>" + quoted(err) + " " + input;
    const std::string command = "timeout 60 env -i PATH=" + quoted(path) + " HOME=" + quoted(root_ / "home") +
                                " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") + " XDG_DATA_HOME=" +
                                quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" + quoted(root_ / "xdg/cache") +
                                " bash -c " + quoted(script);
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  // python3 reads `text` in the given form and prints it back as sorted compact JSON.
  std::string canonical(const std::string& text, const std::string& form) const {
    spit(root_ / "doc.txt", text);
    const std::string reader = form == "yaml" ? "yaml.safe_load(f)" : "json.load(f)";
    const std::string py = "import json, yaml\nwith open('" + (root_ / "doc.txt").string() +
                           "') as f: d = " + reader + "\nprint(json.dumps(d, sort_keys=True))\n";
    spit(root_ / "read.py", py);
    const std::string command = "python3 " + quoted(root_ / "read.py") + " >" + quoted(root_ / "doc.json");
    EXPECT_EQ(std::system(command.c_str()), 0) << text;
    return slurp(root_ / "doc.json");
  }

  fs::path root_;
};

TEST_F(ModelsReportTest, HumanFormIsTheGoldenText) {
  user_config(std::string(kScripted) + std::string(kModels));
  const Ran r = run("models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kGolden);
}

TEST_F(ModelsReportTest, MachineFormsAgreeAndCarryEveryField) {
  user_config(std::string(kScripted) + std::string(kModels));
  const Ran json = run("models --format json");
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string doc = canonical(json.out, "json");
  EXPECT_EQ(canonical(run("models --format yaml").out, "yaml"), doc);
  EXPECT_EQ(canonical(run("models --format json-pretty").out, "json"), doc);
  EXPECT_EQ(canonical(run("print models --format json").out, "json"), doc);

  // Every entry has the eleven keys, in order; reasoning in the configuration's own form.
  spit(root_ / "report.json", json.out);
  const std::string check =
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "keys = ['name', 'provider', 'provider_name', 'variant', 'tool_loading', 'reasoning', 'selectable',\n"
      "        'is_default', 'is_small', 'is_nano', 'is_dynamic']\n"
      "assert list(d) == ['default_model', 'default_small_model', 'models'], list(d)\n"
      "assert all(list(m) == keys for m in d['models']), d\n"
      "r = {m['name']: m['reasoning'] for m in d['models']}\n"
      "assert r['tiny'] is None and r['think'] == {'type': 'thinking', 'can_disable': False}, r\n"
      "assert r['eff']['levels'] == ['low', 'medium', 'high'], r\n";
  spit(root_ / "check.py", check);
  EXPECT_EQ(std::system(("python3 " + quoted(root_ / "check.py") + " " + quoted(root_ / "report.json")).c_str()), 0);

  // Without a small model configured the key is absent, not null.
  user_config(std::string(kScripted) +
              "models:\n  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n");
  const Ran bare = run("models --format json");
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out.find("default_small_model"), std::string::npos) << bare.out;
  EXPECT_EQ(bare.out.find("default_nano_model"), std::string::npos) << bare.out;
}

TEST_F(ModelsReportTest, WarningsGoToStandardErrorAndTheRestIsReported) {
  const std::string tiny = "models:\n  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";
  const std::string tiny_report =
      "default_model: tiny\n\nmodels:\n- tiny (default)\n  provider: scripted/tiny-1\n  variant: other\n"
      "  tool_loading: eager\n  reasoning: none\n  selectable: tiny\n";
  const fs::path config = root_ / "xdg/config/ostrawind/config.yaml";

  // A catalog provider whose key names an unset variable is quarantined with its models.
  user_config(std::string(kScripted) +
              "  anthropic:\n    kind: {type: catalog, name: anthropic}\n"
              "    auth: {type: static_key, key: $OW_MODELS_TEST_UNSET}\n" + tiny);
  Ran r = run("models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: ${OW_MODELS_TEST_UNSET} referenced in " + config.string() +
                       " at /providers/anthropic/auth/key \u2014 provider \"anthropic\" is unavailable in this surface\n");
  EXPECT_EQ(r.out, tiny_report);

  // A dynamic catalog that cannot be reached: its discovery line and the static models.
  user_config(std::string(kScripted) + std::string(kDeadRouter) + tiny);
  r = run("models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kRouterRefused);
  EXPECT_EQ(r.out, tiny_report);
  r = run("print models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tiny\n");
}

TEST_F(ModelsReportTest, NoDefaultAndNoModels) {
  // A dynamic catalog alone, with its default among the dynamic models: nothing is left.
  user_config("providers:\n" + std::string(kDeadRouter) +
              "modelgroups: {'ostrawind:default_model_full': router/some-model}\n");
  Ran r = run("models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "default_model: \n\nno models configured\n");
  // The discovery line, then the resolution's failure with the same line as its cause.
  EXPECT_TRUE(r.err.starts_with(std::string(kRouterRefused) +
                                "warning: dynamic catalog resolution failed; dynamic models are not shown: "
                                "effective config validation failed: "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + std::string(kRouterRefused))) << r.err;
  r = run("models --format json");
  EXPECT_EQ(r.out, "{\"default_model\":\"\",\"models\":[]}\n");
  r = run("print models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ModelsReportTest, PrintModelsListsTheReferences) {
  user_config(std::string(kScripted) + std::string(kModels));
  Ran r = run("print models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "tiny\nthink\nthink(t)\neff\neff(none)\neff(low)\neff(medium)\neff(high)\nplain\n");

  // `--config-dir` reads that directory alone: the broken user layer does not matter.
  user_config("providers: [this is: not valid\n");
  EXPECT_NE(run("print models").status, 0);
  spit(root_ / "other/config.yaml",
       std::string(kScripted) +
           "models:\n  solo: {provider: scripted, provider_name: solo-1, class: full, context_window: 100000}\n");
  r = run("--config-dir " + quoted(root_ / "other") + " print models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "solo\n");
  EXPECT_EQ(r.err, "");

  // A full disk under standard output is the write's error.
  r = run("--config-dir " + quoted(root_ / "other") + " print models", "</dev/null >/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to write model candidates: No space left on device (os error 28)\n");
  r = run("--config-dir " + quoted(root_ / "other") + " models", "</dev/null >/dev/full");
  EXPECT_EQ(r.err, "Error: failed to write model list: No space left on device (os error 28)\n");
}

TEST_F(ModelsReportTest, WithoutConfigurationTheGateAnswers) {
  const Ran r = run("models", "< <(echo)");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string dir = (root_ / "xdg/config/ostrawind").string();
  EXPECT_EQ(r.err, "Error: No Ostrawind config was found. Run `ostrawind --config-dir " + dir +
                       " config ui` from an interactive terminal, or edit config directly with `ostrawind --config-dir " +
                       dir + " config edit --user`.\n");
}

}  // namespace
}  // namespace ow::e2e
