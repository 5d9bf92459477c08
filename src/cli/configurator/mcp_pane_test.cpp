#include "cli/configurator/mcp_pane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "cli/configurator/mcp_oauth.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/configurator/window.hpp"
#include "rt/time.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
namespace oauth = ::ow::mcp::oauth;
using namespace std::chrono_literals;

const std::filesystem::path kMcpSnapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";

tk::KeyEvent mcp_key(tk::KeyCode code, std::uint8_t modifiers = tk::KeyModifiers::kNone) {
  return tk::KeyEvent{code, modifiers, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}
tk::KeyEvent mcp_char(char32_t c) { return mcp_key(tk::KeyCode::character(c)); }

// The worker's steps without a network: the authorization URL at once, a callback that waits
// until it is dropped, and pasted URLs answered from a list.
class FakeOps final : public WorkerOAuthOps {
 public:
  std::expected<oauth::McpOAuthLocalCallback, oauth::McpOAuthError> bind_local_callback() override {
    ++binds;
    return oauth::bind_local_callback();
  }
  rt::Task<std::expected<oauth::AuthorizationRequest, oauth::McpOAuthError>> start_authorization(
      std::string, config::McpServerConfig, std::string redirect_uri) override {
    co_return oauth::AuthorizationRequest{"https://auth.example.com/authorize?client_id=c", redirect_uri};
  }
  rt::Task<std::expected<bool, oauth::McpOAuthError>> accept_local_callback(oauth::McpOAuthLocalCallback callback,
                                                                           std::string, config::McpServerConfig) override {
    struct Waiting {
      std::atomic<bool>& flag;
      ~Waiting() { flag = false; }
    } waiting{callback_waiting};
    const oauth::McpOAuthLocalCallback held = std::move(callback);  // the port stays bound while waiting
    callback_waiting = true;
    co_await rt::sleep(std::chrono::hours(1));
    co_return true;
  }
  rt::Task<std::expected<bool, oauth::McpOAuthError>> complete_authorization(std::string, config::McpServerConfig,
                                                                            std::string pasted) override {
    {
      std::lock_guard lock(mutex);
      pastes.push_back(pasted);
    }
    if (pasted.find("state=") == std::string::npos)
      co_return std::unexpected(oauth::McpOAuthError::message("callback URL did not contain both code and state"));
    co_return true;
  }
  std::expected<bool, oauth::McpOAuthError> stored_credentials_available(std::string_view,
                                                                        const config::McpServerConfig&) override {
    return stored;
  }

  std::atomic<int> binds{0};
  std::atomic<bool> callback_waiting{false};
  std::mutex mutex;
  std::vector<std::string> pastes;
  std::expected<bool, oauth::McpOAuthError> stored = false;
};

config::McpServerConfig oauth_server(std::optional<std::string> fixed_redirect = std::nullopt) {
  config::McpServerConfig server = default_mcp_server();
  config::McpHttpTransport http = mcp_http_template();
  config::McpRemoteAuthConfig::OAuth login;
  login.registration.v = config::McpOAuthRegistrationConfig::Auto{};
  if (fixed_redirect)
    login.redirect.v = config::McpOAuthRedirectConfig::Fixed{*fixed_redirect};
  else
    login.redirect.v = config::McpOAuthRedirectConfig::EphemeralLoopback{};
  http.auth.v = std::move(login);
  server.transport.v = std::move(http);
  return server;
}

struct McpPane : ::testing::Test {
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), "/x/config.yaml", "/x"};
  EventContext context;
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::mcp);
    state.pane_focus = true;
    state.mcp_oauth_ops = ops;
  }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void type(std::string_view text) {
    for (char c : text) send(mcp_char(static_cast<char32_t>(c)));
  }
  std::string status() const { return state.status ? state.status->text : std::string(); }
  void select_row(std::string_view path) {
    const auto rows = flatten_settings_groups(mcp_settings_groups(state.draft.authored, true, state.mcp_server_index, std::nullopt));
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].path == path) {
        state.mcp_settings_focus = true;
        state.mcp_row_index = i;
        return;
      }
    ADD_FAILURE() << "no row " << path;
  }
  // Polls as the loop does until the predicate holds.
  bool poll_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      poll_mcp_oauth_worker(state);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  tk::Buffer frame() {
    tk::Buffer buffer(tk::Rect{0, 0, 120, 36});
    render_configurator_frame(buffer, state,
                              tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
    return buffer;
  }
  std::string screen() { return tk::testing::to_snapshot(frame()); }
};

TEST_F(McpPane, NewServerAndRowEdits) {
  send(mcp_char(U'n'));
  ASSERT_TRUE(state.new_mcp_server_input);
  EXPECT_EQ(state.new_mcp_server_input->text(), "example");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.draft.authored.mcp_servers.contains("example"));
  EXPECT_EQ(state.draft.authored.mcp_servers.at("example"), default_mcp_server());
  EXPECT_TRUE(state.mcp_settings_focus);

  // A second name with a space is refused and the dialog stays.
  send(mcp_char(U'n'));
  send(mcp_key(tk::KeyCodeKind::Backspace));
  type(" x");
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "MCP server name cannot contain whitespace.");
  ASSERT_TRUE(state.new_mcp_server_input);
  send(mcp_key(tk::KeyCodeKind::Esc));

  // An edited stdio server asks before its transport changes.
  select_row("mcp.stdio.command");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.mcp_text_editor);
  type("uvx");
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept MCP changes.");
  select_row("mcp.transport");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.mcp_change_dialog);
  EXPECT_EQ(state.mcp_change_dialog->reason, McpChangeConfirmation::transport);
  EXPECT_NE(screen().find("change transport"), std::string::npos);
  send(mcp_key(tk::KeyCodeKind::Up));
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.mcp_change_dialog);
  EXPECT_TRUE(std::holds_alternative<config::McpHttpTransport>(state.draft.authored.mcp_servers.at("example").transport.v));

  // A zero timeout is refused and the editor stays open for a correction.
  select_row("mcp.default_timeout_seconds");
  send(mcp_key(tk::KeyCodeKind::Enter));
  type("0");
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "MCP timeout must be greater than zero.");
  ASSERT_TRUE(state.mcp_text_editor);
  send(mcp_key(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Rolled back MCP edit.");

  // The scopes list: Add, an entry, Keep.
  select_row("mcp.http.auth");
  send(mcp_key(tk::KeyCodeKind::Enter));
  send(mcp_key(tk::KeyCodeKind::Enter));
  select_row("mcp.oauth.scopes");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.mcp_list_editor);
  send(mcp_key(tk::KeyCodeKind::Enter));  // Add
  type("mcp.tools");
  send(mcp_key(tk::KeyCodeKind::Enter));
  while (list_focus_class(*state.mcp_list_editor).focus != ListEditorFocus::keep) send(mcp_key(tk::KeyCodeKind::Down));
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept MCP list changes.");
  EXPECT_EQ(mcp_list_prefill(state.draft.authored, true, 0, "mcp.oauth.scopes"), std::vector<std::string>{"mcp.tools"});

  // D asks, then deletes.
  state.mcp_settings_focus = false;
  send(mcp_char(U'd'));
  ASSERT_TRUE(state.mcp_change_dialog);
  send(mcp_key(tk::KeyCodeKind::Up));
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_TRUE(state.draft.authored.mcp_servers.empty());
}

TEST_F(McpPane, LoginNeedsAnHttpOAuthServer) {
  state.draft.authored.mcp_servers.emplace("local", default_mcp_server());
  EXPECT_TRUE(start_mcp_oauth_login(state));
  EXPECT_EQ(status(), "Select an HTTP MCP server with OAuth auth first.");
  EXPECT_FALSE(state.mcp_oauth);
}

TEST_F(McpPane, StoredCredentialsAskFirstAndCancelling) {
  config::McpServerConfig server = oauth_server();
  server.auth_key_name = "shared";
  state.draft.authored.mcp_servers.emplace("x", server);
  ops->stored = true;
  select_row("mcp.oauth.start");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.mcp_oauth_overwrite);
  EXPECT_EQ(state.mcp_oauth_overwrite->auth_key_name, "shared");
  EXPECT_NE(screen().find("Overwrite OAuth credentials?"), std::string::npos);
  send(mcp_key(tk::KeyCodeKind::Esc));
  EXPECT_FALSE(state.mcp_oauth_overwrite);
  EXPECT_FALSE(state.mcp_oauth);
  EXPECT_EQ(status(), "Cancelled MCP OAuth login.");
  // A failed check asks too.
  ops->stored = std::unexpected(oauth::McpOAuthError::message("unreadable"));
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.mcp_oauth_overwrite);
  EXPECT_FALSE(state.mcp_oauth_overwrite->credentials_known);
}

TEST_F(McpPane, LoopbackLoginCancelsItsCallbackWhenDropped) {
  state.draft.authored.mcp_servers.emplace("x", oauth_server());
  select_row("mcp.oauth.start");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.mcp_oauth);
  EXPECT_TRUE(tk::testing::matches_snapshot(frame(), kMcpSnapshots / "mcp_oauth_starting.snap"));
  ASSERT_TRUE(poll_until([&] { return state.mcp_oauth->ready() && ops->callback_waiting; }));
  EXPECT_EQ(ops->binds, 1);
  EXPECT_TRUE(state.mcp_oauth->redirect_uri()->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(state.mcp_oauth->take_pending_open(), "https://auth.example.com/authorize?client_id=c");
  EXPECT_FALSE(state.mcp_oauth->take_pending_open());
  send(mcp_key(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Cancelled MCP OAuth login.");
  EXPECT_FALSE(state.mcp_oauth);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ops->callback_waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ops->callback_waiting);
}

TEST_F(McpPane, FixedRedirectCompletesByPasting) {
  state.draft.authored.mcp_servers.emplace("x", oauth_server("https://app.example.com/cb"));
  select_row("mcp.oauth.start");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(poll_until([&] { return state.mcp_oauth->ready(); }));
  EXPECT_EQ(ops->binds, 0);
  send(mcp_key(tk::KeyCodeKind::Down));
  EXPECT_EQ(state.mcp_oauth->focus(), 1);
  EXPECT_TRUE(tk::testing::matches_snapshot(frame(), kMcpSnapshots / "mcp_oauth_ready.snap"));

  // Blank input: nothing happens.
  type("   ");
  EXPECT_FALSE(state.mcp_oauth->submit_pasted_redirect());
  send(mcp_key(tk::KeyCode::character(U'u'), tk::KeyModifiers::kCtrl));
  EXPECT_EQ(state.mcp_oauth->callback_input().text(), "");

  // A paste without state fails; the dialog stays and the next paste is accepted.
  handle_terminal_event(state, tk::Event{tk::Paste{"  https://app.example.com/cb?code=a  "}}, context);
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_TRUE(state.mcp_oauth->completing());
  EXPECT_FALSE(state.mcp_oauth->submit_pasted_redirect());
  ASSERT_TRUE(poll_until([&] { return state.error_dialog.has_value(); }));
  EXPECT_EQ(state.error_dialog->title, "MCP OAuth Error");
  EXPECT_EQ(state.error_dialog->message,
            "failed to finish MCP OAuth login: MCP OAuth callback URL did not contain both code and state");
  ASSERT_TRUE(state.mcp_oauth);
  EXPECT_FALSE(state.mcp_oauth->completing());
  send(mcp_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.error_dialog);
  send(mcp_key(tk::KeyCode::character(U'u'), tk::KeyModifiers::kCtrl));
  type("https://app.example.com/cb?code=a&state=s");
  send(mcp_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(poll_until([&] { return !state.mcp_oauth; }));
  EXPECT_EQ(status(), "MCP server 'x' is logged in; token is available.");
  std::lock_guard lock(ops->mutex);
  EXPECT_EQ(ops->pastes, (std::vector<std::string>{"https://app.example.com/cb?code=a",
                                                   "https://app.example.com/cb?code=a&state=s"}));
}

TEST_F(McpPane, GoldenScreens) {
  struct Row {
    std::string_view name;
    std::function<void()> setup;
  };
  const Row rows[] = {
      {"mcp_empty", [] {}},
      {"mcp_stdio", [&] {
         state.draft.authored.mcp_servers.emplace("github", default_mcp_server());
         auto& stdio = std::get<config::McpStdioTransport>(state.draft.authored.mcp_servers.at("github").transport.v);
         stdio.command = "github-mcp-server";
         stdio.env = {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"}, {"SECRET", "literal"}};
         select_row("mcp.stdio.env");
       }},
      {"mcp_http_oauth", [&] {
         config::McpServerConfig server = oauth_server("http://127.0.0.1:8976/cb");
         std::get<config::McpHttpTransport>(server.transport.v).headers = {{"Authorization", "Bearer x"}};
         state.draft.authored.mcp_servers.emplace("remote", server);
         state.mcp_server_index = 1;
         select_row("mcp.oauth.start");
       }},
  };
  for (const Row& row : rows) {
    row.setup();
    EXPECT_TRUE(tk::testing::matches_snapshot(frame(), kMcpSnapshots / (std::string(row.name) + ".snap"))) << row.name;
  }
}

}  // namespace
}  // namespace ow::cli::configurator
