// A real plugin package's capability question in the real interface: `notes` packed from its
// C guest and installed with `plugin-dev install`, then `ostrawind` in tmux starts its daemon,
// whose start-up pass asks to approve the plugin; the question is answered with Y in the
// interface, the plugin loads and the scripted model calls its tool.
#include <signal.h>

#include <regex>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "plugin_tools_session.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

class plugin_tools_tmux : public PluginToolsSession {
 protected:
  void SetUp() override { OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux"); }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
    }
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 60s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  std::optional<TmuxSession> tmux_;
};

TEST_F(plugin_tools_tmux, TheCapabilityQuestionIsAnsweredWithYAndThePluginLoads) {
  configure(plugin_tool_rule("look it up", "n1", "plugin__notes__lookup", "{q: \"from-the-interface\"}"));
  ASSERT_TRUE(install_notes()) << last_stderr();
  tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 160, 40});
  ASSERT_TRUE(wait("Plugin capability approval")) << tmux_->screen();
  EXPECT_TRUE(wait("notes v1.0.0")) << tmux_->screen();
  EXPECT_TRUE(wait("Requested capabilities:")) << tmux_->screen();
  tmux_->send_literal("Y");
  ASSERT_TRUE(tmux_->wait_gone("Plugin capability approval", 60s)) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for(std::regex("plugin notes v1\\.0\\.0 registered \\(2 tool\\(s\\)"), 60s)) << tmux_->screen();

  // Loaded: its tool answers the model.
  tmux_->send_literal("look it up");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(wait("plugin__notes__lookup")) << tmux_->screen();
  EXPECT_TRUE(wait("Done.")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
