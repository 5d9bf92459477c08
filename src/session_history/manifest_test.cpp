#include <gtest/gtest.h>

#include "session_history/manifest.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-amber");
const core::SessionId kOther = *core::SessionId::parse("0k3a9z-birch");

TEST(FormatManifest, WrittenIndentedWithAFinalLineFeed) {
  TempDir dir;
  const SessionFormatManifest m{1, kId, {1700000000, 0}, {1700000000, 0}};
  ASSERT_TRUE(write_durably(m, dir.path()));
  EXPECT_EQ(slurp(dir / "format.json"),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"session_id\": \"0k3a9z-amber\",\n"
            "  \"created_at\": \"2023-11-14T22:13:20Z\",\n"
            "  \"written_at\": \"2023-11-14T22:13:20Z\"\n"
            "}\n");
  EXPECT_EQ(mode_of(dir / "format.json"), 0600u);
  auto back = read(dir.path(), kId);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
}

TEST(FormatManifest, ReadRefusals) {
  const std::string valid =
      R"({"format_version":1,"session_id":"0k3a9z-amber","created_at":"2023-11-14T22:13:20Z","written_at":"2023-11-14T22:13:20Z"})";
  struct Case {
    std::string what;
    std::string content;   // "<none>": no file, "<link>": a link to a valid manifest, "<dir>": a directory
    std::string error;     // empty: reads
  };
  const std::vector<Case> cases = {
      {"valid", valid, ""},
      {"extra key", R"({"extra":true,)" + valid.substr(1), ""},
      {"keys in another order",
       R"({"written_at":"2023-11-14T22:13:20Z","session_id":"0k3a9z-amber","created_at":"2023-11-14T22:13:20Z","format_version":1})",
       ""},
      {"version 2", R"({"format_version":2,)" + valid.substr(valid.find("\"session_id\"")), "unknown manifest version 2"},
      {"another session", R"({"format_version":1,"session_id":"0k3a9z-birch",)" + valid.substr(valid.find("\"created_at\"")),
       "session identity mismatch: expected 0k3a9z-amber, found 0k3a9z-birch"},
      {"missing file", "<none>", "session manifest missing"},
      {"link to a valid manifest", "<link>", "symlink substitution rejected at "},
      {"repeated key", R"({"format_version":1,"format_version":1,)" + valid.substr(valid.find("\"session_id\"")),
       "duplicate field `format_version`"},
      {"missing key", R"({"format_version":1,"session_id":"0k3a9z-amber","created_at":"2023-11-14T22:13:20Z"})",
       "missing field `written_at`"},
      {"not a session id", R"({"format_version":1,"session_id":"nope",)" + valid.substr(valid.find("\"created_at\"")),
       "session id is missing the timestamp/word separator '-'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content == "<link>") {
      spit(dir / "real.json", valid);
      fs::create_symlink(dir / "real.json", dir / "format.json");
    } else if (c.content != "<none>") {
      spit(dir / "format.json", c.content);
    }
    auto r = read(dir.path(), kId);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.what << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace ow::session_history
