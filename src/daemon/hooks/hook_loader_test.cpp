// The loader over real file pairs: a global file under a temporary XDG_CONFIG_HOME or HOME and
// a project's `.ostrawind/hooks.json`.
#include "daemon/hooks/hook_loader.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <fstream>

#include "base/test_temp_dir.hpp"

namespace ow::daemon::hooks {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string entry(std::string_view name, std::string_view event = "pre_tool_use") {
  return R"({"name":")" + std::string(name) + R"(","event":")" + std::string(event) + R"(","handler":{"bash":"true"}})";
}

std::string names_of(const HookDispatcher& d) {
  std::string out;
  for (const HookEntry& e : d.entries()) out += (out.empty() ? "" : ",") + e.name + "@" + e.event;
  return out;
}

struct LoaderCase {
  std::string label;
  std::optional<std::string> global;   // XDG_CONFIG_HOME/ostrawind/hooks.json
  std::optional<std::string> project;  // the project's .ostrawind/hooks.json
  std::string error;                   // the error text's start after its file, or empty
  std::string names;                   // else the loaded entries, "name@event" in order
  char file = 'p';                     // the file the error names first: 'g'lobal, 'p'roject
};

TEST(HookLoader, LayersCombineAndEveryErrorNamesItsCause) {
  const std::optional<std::string> none;
  const std::vector<LoaderCase> table = {
      {"no files", none, none, "", ""},
      {"empty arrays", "[]", "[]", "", ""},
      {"negation of a missing hook", "[]", R"(["!x"])", "negation target not found: x", ""},
      {"one negation removes the first of two", "[" + entry("x") + "," + entry("x", "stop") + "]", R"(["!x"])", "",
       "x@stop"},
      {"negations never see project entries", "[]", "[" + entry("x") + R"(,"!x"])", "negation target not found: x", ""},
      {"double bang names a bang hook", "[" + entry("!x") + "," + entry("y") + "]", R"(["!!x"])", "", "y@pre_tool_use"},
      {"unknown event", "[" + entry("p", "pre_tool") + "]", none, "unknown hook event 'pre_tool'", "", 'g'},
      {"async before the event check", R"([{"event":"pre_tool","async":false,"handler":{"bash":"x"}}])", none,
       "hook '<unnamed>' uses unsupported field 'async'; remove it from hooks.json", "", 'g'},
      {"bare string handler", R"([{"name":"a","event":"stop","handler":"bash"}])", none,
       "JSON error: invalid handler: expected a string or a map with a single key, one of `bash`, `powershell`, "
       "`wasm` at line 1 column 2", "", 'g'},
      {"two-member handler", R"([{"name":"a","event":"stop","handler":{"bash":"x","wasm":"y"}}])", none, "JSON error: ", "", 'g'},
      {"empty file", "", none, "JSON error: EOF while parsing a value at line 1 column 0", "", 'g'},
      {"trailing comma", "[" + entry("a") + ",\n]", none, "JSON error: trailing comma at line 2 column 1", "", 'g'},
      {"missing comma", "[\n  " + entry("a") + "\n  " + entry("b") + "\n]", none,
       "JSON error: expected `,` or `]` at line 3 column 3", "", 'g'},
      {"a broken project file", "[]", "[" + entry("a") + ",]", "JSON error: trailing comma at line 1 column ", ""},
      {"a shape error in the second file", "[" + entry("a") + "]", "[\n" + entry("b") + ",\n  {\"event\":\"stop\"}]",
       "JSON error: missing field `name` at line 3 column 3", ""},
      {"a string element", R"(["plain"])", none, "JSON error: ", "", 'g'},
      {"bad glob", R"([{"name":"g","event":"stop","matcher":"[a","handler":{"bash":"x"}}])", none,
       "invalid glob pattern in hook 'g': ", "", 'g'},
      {"same names are all kept", "[" + entry("dup") + "," + entry("dup", "stop") + "]", "[" + entry("dup") + "]", "",
       "dup@pre_tool_use,dup@stop,dup@pre_tool_use"},
      {"global then project order", "[" + entry("g") + "]", "[" + entry("lint", "post_tool_use") + "]", "",
       "g@pre_tool_use,lint@post_tool_use"},
  };
  const EventRegistry registry = EventRegistry::builtin();
  for (const LoaderCase& c : table) {
    base::TempDir home;
    const fs::path xdg = home / "xdg";
    const fs::path project = home / "project";
    fs::create_directories(project);
    if (c.global) write(xdg / "ostrawind" / "hooks.json", *c.global);
    if (c.project) write(project / ".ostrawind" / "hooks.json", *c.project);
    auto loaded = load_with_executor_and_registry(xdg.string(), home.path().string(), project, registry);
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded) << c.label;
      const fs::path file = c.file == 'g' ? xdg / "ostrawind" / "hooks.json" : project / ".ostrawind" / "hooks.json";
      EXPECT_TRUE(loaded.error().display().starts_with(file.string() + ": " + c.error))
          << c.label << ": " << loaded.error().display();
    } else {
      ASSERT_TRUE(loaded) << c.label << ": " << loaded.error().display();
      EXPECT_EQ(names_of(**loaded), c.names) << c.label;
    }
  }
}

TEST(HookLoader, LayersKeepTheGlobalAloneTheCombinationAndTheProjectsOwnEntries) {
  base::TempDir home;
  write(home / "g" / "hooks.json", "[" + entry("fmt") + "," + entry("keep", "stop") + "]");
  write(home / "p" / "hooks.json", R"(["!fmt",)" + entry("lint", "post_tool_use") + "]");
  const EventRegistry registry = EventRegistry::builtin();
  auto layers = load_hook_layers(home / "g" / "hooks.json", home / "p" / "hooks.json", registry);
  ASSERT_TRUE(layers) << layers.error().display();
  EXPECT_EQ(names_of(*layers->global_only), "fmt@pre_tool_use,keep@stop");
  EXPECT_EQ(names_of(*layers->combined), "keep@stop,lint@post_tool_use");
  EXPECT_EQ(names_of(*layers->project_only), "lint@post_tool_use");

  // A broken project file fails the whole load, whatever the global one holds.
  write(home / "p" / "hooks.json", "[" + entry("x", "pre_tool") + "]");
  auto broken = load_hook_layers(home / "g" / "hooks.json", home / "p" / "hooks.json", registry);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), (home / "p" / "hooks.json").string() + ": unknown hook event 'pre_tool'");
}

TEST(HookLoader, AnObjectDocumentNamesTheFile) {
  base::TempDir home;
  const fs::path file = home / "g" / "hooks.json";
  write(file, R"({"hooks":[]})");
  auto loaded = load_with_global_override(home / "g", home / "project", EventRegistry::builtin());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "hooks file '" + file.string() + "' must contain a JSON array");
}

TEST(HookLoader, TheGlobalFileIsFoundInOnePlaceOnly) {
  base::TempDir home;
  write(home / ".config" / "ostrawind" / "hooks.json", "[" + entry("from-home") + "]");
  const EventRegistry registry = EventRegistry::builtin();
  // An empty XDG_CONFIG_HOME counts as unset.
  auto by_home = load_with_executor_and_registry(std::string(), home.path().string(), home / "p", registry);
  ASSERT_TRUE(by_home);
  EXPECT_EQ(names_of(**by_home), "from-home@pre_tool_use");
  // A set XDG_CONFIG_HOME without a file: no second place is tried.
  fs::create_directories(home / "xdg");
  auto by_xdg = load_with_executor_and_registry((home / "xdg").string(), home.path().string(), home / "p", registry);
  ASSERT_TRUE(by_xdg);
  EXPECT_TRUE((*by_xdg)->entries().empty());
  auto neither = load_with_executor_and_registry(std::nullopt, std::nullopt, home / "p", registry);
  ASSERT_TRUE(neither);
  EXPECT_TRUE((*neither)->entries().empty());
}

TEST(HookLoader, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  base::TempDir home;
  write(home / "g" / "hooks.json", "[]");
  fs::permissions(home / "g" / "hooks.json", fs::perms::none);
  auto loaded = load_with_global_override(home / "g", home / "p", EventRegistry::builtin());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("I/O error: ")) << loaded.error().display();
}

TEST(HookLoader, SerialisedEntriesWriteANullMatcher) {
  base::TempDir home;
  write(home / "g" / "hooks.json",
        R"([{"name":"a","event":"stop","matcher":null,"extra":1,"handler":{"powershell":"x"}},)"
        R"({"name":"b","event":"pre_tool_use","matcher":"edit*","handler":{"bash":"y"}}])");
  auto loaded = load_with_global_override(home / "g", home / "p", EventRegistry::builtin());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(serialized_entries(**loaded),
            R"([{"name":"a","event":"stop","matcher":null,"handler":{"powershell":"x"}},)"
            R"({"name":"b","event":"pre_tool_use","matcher":"edit*","handler":{"bash":"y"}}])");
}

}  // namespace
}  // namespace ow::daemon::hooks
