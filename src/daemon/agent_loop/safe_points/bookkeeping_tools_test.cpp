// The bookkeeping tools' outputs through the turn's delta application: what the tools return
// lands in the session log and the session state, and a todo deletion removes its record file
// only then.
#include <fstream>

#include <boost/json.hpp>

#include "daemon/agent_loop/safe_points/testing/safe_points_testing.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/flag_tools.hpp"
#include "daemon/tools/todo_tools.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

using D = core::StateDelta;

class BookkeepingToolsTest : public testing::SafePointTest {
 protected:
  void SetUp() override {
    SafePointTest::SetUp();
    std::ofstream(tmp_.path() / "notes.md") << "notes\n";
  }
  core::ToolOutput call(const core::Tool& tool, std::string_view input) {
    core::ToolContext context(tmp_.path(), {}, nullptr, "s", "a");
    core::ToolOutput out = block_on(tool.execute(boost::json::parse(input), context));
    EXPECT_FALSE(out.is_error);
    return out;
  }
  void apply(core::ToolOutput out) { ASSERT_TRUE(block_on(apply_tool_deltas(runner_, std::move(out.deltas)))); }
  std::vector<D> logged() const {
    std::vector<D> out;
    for (const auto& m : on_disk()) {
      if (const auto* u = std::get_if<core::Message::StateUpdate>(&m.value)) out.push_back(u->delta);
    }
    return out;
  }
};

TEST_F(BookkeepingToolsTest, FlagAndConversationUpdatesReachHistoryAndState) {
  const tools::FlagImportantTool flag;
  const tools::ConversationUpdateTool update;
  apply(call(flag, R"({"path":"notes.md","mode":"referenced"})"));
  apply(call(update, R"({"text":"Tests  are   green."})"));
  apply(call(flag, R"({"path":"notes.md","remove":true})"));

  const std::string resolved = std::filesystem::canonical(tmp_.path() / "notes.md").string();
  const std::vector<D> expected = {
      D{D::FlagImportant{resolved, core::FlagMode::referenced}},
      D{D::ConversationUpdate{*core::ConversationUpdateText::make("Tests are green.")}},
      D{D::UnflagImportant{"notes.md"}},
  };
  EXPECT_EQ(logged(), expected);
  const core::DurableSessionState state = session_state();
  ASSERT_EQ(state.conversation_updates.size(), 1u);
  EXPECT_EQ(state.conversation_updates[0].text.as_str(), "Tests are green.");
}

TEST_F(BookkeepingToolsTest, ATodoDeletionRemovesTheFileAfterItsDelta) {
  const std::filesystem::path dir = tmp_.path() / "todos";
  app_->services.todo_storage = std::make_shared<services::TodoStorage>(dir);
  const todo_store::TodoStorage store(dir);
  const tools::TodoCreateTool create{store};
  const tools::TodoDeleteTool remove{store};
  apply(call(create, R"({"title":"a","description":"b"})"));
  core::ToolOutput deleted = call(remove, R"({"id":1})");
  EXPECT_TRUE(std::filesystem::exists(dir / "1.json"));
  apply(std::move(deleted));
  EXPECT_FALSE(std::filesystem::exists(dir / "1.json"));
  EXPECT_EQ(logged(), (std::vector<D>{D{D::TodoCreate{1, "a", "b", {}}}, D{D::TodoDeleted{1}}}));
  EXPECT_TRUE(session_state().todos.empty());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points
