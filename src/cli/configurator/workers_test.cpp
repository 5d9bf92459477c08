#include "cli/configurator/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "cli/configurator/device_auth.hpp"
#include "cli/configurator/dynamic_catalog.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/provider_form.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/window.hpp"
#include "daemon/dynamic_catalog_orchestration/catalog_cache.hpp"
#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"
#include "kimi_auth/token_store.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using namespace std::chrono_literals;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Script json_answer(int status, const std::string& body) {
  return Script{{{httpc::testing::head(status, status == 200 ? "OK" : "Error",
                                       {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                  body}}};
}

// Answers the request line and keeps the connection without a reply until the client leaves.
Script never_answers() {
  Script script;
  script.hold_open = true;
  return script;
}

config::AuthoredProviderInstance custom_chat(std::string url) {
  config::AuthoredProviderInstance p;
  p.kind = {config::AuthoredProviderKind::CustomOpenAiCompatible{}};
  p.protocol = config::ProviderProtocol::OpenAiChatCompletions;
  p.url = std::move(url);
  p.auth = config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::NoAuth{}};
  return p;
}

config::AuthoredProviderInstance catalog(std::string name) {
  config::AuthoredProviderInstance p;
  p.kind = {config::AuthoredProviderKind::Catalog{std::move(name)}};
  return p;
}

tk::KeyEvent press(tk::KeyCode code, std::uint8_t modifiers = tk::KeyModifiers::kNone) {
  return tk::KeyEvent{code, modifiers, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct Workers : ::testing::Test {
  ConfiguratorState state{ConfiguratorDraft::make(testing::valid_layer()), "/tmp/config.yaml", "/tmp"};

  void add_provider(const std::string& name, config::AuthoredProviderInstance provider) {
    state.draft.authored.providers.insert_or_assign(name, std::move(provider));
    state.draft.mark_edited();
  }
  ProbeStatus status(const std::string& name) { return state.workers->probe_statuses.at(name); }
  bool probe_settled(const std::string& name) {
    poll_provider_probes(state);
    return state.workers->probe_statuses.contains(name) &&
           state.workers->probe_statuses.at(name).kind != ProbeStatus::Kind::running;
  }
  std::string screen() {
    tk::Buffer buffer(tk::Rect{0, 0, 120, 40});
    render_configurator_frame(buffer, state,
                              tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
    // The rows alone, without the style runs under each.
    std::istringstream snapshot(tk::testing::to_snapshot(buffer));
    std::string rows;
    for (std::string line; std::getline(snapshot, line);)
      if (line.starts_with('"')) rows += line + "\n";
    return rows;
  }
};

// --- probes ---

TEST_F(Workers, AProbeListsTheModelsAndAFailureBecomesANonBlockingAdvisory) {
  FakeServer server([](const Recorded& r) {
    if (r.target == "/good/models") return json_answer(200, R"({"data":[{"id":"m-1"},{"id":"m-2"}]})");
    return json_answer(500, R"({"error":{"message":"down"}})");
  });
  EXPECT_FALSE(poll_provider_probes(state));
  add_provider("good", custom_chat(server.url("/good")));
  add_provider("bad", custom_chat(server.url("/bad")));
  start_provider_probe(state, "good");
  start_provider_probe(state, "bad");
  EXPECT_EQ(status("good").kind, ProbeStatus::Kind::running);
  ASSERT_TRUE(wait_until([&] { return probe_settled("good") && probe_settled("bad"); }));
  EXPECT_EQ(status("good"), (ProbeStatus{ProbeStatus::Kind::succeeded, {"m-1", "m-2"}, {}}));
  ASSERT_EQ(status("bad").kind, ProbeStatus::Kind::failed);
  EXPECT_TRUE(status("bad").message.starts_with("list-models request failed: ")) << status("bad").message;
  const SaveReview review = save_review(state);
  ASSERT_EQ(review.advisories.size(), 1u);
  EXPECT_EQ(review.advisories[0], "providers.bad.url: list-models probe failed: " + status("bad").message);
  EXPECT_FALSE(review.blocked);
  EXPECT_TRUE(request_save(state));
  state.selected = static_cast<std::size_t>(PaneKind::validate_and_save);
  EXPECT_NE(screen().find("providers.bad.url: list-models probe failed"), std::string::npos);
}

TEST_F(Workers, ResultsCountOnlyWhileTheirProviderIsRunning) {
  add_provider("p", custom_chat("http://127.0.0.1:1/"));
  auto deliver = [&](std::optional<ProbeStatus> before, bool send) {
    auto [sender, receiver] = rt::oneshot::channel<ProbeResult>();
    state.workers->probe_statuses.erase("p");
    if (before) state.workers->probe_statuses["p"] = *before;
    state.workers->probe_jobs.push_back(ProbeJob{std::move(receiver), "p", std::make_shared<std::atomic<bool>>(false)});
    if (send)
      (void)sender.send(ProbeResult{"p", std::vector<std::string>{"late"}});
    else
      auto gone = std::move(sender);
    return poll_provider_probes(state);
  };
  // Forgotten meanwhile: dropped, and no status comes back.
  EXPECT_FALSE(deliver(std::nullopt, true));
  EXPECT_FALSE(state.workers->probe_statuses.contains("p"));
  // Already finished by a newer probe: kept.
  const ProbeStatus newer{ProbeStatus::Kind::failed, {}, "newer"};
  EXPECT_FALSE(deliver(newer, true));
  EXPECT_EQ(status("p"), newer);
  // A worker that went away without a result.
  EXPECT_TRUE(deliver(ProbeStatus{}, false));
  EXPECT_EQ(status("p"), (ProbeStatus{ProbeStatus::Kind::failed, {}, "probe worker stopped before returning a result"}));
  EXPECT_TRUE(state.workers->probe_jobs.empty());
}

TEST_F(Workers, AProviderNoLongerEligibleLosesItsOldStatus) {
  add_provider("p", custom_chat("http://127.0.0.1:1/"));
  state.workers->probe_statuses["p"] = ProbeStatus{ProbeStatus::Kind::failed, {}, "old"};
  state.draft.authored.providers.find(std::string("p"))->second.enabled = false;
  start_provider_probe(state, "p");
  EXPECT_FALSE(state.workers->probe_statuses.contains("p"));
  EXPECT_TRUE(state.workers->probe_jobs.empty());
  start_provider_probe(state, "absent");
  EXPECT_TRUE(state.workers->probe_jobs.empty());
  EXPECT_TRUE(probe_advisories(state).empty());
}

TEST_F(Workers, AProbeThatOutlivesItsTimeOutLeavesNoTransfer) {
  FakeServer server([](const Recorded&) { return never_answers(); });
  ProbeJob job = spawn_model_probe("slow", custom_chat(server.url("/v1")), false, 1s);
  std::optional<ProbeResult> result;
  ASSERT_TRUE(wait_until([&] {
    if (auto got = job.receiver.try_recv()) result = std::move(*got);
    return result.has_value();
  }));
  EXPECT_EQ(result->models.error(), "list-models probe timed out after 1s");
  EXPECT_TRUE(wait_until([] { return httpc::engine_stats().active_transfers == 0; }));
  EXPECT_TRUE(wait_until([&] { return server.client_hangups() == 1; }));
}

TEST_F(Workers, StoppingEveryWorkerDropsTheProbesConnectionAndDeliversNothing) {
  FakeServer server([](const Recorded&) { return never_answers(); });
  add_provider("slow", custom_chat(server.url("/v1")));
  start_provider_probe(state, "slow");
  ASSERT_TRUE(wait_until([&] { return server.connections() == 1; }));
  rt::oneshot::Receiver<ProbeResult> receiver = std::move(state.workers->probe_jobs.front().receiver);
  CancelFlag cancel = state.workers->probe_jobs.front().cancel;
  stop_all_workers(state);
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(state.workers->probe_jobs.empty());
  ASSERT_TRUE(wait_until([&] { return server.client_hangups() == 1; }));
  // The worker ends without sending: the channel closes empty.
  ASSERT_TRUE(wait_until([&] { return receiver.try_recv().error() == rt::oneshot::TryRecvError::closed; }));
}

// Keeping the form probes again, except when it only switches the provider back on after a
// probe that answered; switching it off forgets the probe.
TEST_F(Workers, KeepingTheFormDecidesWhetherToProbeAgain) {
  using K = ProbeStatus::Kind;
  struct Row {
    std::string name;
    bool was_off;
    std::optional<K> before;
    std::string enabled;   // the Enabled field after the edit
    bool edit_url;
    std::optional<K> after;
  };
  for (const Row& row : std::vector<Row>{
           {"back on after a good probe", true, K::succeeded, "enabled", false, K::succeeded},
           {"back on after a failed probe", true, K::failed, "enabled", false, K::running},
           {"back on with a new url", true, K::succeeded, "enabled", true, K::running},
           {"a new url", false, K::succeeded, "enabled", true, K::running},
           {"switched off", false, K::succeeded, "disabled", false, std::nullopt},
       }) {
    SCOPED_TRACE(row.name);
    state.draft.authored.providers = {};
    auto provider = custom_chat("http://127.0.0.1:1/v1");
    if (row.was_off) provider.enabled = false;
    add_provider("p", provider);
    state.selected = static_cast<std::size_t>(PaneKind::providers);
    state.providers_cursor = 0;
    state.workers->probe_statuses.clear();
    state.workers->probe_jobs.clear();
    if (row.before) state.workers->probe_statuses["p"] = ProbeStatus{*row.before, {}, {}};
    ASSERT_TRUE(open_provider_form(state));
    ProviderForm form = std::move(*state.provider_form);
    state.provider_form.reset();
    for (ProviderFormField& field : form.fields) {
      if (field.field == ProviderField::enabled) field.value = row.enabled;
      if (field.field == ProviderField::url && row.edit_url) field.input->insert_text("/x");
    }
    ASSERT_TRUE(keep_provider_form(state, std::move(form)));
    const auto status = state.workers->probe_statuses.find("p");
    if (!row.after) {
      EXPECT_EQ(status, state.workers->probe_statuses.end());
      continue;
    }
    ASSERT_NE(status, state.workers->probe_statuses.end());
    EXPECT_EQ(status->second.kind, *row.after);
  }
}

// --- discovery ---

TEST_F(Workers, DiscoveryStatusLinesNameEveryStateInProviderOrder) {
  using S = ProviderDiscoveryStatus;
  std::map<std::string, S> statuses;
  statuses["a"] = S{};
  statuses["b"] = S{S::Kind::ready};
  statuses["c"] = S{S::Kind::ready, true, "HTTP 503"};
  statuses["d"] = S{S::Kind::ready, true};
  statuses["e"] = S{S::Kind::no_models};
  statuses["f"] = S{S::Kind::failed, false, {}, "code", "it broke"};
  statuses["g"] = S{S::Kind::not_attempted, false, {}, {}, {}, S::NotAttempted::provider_disabled};
  statuses["h"] = S{S::Kind::not_attempted};
  statuses["i"] = S{S::Kind::failed, false, {}, "code", std::string(700, 'x')};
  const std::vector<std::string> lines = discovery_status_lines(statuses);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "a: Discovering");
  EXPECT_EQ(lines[1], "b: Ready");
  EXPECT_EQ(lines[2], "c: Cached models remain available; refresh failed: HTTP 503");
  EXPECT_EQ(lines[3], "d: Cached models remain available; refresh failed: refresh failed");
  EXPECT_EQ(lines[4], "e: No models were returned");
  EXPECT_EQ(lines[5], "f: Failed: it broke");
  EXPECT_EQ(lines[6], "g: Not attempted: provider is disabled");
  EXPECT_EQ(lines[7], "h: Not attempted: a configuration value could not be resolved");
  EXPECT_EQ(lines[8], "i: Failed: " + std::string(600 - 11, 'x'));
}

TEST_F(Workers, DiscoveryWithoutADynamicProviderStartsNothing) {
  start_model_discovery(state, false);
  EXPECT_FALSE(state.workers->discovery);
  EXPECT_TRUE(state.workers->discovery_statuses.empty());
  EXPECT_FALSE(retry_model_discovery(state));
}

TEST_F(Workers, ADiscoveryResultIsAppliedOnlyForItsGeneration) {
  add_provider("router", catalog("openrouter"));
  using S = ProviderDiscoveryStatus;
  auto install = [&](DiscoveryResult result) {
    auto [sender, receiver] = rt::oneshot::channel<DiscoveryResult>();
    state.workers->discovery = DiscoveryWorkerHandle{std::move(receiver), std::make_shared<std::atomic<bool>>(false), {}};
    state.workers->discovery_statuses["router"] = S{};
    (void)sender.send(std::move(result));
  };
  config::DiscoveredProviderCatalog earlier{.provider = "router"};
  state.draft.dynamic_catalogs = {earlier};
  // An empty list keeps the models and still updates the statuses; a vanished provider's
  // status is not taken.
  install(DiscoveryResult{{}, {{"router", S{S::Kind::failed, false, {}, "x", "down"}}, {"gone", S{}}},
                          state.workers->discovery_generation});
  EXPECT_TRUE(poll_model_discovery_worker(state));
  EXPECT_EQ(state.draft.dynamic_catalogs.size(), 1u);
  EXPECT_EQ(state.workers->discovery_statuses.at("router").message, "down");
  EXPECT_FALSE(state.workers->discovery_statuses.contains("gone"));
  EXPECT_FALSE(state.workers->discovery);
  // A result of an older generation is dropped.
  install(DiscoveryResult{{config::DiscoveredProviderCatalog{.provider = "router"}}, {{"router", S{S::Kind::ready}}},
                          state.workers->discovery_generation + 1});
  EXPECT_FALSE(poll_model_discovery_worker(state));
  EXPECT_EQ(state.workers->discovery_statuses.at("router").kind, S::Kind::discovering);
  // A worker that went away without a result.
  auto [sender, receiver] = rt::oneshot::channel<DiscoveryResult>();
  state.workers->discovery = DiscoveryWorkerHandle{std::move(receiver), std::make_shared<std::atomic<bool>>(false), {}};
  { auto dropped = std::move(sender); }
  EXPECT_TRUE(poll_model_discovery_worker(state));
  EXPECT_EQ(state.workers->discovery_statuses.at("router"),
            (S{S::Kind::failed, false, {}, "discovery_worker_stopped", "Model discovery stopped before it finished."}));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(Workers, RetryRefreshesTheCatalogAndWritesTheCacheADaemonStartReads) {
  const std::string listing = read_file(OW_SOURCE_DIR "/src/providers/testdata/catalog_openrouter.json");
  FakeServer server([&](const Recorded& r) {
    if (r.target == "/api/v1/models") return json_answer(200, listing);
    return json_answer(404, "{}");
  });
  base::TempDir cache;
  const ScopedVariable cache_root("OSTRAWIND_CACHE_PATH", cache.path().string());
  auto router = catalog("openrouter");
  router.url = server.url("/api");
  router.auth = config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::StaticKey{"sk-test", std::nullopt}};
  add_provider("router", router);
  state.selected = static_cast<std::size_t>(PaneKind::providers);
  state.pane_focus = true;
  // The first worker is superseded by the retry: its answer can no longer arrive.
  restart_model_discovery(state);
  const std::uint64_t first = state.workers->discovery_generation;
  ASSERT_TRUE(handle_worker_key(state, press(tk::KeyCode::function(5))));
  EXPECT_EQ(state.workers->discovery_generation, first + 1);
  EXPECT_EQ(state.workers->discovery_statuses.at("router").kind, ProviderDiscoveryStatus::Kind::discovering);
  ASSERT_TRUE(wait_until([&] { return poll_model_discovery_worker(state); }));
  EXPECT_EQ(state.workers->discovery_statuses.at("router").kind, ProviderDiscoveryStatus::Kind::ready);
  ASSERT_EQ(state.draft.dynamic_catalogs.size(), 1u);
  EXPECT_FALSE(state.draft.dynamic_catalogs[0].models.empty());
  const auto record = daemon::dynamic_catalog_orchestration::read_cache(
      daemon::dynamic_catalog_orchestration::catalog_cache_path(cache.path(), "openrouter", "router", *router.url));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->provider_url, *router.url);
  EXPECT_NE(screen().find("router: Ready"), std::string::npos);
}

// --- device logins ---

TEST_F(Workers, ClipboardOutcomesReadAsTheDialogShowsThem) {
  using O = tui::ClipboardWriteOutcome;
  const std::string hint = " Check tmux set-clipboard/passthrough settings.";
  struct Row {
    O outcome;
    std::string text;
  };
  for (const Row& row : std::vector<Row>{
           {{O::SentByEscape{12, tui::ClipboardTransport::tmux_wrapped, true}}, "Copied 12 bytes via tmux-wrapped OSC-52." + hint},
           {{O::SentByEscape{3, tui::ClipboardTransport::plain, false}}, "Copied 3 bytes via OSC-52."},
           {{O::TooLarge{90000, 71680}}, "Value is 90000 bytes; copy size cap is 71680 bytes"},
           {{O::EscapeWriteFailed{"EPIPE", true}}, "Clipboard copy failed: OSC-52 write failed: EPIPE." + hint},
           {{O::CopiedLocally{5, "EIO"}}, "Copied 5 bytes via desktop clipboard after OSC-52 failed: EIO."},
           {{O::CopiedLocally{5, std::nullopt}}, "Copied 5 bytes via desktop clipboard."},
           {{O::LocalCopyFailed{"EIO", "no xclip", false}},
            "Clipboard copy failed: OSC-52 failed: EIO; desktop clipboard failed: no xclip."},
           {{O::Unavailable{"no terminal", true}}, "Clipboard copy failed: no terminal." + hint},
       }) {
    EXPECT_EQ(describe_clipboard_outcome(row.outcome), row.text);
  }
}

class RecordingClipboard final : public tui::Clipboard {
 public:
  tui::ClipboardWriteOutcome copy(std::string_view text, std::uint64_t) override {
    copied.emplace_back(text);
    return {tui::ClipboardWriteOutcome::SentByEscape{text.size(), tui::ClipboardTransport::tmux_wrapped, true}};
  }
  std::vector<std::string> copied;
};

struct DeviceLogin : Workers {
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  rt::mpsc::UnboundedSender<DeviceLoginEvent> sender;
  RecordingClipboard clipboard;
  std::vector<std::string> opened;

  DeviceLogin() : sender(open_session(DeviceLoginKind::kimi, "kimi-code")) {
    state.clipboard = &clipboard;
    state.open_url = [this](std::string_view url) -> std::expected<void, std::string> {
      opened.emplace_back(url);
      return {};
    };
  }
  rt::mpsc::UnboundedSender<DeviceLoginEvent> open_session(DeviceLoginKind kind, std::string profile) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<DeviceLoginEvent>();
    state.workers->device_login = std::make_unique<DeviceLoginSession>(kind, "kimicode", std::move(profile), std::move(rx), cancel);
    return std::move(tx);
  }
  void prompt() {
    (void)sender.send({DeviceLoginEvent::Prompt{"https://auth.example/device?code=ABCD", "ABCD-1234",
                                                *base::parse_rfc3339("2027-01-01T19:00:00Z")}});
  }
};

TEST_F(DeviceLogin, TheDialogShowsTheCodeAndItsActionsCopyAndOpen) {
  EXPECT_NE(screen().find("Starting browser login..."), std::string::npos) << screen();
  prompt();
  EXPECT_TRUE(poll_device_login_worker(state));
  const std::string shown = screen();
  for (std::string_view text : {"Codex Login", "Provider: kimicode", "Profile: kimi-code", "Open this URL in a browser:",
                                "https://auth.example/device?code=ABCD", "Code: ABCD-1234", "Expires: 2027-01-01T19:00:00Z",
                                "[Open URL]  [Copy URL]  [Copy Device Code]"})
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  ASSERT_TRUE(handle_device_login_key(state, press(tk::KeyCodeKind::Enter)));
  EXPECT_EQ(opened, std::vector<std::string>{"https://auth.example/device?code=ABCD"});
  EXPECT_EQ(state.status->text, "Opened Codex login URL.");
  // Left from the first action wraps to the last.
  handle_device_login_key(state, press(tk::KeyCodeKind::Left));
  EXPECT_EQ(state.workers->device_login->focused_action(), 2);
  handle_device_login_key(state, press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(clipboard.copied, std::vector<std::string>{"ABCD-1234"});
  EXPECT_EQ(state.status->text,
            "Copied Codex device code. Copied 9 bytes via tmux-wrapped OSC-52. Check tmux set-clipboard/passthrough settings.");
  handle_device_login_key(state, press(tk::KeyCodeKind::Tab));
  EXPECT_EQ(state.workers->device_login->focused_action(), 0);
  handle_device_login_key(state, press(tk::KeyCodeKind::Esc));
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(state.workers->device_login);
  EXPECT_EQ(state.status->text, "Cancelled Codex login.");
}

TEST_F(DeviceLogin, ABrowserThatCannotOpenTheUrlSaysWhy) {
  state.open_url = [](std::string_view) -> std::expected<void, std::string> { return std::unexpected(std::string("no browser")); };
  prompt();
  poll_device_login_worker(state);
  handle_device_login_key(state, press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.status->text, "Failed to open Codex login URL: no browser");
  EXPECT_EQ(state.status->kind, StatusKind::error);
}

TEST_F(DeviceLogin, TokensAreStoredUnderTheDialogsProfile) {
  base::TempDir auth;
  const ScopedVariable dir("OSTRAWIND_DATA_PATH", auth.path().string());
  kimi_auth::KimiTokenRecord record;
  record.client_id = "client";
  record.access_token = "access";
  record.refresh_token = "refresh";
  (void)sender.send({record});
  EXPECT_TRUE(poll_device_login_worker(state));
  EXPECT_FALSE(state.workers->device_login);
  EXPECT_EQ(state.status->text, "Profile 'kimi-code' is logged in.");
  EXPECT_EQ(state.status->kind, StatusKind::success);
  auto stored = kimi_auth::read("kimi-code");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "access");

  // A profile text that is no profile writes nothing.
  auto bad = open_session(DeviceLoginKind::kimi, "not a profile");
  (void)bad.send({record});
  poll_device_login_worker(state);
  EXPECT_TRUE(state.status->text.starts_with("Failed to store token: invalid kimi code auth profile")) << state.status->text;
  EXPECT_EQ(state.status->kind, StatusKind::error);
}

TEST_F(DeviceLogin, FailuresAndAVanishedWorkerOpenTheLoginErrorDialog) {
  (void)sender.send({DeviceLoginEvent::Failed{"kimi code login failed: denied\x1b[2J"}});
  EXPECT_TRUE(poll_device_login_worker(state));
  ASSERT_TRUE(state.error_dialog);
  EXPECT_EQ(state.error_dialog->title, "Codex Login Error");
  EXPECT_EQ(state.error_dialog->message.find('\x1b'), std::string::npos);
  EXPECT_FALSE(state.workers->device_login);

  state.error_dialog.reset();
  { auto gone = open_session(DeviceLoginKind::codex, "codex"); }
  EXPECT_TRUE(poll_device_login_worker(state));
  ASSERT_TRUE(state.error_dialog);
  EXPECT_EQ(state.error_dialog->message, "Codex login worker stopped before returning a result.");
}

TEST_F(Workers, ALoginStartsOnlyForAnAccountProvider) {
  state.selected = static_cast<std::size_t>(PaneKind::providers);
  state.draft.authored.providers = {};
  add_provider("anthropic", catalog("anthropic"));
  state.providers_cursor = 0;
  EXPECT_FALSE(start_provider_login(state));
  EXPECT_FALSE(state.workers->device_login);
}

// Without an account server in the build the login fails at its first step and sends nothing.
TEST_F(Workers, ACodexLoginWithoutAnAccountServerFailsAtOnce) {
  state.selected = static_cast<std::size_t>(PaneKind::providers);
  state.draft.authored.providers = {};
  add_provider("codex", catalog("codex"));
  ASSERT_TRUE(start_provider_login(state));
  EXPECT_EQ(state.status->text, "Starting Codex browser login.");
  ASSERT_TRUE(state.workers->device_login);
  EXPECT_EQ(state.workers->device_login->profile(), "codex");
  EXPECT_TRUE(start_provider_login(state));
  EXPECT_EQ(state.status->text, "Device login is already running.");
  ASSERT_TRUE(wait_until([&] { return poll_device_login_worker(state) && state.error_dialog; }));
  EXPECT_NE(state.error_dialog->message.find("no Codex account server is set in this build"), std::string::npos)
      << state.error_dialog->message;
}

}  // namespace
}  // namespace ow::cli::configurator
