// pushd and popd over real directories: what each call answers and the one delta it returns;
// the stack itself is the turn runner's to change, so the tests apply the deltas as it does.
#include "daemon/tools/cwd_stack_tools.hpp"

#include <gtest/gtest.h>

#include "base/timestamp.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using D = core::StateDelta;

class CwdStackToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.write("src/components/a.txt", "a\n");
    p.write("plain.txt", "plain\n");
    p.tree().mkdir("home/x");
    state->with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(p.root()); });
  }
  // The context a call of the current stack sees.
  core::ToolContext context() {
    core::ToolContext c = p.context();
    c.working_dir = state->with([](const core::DurableSessionState& s) { return s.cwd.current(); });
    return c;
  }
  core::ToolOutput run(const core::Tool& tool, std::string_view input) { return p.run(tool, input, context()); }
  // What the runner does with a call's deltas.
  void apply(const core::ToolOutput& out) {
    state->with([&](core::DurableSessionState& s) {
      for (const auto& d : out.deltas) core::apply_delta(s, d, base::now_utc());
    });
  }
  std::size_t depth() { return state->with([](const core::DurableSessionState& s) { return s.cwd.depth(); }); }

  TestProject p;
  std::shared_ptr<rt::Locked<core::DurableSessionState>> state = std::make_shared<rt::Locked<core::DurableSessionState>>();
  PushdTool pushd{state};
  PopdTool popd{state};
};

TEST_F(CwdStackToolsTest, PushdResolvesOrRefuses) {
  const fs::path root = fs::canonical(p.root());
  const fs::path home = fs::canonical(p.tree().path("home"));
  project_fs::ScopedHome scoped_home(home);
  struct Row {
    std::string name;
    std::string input;
    bool error;
    std::string text;
    std::optional<fs::path> pushed;
  };
  const std::vector<Row> rows = {
      {"relative", R"({"path":"src/components"})", false, "Changed directory to src/components (stack depth 1)",
       root / "src/components"},
      {"unknown fields are ignored", R"({"path":"src","extra":1})", false, "Changed directory to src (stack depth 1)",
       root / "src"},
      {"the parent is canonical, the message as given", R"({"path":".."})", false, "Changed directory to .. (stack depth 1)",
       root.parent_path()},
      {"bare tilde", R"({"path":"~"})", false, "Changed directory to ~ (stack depth 1)", home},
      {"tilde slash", R"({"path":"~/x"})", false, "Changed directory to ~/x (stack depth 1)", home / "x"},
      {"a regular file", R"({"path":"plain.txt"})", true, "pushd error: target is not a directory: plain.txt", {}},
      {"missing", R"({"path":"nope"})", true, "pushd error: directory does not exist: nope", {}},
      {"blanks reach resolution", R"({"path":"  "})", true, "pushd error: path must not be empty", {}},
      {"empty", R"({"path":""})", true, "pushd invalid input: `path` must not be empty", {}},
      {"not a text path", R"({"path":3})", true, "pushd invalid input: input does not match the tool schema: ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::ToolOutput out = run(pushd, row.input);
    EXPECT_EQ(out.is_error, row.error);
    EXPECT_TRUE(text_of(out).starts_with(row.text)) << text_of(out);
    if (row.pushed) {
      ASSERT_EQ(out.deltas.size(), 1u);
      EXPECT_EQ(out.deltas[0], (D{D::Pushd{row.pushed->string()}}));
    } else {
      EXPECT_TRUE(out.deltas.empty());
    }
  }
  // Invalid input carries the recovery guidance of the tool's examples.
  EXPECT_NE(text_of(run(pushd, R"({"path":""})")).find("src/components"), std::string::npos);
}

TEST_F(CwdStackToolsTest, PushAndPopWalkTheStack) {
  const fs::path root = fs::canonical(p.root());
  auto out = run(popd, "{}");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "Already at the top level (" + p.root().string() + "); nothing to pop.");
  EXPECT_TRUE(out.deltas.empty());

  apply(run(pushd, R"({"path":"src"})"));
  // Relative to the directory pushed last.
  out = run(pushd, R"({"path":"components"})");
  EXPECT_EQ(text_of(out), "Changed directory to components (stack depth 2)");
  apply(out);
  EXPECT_EQ(context().working_dir, root / "src/components");

  out = run(popd, R"({"ignored":true})");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(text_of(out), "Popped directory (stack depth 1)");
  EXPECT_EQ(out.deltas, (std::vector<D>{D{D::Popd{}}}));
  apply(out);
  apply(run(popd, "{}"));
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(context().working_dir, p.root());
}

}  // namespace
}  // namespace ow::daemon::tools
