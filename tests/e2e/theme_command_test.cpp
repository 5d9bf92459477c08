// `ostrawind theme list|tokens|validate` as a person runs it: the real executable in a fresh
// HOME, user themes in ~/.config/ostrawind/themes, standard output and error kept apart.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

std::string text(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : "<not text>"; }

struct Ran {
  int status = -1;
  std::string out, err;
};

class ThemeCommand : public ::testing::Test {
 protected:
  ThemeCommand() {
    char tmpl[] = "/tmp/ow-theme-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "home");
  }
  ~ThemeCommand() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path themes() const { return root_ / "home/.config/ostrawind/themes"; }

  // HOME alone locates the user layer: no XDG variables, no configuration file.
  Ran run(const std::string& args) const {
    const fs::path err = root_ / "err";
    const CommandResult r = run_shell("cd " + quoted(root_) + " && env -i HOME=" + quoted(root_ / "home") + " PATH=" +
                                      quoted(std::getenv("PATH")) + " " + OW_BINARY + " " + args + " 2>" + quoted(err));
    return {r.status, r.out, slurp(err)};
  }

  // A user theme that parses (with an unknown token) and one that does not.
  void add_user_themes() const {
    spit(themes() / "mine.yaml",
         "version: 1\ntitle: Mine\ndark:\n  body: {fg: {rgb: \"#ABCDEF\"}}\n  app_background: {bg: {rgb: "
         "\"#000000\"}}\n  sparkle: {}\nlight:\n  body: {fg: {rgb: \"#111111\"}}\n  app_background: {bg: {rgb: "
         "\"#ffffff\"}}\n");
    spit(themes() / "broken.yml", "version: 1.0\ntitle: Broken\n");
    spit(themes() / "notes.txt", "not a theme");
  }

  fs::path root_;
};

TEST_F(ThemeCommand, ListShowsBuiltinThenUserThemes) {
  Ran r = run("theme list");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME                                     SOURCE    VALID  TITLE\n"
            "ostrawind://themes/boringcyberpunk.yaml  built-in  ✓      Boring Cyberpunk\n"
            "ostrawind://themes/default.yaml          built-in  ✓      Ostrawind Default\n"
            "ostrawind://themes/rose-pine.yaml        built-in  ✓      Rose Pine\n");

  add_user_themes();
  r = run("theme list");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  const std::string broken = (themes() / "broken.yml").string();
  const std::string mine = (themes() / "mine.yaml").string();
  EXPECT_TRUE(lines[4].starts_with(broken + "  user      ✗      (parse error)")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with(mine + "   user      ✓      Mine")) << lines[5];  // padded to broken.yml

  r = run("theme list --format json");
  ASSERT_EQ(r.status, 0) << r.err;
  const boost::json::array list = boost::json::parse(r.out).as_array();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(text(list[0].at("source")), "built-in");
  EXPECT_EQ(text(list[3].at("identity")), broken);
  EXPECT_EQ(text(list[3].at("source")), "user");
  EXPECT_EQ(text(list[3].at("location")), broken);
  EXPECT_EQ(list[3].at("valid"), false);
  EXPECT_TRUE(list[3].at("title").is_null());
  EXPECT_EQ(list[3].at("errors"), boost::json::array{"invalid version: `version` must be the integer `1`"});
  EXPECT_EQ(list[4].at("warnings"), boost::json::array{"unknown token name `sparkle` in `dark` variant; ignored"});
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"identity\": ")) << r.out.substr(0, 40);
}

TEST_F(ThemeCommand, TokensListTheCatalogWithTheDefaultStyles) {
  Ran r = run("theme tokens --format json");
  ASSERT_EQ(r.status, 0) << r.err;
  const boost::json::array tokens = boost::json::parse(r.out).as_array();
  ASSERT_EQ(tokens.size(), 69u);
  EXPECT_EQ(text(tokens[0].at("name")), "error");
  EXPECT_EQ(text(tokens[0].at("category")), "Semantic");
  EXPECT_EQ(text(tokens[0].at("dark_style").at("fg")), "#ff6464");
  std::size_t required = 0;
  for (const auto& t : tokens) required += t.at("required").as_bool();
  EXPECT_EQ(required, 2u);

  r = run("theme tokens");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 70u);
  EXPECT_TRUE(lines[0].starts_with("NAME ")) << lines[0];
  EXPECT_NE(lines[0].find("  CATEGORY "), std::string::npos);
  EXPECT_NE(lines[0].find("  REQ  DARK FG"), std::string::npos) << lines[0];
  const std::size_t req = lines[0].find("REQ");
  bool dash = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    dash = dash || lines[i].find("—") != std::string::npos;
    if (lines[i].starts_with("body ")) {
      EXPECT_NE(lines[i].find("yes  #dcdcdc"), std::string::npos) << lines[i];
    }
    if (lines[i].starts_with("error ")) {
      EXPECT_EQ(lines[i].substr(req, 3), " no") << lines[i];   // right-aligned
    }
  }
  EXPECT_TRUE(dash) << "a token without a default colour shows a dash";
}

TEST_F(ThemeCommand, ValidateOneFileOrEveryTheme) {
  Ran r = run("theme validate");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Validating: ostrawind://themes/default.yaml\n  ✓ Valid\n");

  spit(root_ / "half.yaml",
       "version: 1\ntitle: Half\ndark: {body: {fg: {rgb: \"#ffffff\"}}, app_background: {bg: {rgb: \"#000000\"}}, "
       "nope: {}}\nlight: {body: {fg: {rgb: \"#111111\"}}, app_background: {}}\n");
  r = run("theme validate half.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Validating: half.yaml\n  ✗ light: `light` variant must define `bg` on the `app_background` token\n");
  EXPECT_EQ(r.err, "Error: theme file 'half.yaml' has 1 build error(s)\n");

  spit(root_ / "bad.yaml", "version: 1\ntitle: T\ndark:\n  body: {fg: {rgb: \"#FFF\"}}\nlight: {}\n");
  r = run("theme validate bad.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Validating: bad.yaml\n  ✗ invalid color for `fg` of token `body` under `dark`: hex color must be 6 ASCII "
            "hex digits (`#RRGGBB`), got \"#FFF\" (3 bytes)\n");
  EXPECT_EQ(r.err, "Error: theme file 'bad.yaml' has 1 hard error(s)\n");

  r = run("theme validate missing.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: failed to read theme file 'missing.yaml': No such file or directory\n");

  r = run("theme validate ostrawind://themes/rose-pine.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Validating: ostrawind://themes/rose-pine.yaml\n  ✓ Valid\n");

  add_user_themes();
  r = run("theme validate --all bad.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: one or more discovered themes have hard errors\n");
  const std::string broken = (themes() / "broken.yml").string();
  EXPECT_NE(r.out.find(broken + " [user]\n  Location: " + broken +
                       "\n  Status: ✗ invalid\n  Error: invalid version: `version` must be the integer `1`\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ostrawind://themes/default.yaml [built-in]\n  Location: ostrawind://themes/default.yaml\n"
                       "  Status: ✓ valid\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  Warning: unknown token name `sparkle` in `dark` variant; ignored\n"), std::string::npos);
  EXPECT_EQ(r.out.find("bad.yaml"), std::string::npos) << "the path is ignored with --all";

  fs::remove(themes() / "broken.yml");
  r = run("theme validate --all");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(ThemeCommand, HelpAndAClosedStandardOutput) {
  Ran r = run("theme");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("validate"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not available"), std::string::npos);
  r = run("theme list --format yaml");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("[possible values: human, json]"), std::string::npos) << r.err;
  // Standard output closed, or a reader that leaves early: the command ends with a status, not a signal.
  r = run("theme tokens >&-");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to write to standard output\n");
  const fs::path status = root_ / "status";
  run("theme list >/dev/null; (" + std::string(OW_BINARY) + " theme tokens; echo $? >" + quoted(status) +
      ") | head -c 1 >/dev/null");
  EXPECT_TRUE(slurp(status) == "0\n" || slurp(status) == "1\n") << slurp(status);
}

}  // namespace
}  // namespace ow::e2e
