// `/compact` in the real terminal interface of the test build on a certified Codex model, in
// tmux: the marker of a native compaction ends " (native)"; when the fake service fails every
// compaction trigger, the summary that follows is marked "[native fallback]". The service is a
// FakeServer on 127.0.0.1 made eligible through OW_E2E_NATIVE_PRESET_URL; the configuration and
// the token file are in a fresh HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "account_files/testing/account_fixtures.hpp"
#include "codex_auth/token_store.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
using httpc::testing::Recorded;

class codex_native_compaction_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    if (run_shell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is not installed";
    fs::remove(project() / ".ostrawind" / "config.yaml");
    server_ = std::make_unique<httpc::testing::FakeServer>([this](const Recorded& r) {
      const std::string body = providers::testing::zstd_decompressed(r.body);
      if (body.find(R"("type":"compaction_trigger")") != std::string::npos) {
        if (fail_triggers_) return providers::testing::plain_answer(500, {"Content-Type: application/json"}, "{}");
        return providers::testing::sse_answer(providers::testing::read_capture("responses_compaction.sse"),
                                              providers::testing::Delivery::whole);
      }
      return providers::testing::sse_answer(providers::testing::read_capture("responses_text.sse"),
                                            providers::testing::Delivery::whole);
    });
    ::setenv("OW_E2E_NATIVE_PRESET_URL", server_->url("").c_str(), 1);
    const fs::path token = dir_ / "xdg/data/ostrawind/auth/codex/work.json";
    spit(token, codex_auth::record_text(account_testing::codex_record("access-1", "acct-1")));
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  codex:\n    kind: {type: catalog, name: codex}\n    url: \"" + server_->url("") +
             "\"\n    auth: {type: codex_device, profile: work}\n"
             "models:\n  sol: {provider: codex, provider_name: gpt-5.6-sol, class: full, context_window: 372000,"
             " compaction_strategy: native}\n"
             "modelgroups: {'ostrawind:default_model_full': sol}\n"
             "daemon:\n  cache_warming: never\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
    ::unsetenv("OW_E2E_NATIVE_PRESET_URL");
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  void start() {
    const std::string script = "cd " + quoted(project()) + " && " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 30s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void submit(std::string_view text) const {
    tmux_->send_literal(text);
    tmux_->send_keys({"Enter"});
  }
  // The slash prompt may take an early Enter as settling its typeahead: pressed again while it
  // still holds the command.
  void submit_compact() const {
    submit("/compact");
    for (int i = 0; i < 3 && !wait("Starting compaction", 2s); ++i)
      if (tmux_->screen().find("Slash Mode") != std::string::npos) tmux_->send_keys({"Enter"});
  }
  void answered_once() {
    ASSERT_TRUE(wait("perms: ")) << tmux_->screen();
    submit("hello");
    ASSERT_TRUE(wait("Hello, world")) << tmux_->screen();
    ASSERT_TRUE(wait("Completed in")) << tmux_->screen();
    std::this_thread::sleep_for(300ms);   // the turn slot is free a moment after the outcome
  }

  std::unique_ptr<httpc::testing::FakeServer> server_;
  std::atomic<bool> fail_triggers_{false};
  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(codex_native_compaction_tmux, TheMarkerOfANativeCompactionEndsNative) {
  start();
  answered_once();
  submit_compact();
  EXPECT_TRUE(tmux_->wait_for(std::regex("⧉ Summarized .*\\(native\\)"), 30s)) << tmux_->screen();
}

TEST_F(codex_native_compaction_tmux, AFallbackSummaryIsMarkedAsOne) {
  fail_triggers_ = true;
  start();
  answered_once();
  submit_compact();
  EXPECT_TRUE(wait("[native fallback] ")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
