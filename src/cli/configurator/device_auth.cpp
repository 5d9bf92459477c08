#include "cli/configurator/device_auth.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "build_settings/build_settings.hpp"
#include "cli/configurator/providers_pane.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/state.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/tui/clipboard/url_copy.hpp"
#include "codex_auth/device_login.hpp"
#include "config/preset.hpp"
#include "config/tui.hpp"
#include "kimi_auth/device_login.hpp"
#include "providers/account_servers.hpp"
#include "rt/runtime.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {

namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::ThemeToken;
using LoginSender = rt::mpsc::UnboundedSender<DeviceLoginEvent>;
using LoginAuth = config::AuthoredProviderAuthConfig;
using LoginRuntimeAuth = config::RuntimeProviderAuthConfig;

constexpr std::string_view kDeviceLoginErrorTitle = "Codex Login Error";

DeviceLoginEvent login_failed(std::string message) { return {DeviceLoginEvent::Failed{std::move(message)}}; }

rt::Task<DeviceLoginEvent> codex_login(std::string profile, const LoginSender* sender, CancelFlag cancel) {
  if (auto parsed = core::CodexAuthProfile::from_str(profile); !parsed)
    co_return login_failed("invalid codex profile: " + parsed.error().display());
  auto issuer = providers::parse_account_server_url(build_settings::codex_issuer_url(),
                                                    "no Codex account server is set in this build");
  if (!issuer) co_return login_failed("invalid codex issuer URL: " + issuer.error());
  auto client = providers::account_login_client();
  if (!client) co_return login_failed("failed to build codex auth client: " + client.error().display());
  const codex_auth::DeviceAuthService service{*issuer, std::string(build_settings::codex_client_id()),
                                              std::string(build_settings::codex_claim_url()), std::move(*client)};
  auto starting = codex_auth::start_device_login(service);
  auto challenge = co_await std::move(starting);
  if (!challenge) co_return login_failed("failed to start codex login: " + challenge.error().display());
  if (cancel->load()) co_return login_failed("codex login cancelled");
  (void)sender->send({DeviceLoginEvent::Prompt{challenge->verification_url, challenge->user_code, challenge->expires_at}});
  auto polling = codex_auth::poll_device_login(service, *challenge);
  auto code = co_await std::move(polling);
  if (!code) co_return login_failed("codex login failed: " + code.error().display());
  if (cancel->load()) co_return login_failed("codex login cancelled");
  auto exchanging = codex_auth::exchange_device_authorization(service, std::move(*code));
  auto record = co_await std::move(exchanging);
  if (!record) co_return login_failed("codex token exchange failed: " + record.error().display());
  co_return DeviceLoginEvent{std::move(*record)};
}

rt::Task<DeviceLoginEvent> kimi_login(std::string profile, const LoginSender* sender, CancelFlag cancel) {
  if (auto parsed = core::KimiCodeAuthProfile::from_str(profile); !parsed)
    co_return login_failed("invalid kimi code profile: " + parsed.error().display());
  auto host = providers::parse_account_server_url(build_settings::kimi_auth_host_url(),
                                                  "no Kimi Code account server is set in this build");
  if (!host) co_return login_failed("invalid kimi code auth host URL: " + host.error());
  auto client = providers::account_login_client();
  if (!client) co_return login_failed("failed to build kimi code auth client: " + client.error().display());
  const kimi_auth::KimiDeviceAuthService service{*host, std::string(build_settings::kimi_client_id()), std::move(*client)};
  auto requesting = kimi_auth::request_device_authorization(service);
  auto challenge = co_await std::move(requesting);
  if (!challenge) co_return login_failed("failed to start kimi code login: " + challenge.error().display());
  if (cancel->load()) co_return login_failed("kimi code login cancelled");
  (void)sender->send({DeviceLoginEvent::Prompt{challenge->verification_uri_complete.value_or(challenge->verification_uri),
                                               challenge->user_code, challenge->expires_at}});
  auto polling = kimi_auth::poll_device_token(service, *challenge, cancel);
  auto record = co_await std::move(polling);
  if (!record) co_return login_failed("kimi code login failed: " + record.error().display());
  co_return DeviceLoginEvent{std::move(*record)};
}

void login_thread(DeviceLoginKind kind, std::string profile, LoginSender sender, CancelFlag cancel) {
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-device-login"});
  } catch (const std::exception& e) {
    (void)sender.send(login_failed(fmt::format("failed to start auth runtime: {}", e.what())));
    return;
  }
  // An exception ends the thread without a final event; the loop reports the vanished worker.
  try {
    DeviceLoginEvent last = kind == DeviceLoginKind::codex ? runtime->block_on(codex_login(profile, &sender, cancel))
                                                           : runtime->block_on(kimi_login(profile, &sender, cancel));
    (void)sender.send(std::move(last));
  } catch (const std::exception&) {
  }
}

std::optional<std::pair<DeviceLoginKind, std::string>> login_target(const ConfiguratorState& state, std::string_view name) {
  for (const config::ProviderConfig& provider : state.draft.validation.config.providers) {
    if (provider.name != name || !provider.auth) continue;
    if (const auto* kimi = std::get_if<LoginRuntimeAuth::KimiCodeDevice>(&provider.auth->v))
      return std::pair{DeviceLoginKind::kimi, kimi->profile.as_str()};
    if (const auto* codex = std::get_if<LoginRuntimeAuth::CodexDevice>(&provider.auth->v))
      return std::pair{DeviceLoginKind::codex, codex->profile.as_str()};
    break;
  }
  const auto found = state.draft.authored.providers.find(std::string(name));
  if (found == state.draft.authored.providers.end()) return std::nullopt;
  const config::AuthoredProviderInstance& provider = found->second;
  if (!provider.auth) {
    const auto* catalog = provider.kind.catalog();
    const config::CatalogProvider* preset = catalog ? config::catalog_by_name(catalog->name) : nullptr;
    if (!preset) return std::nullopt;
    if (preset->auth_kind == config::CatalogAuthKind::codex_device) return std::pair{DeviceLoginKind::codex, std::string("codex")};
    if (preset->auth_kind == config::CatalogAuthKind::kimi_code_device)
      return std::pair{DeviceLoginKind::kimi, std::string("kimi-code")};
    return std::nullopt;
  }
  if (const auto* codex = std::get_if<LoginAuth::CodexDevice>(&provider.auth->v))
    return std::pair{DeviceLoginKind::codex, codex->profile.as_str()};
  if (const auto* kimi = std::get_if<LoginAuth::KimiCodeDevice>(&provider.auth->v))
    return std::pair{DeviceLoginKind::kimi, kimi->profile.as_str()};
  return std::nullopt;
}

void open_login_error_dialog(ConfiguratorState& state, std::string message) {
  state.error_dialog = ConfiguratorState::ErrorDialog{std::string(kDeviceLoginErrorTitle), tui_text::sanitize(message), 0};
}

template <class Record, class Profile, class Write>
void store_tokens(ConfiguratorState& state, const std::string& profile, const Record& record, Write write) {
  auto parsed = Profile::from_str(profile);
  if (!parsed) {
    set_status_message(state, "Failed to store token: " + parsed.error().display(), StatusKind::error);
    return;
  }
  if (auto written = write(parsed->as_str(), record); !written) {
    set_status_message(state, "Failed to store token: " + written.error().display(), StatusKind::error);
    return;
  }
  set_status_message(state, fmt::format("Profile '{}' is logged in.", profile), StatusKind::success);
}

bool copy_codex_value(ConfiguratorState& state, const std::optional<std::string>& value, std::string_view label) {
  if (!value) return false;
  if (!state.clipboard) {
    set_status_message(state, "Clipboard copy failed: no clipboard.", StatusKind::error);
    return true;
  }
  const tui::ClipboardWriteOutcome outcome = state.clipboard->copy(*value, config::TuiCopyConfig{}.size_cap);
  const std::string description = describe_clipboard_outcome(outcome);
  if (tui::reports_confirmed_copy(outcome))
    set_status_message(state, fmt::format("{}. {}", label, description), StatusKind::info);
  else
    set_status_message(state, description, StatusKind::error);
  return true;
}

bool open_or_copy_codex_login(ConfiguratorState& state) {
  DeviceLoginSession* session = state.workers->device_login.get();
  if (!session) return false;
  switch (session->focused_action()) {
    case 0: {
      const auto& url = session->verification_url();
      if (!url) return false;
      if (auto valid = tui::validate_clipboard_url(*url); !valid) {
        set_status_message(state, tui_text::sanitize("Codex login URL is invalid: " + valid.error()), StatusKind::error);
      } else if (!state.open_url) {
        set_status_message(state, "Failed to open Codex login URL: no browser", StatusKind::error);
      } else if (auto opened = state.open_url(*url); !opened) {
        set_status_message(state, tui_text::sanitize("Failed to open Codex login URL: " + opened.error()), StatusKind::error);
      } else {
        set_status_message(state, "Opened Codex login URL.", StatusKind::info);
      }
      return true;
    }
    case 1: return copy_codex_value(state, session->verification_url(), "Copied Codex login URL");
    default: return copy_codex_value(state, session->user_code(), "Copied Codex device code");
  }
}

tk::Line login_button_row(std::uint8_t focused, const tui_theme::Theme& theme) {
  const tk::Style selected = with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold);
  const tk::Style body = theme.to_style(ThemeToken::body);
  constexpr std::array<std::string_view, 3> kLabels = {"Open URL", "Copy URL", "Copy Device Code"};
  std::vector<tk::Span> spans;
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    if (i > 0) spans.push_back({"  ", body});
    spans.push_back({"[" + std::string(kLabels[i]) + "]", i == focused ? selected : body});
  }
  return line_of(std::move(spans));
}

}  // namespace

DeviceLoginSession::DeviceLoginSession(DeviceLoginKind kind, std::string provider, std::string profile,
                                       rt::mpsc::Receiver<DeviceLoginEvent> receiver, CancelFlag cancel)
    : kind_(kind),
      provider_(std::move(provider)),
      profile_(std::move(profile)),
      receiver_(std::move(receiver)),
      cancel_(std::move(cancel)) {}

std::unique_ptr<DeviceLoginSession> DeviceLoginSession::start(DeviceLoginKind kind, std::string provider,
                                                              std::string profile) {
  auto [sender, receiver] = rt::mpsc::unbounded_channel<DeviceLoginEvent>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread(login_thread, kind, profile, std::move(sender), cancel).detach();
  return std::make_unique<DeviceLoginSession>(kind, std::move(provider), std::move(profile), std::move(receiver),
                                              std::move(cancel));
}

DeviceLoginSession::Poll DeviceLoginSession::poll(DeviceLoginEvent& event) {
  auto received = receiver_.try_recv();
  if (!received) return received.error() == rt::mpsc::TryRecvError::empty ? Poll::nothing : Poll::disconnected;
  event = std::move(*received);
  if (const auto* prompt = std::get_if<DeviceLoginEvent::Prompt>(&event.v)) {
    verification_url_ = prompt->verification_url;
    user_code_ = prompt->user_code;
    expiry_ = prompt->expiry;
  }
  return Poll::event;
}

std::optional<std::string> DeviceLoginSession::expiry_text() const {
  if (!expiry_) return std::nullopt;
  return base::format_rfc3339(*expiry_);
}

bool start_provider_login(ConfiguratorState& state) {
  if (state.workers->device_login) {
    set_status_message(state, "Device login is already running.", StatusKind::info);
    return true;
  }
  const auto name = selected_provider_name(state);
  if (!name) return false;
  const auto target = login_target(state, *name);
  if (!target) return false;
  state.workers->device_login = DeviceLoginSession::start(target->first, *name, target->second);
  set_status_message(state,
                     fmt::format("Starting {} browser login.", target->first == DeviceLoginKind::codex ? "Codex" : "Kimi Code"),
                     StatusKind::info);
  return true;
}

bool poll_device_login_worker(ConfiguratorState& state) {
  bool changed = false;
  while (DeviceLoginSession* session = state.workers->device_login.get()) {
    DeviceLoginEvent event;
    switch (session->poll(event)) {
      case DeviceLoginSession::Poll::nothing: return changed;
      case DeviceLoginSession::Poll::disconnected:
        state.workers->device_login.reset();
        open_login_error_dialog(state, "Codex login worker stopped before returning a result.");
        return true;
      case DeviceLoginSession::Poll::event: break;
    }
    if (std::holds_alternative<DeviceLoginEvent::Prompt>(event.v)) {
      changed = true;
      continue;
    }
    const std::unique_ptr<DeviceLoginSession> done = std::move(state.workers->device_login);
    if (const auto* codex = std::get_if<codex_auth::CodexTokenRecord>(&event.v)) {
      store_tokens<codex_auth::CodexTokenRecord, core::CodexAuthProfile>(
          state, done->profile(), *codex,
          [](std::string_view p, const codex_auth::CodexTokenRecord& r) { return codex_auth::write(p, r); });
    } else if (const auto* kimi = std::get_if<kimi_auth::KimiTokenRecord>(&event.v)) {
      store_tokens<kimi_auth::KimiTokenRecord, core::KimiCodeAuthProfile>(
          state, done->profile(), *kimi,
          [](std::string_view p, const kimi_auth::KimiTokenRecord& r) { return kimi_auth::write(p, r); });
    } else {
      open_login_error_dialog(state, std::get<DeviceLoginEvent::Failed>(event.v).message);
    }
    return true;
  }
  return changed;
}

bool handle_device_login_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  DeviceLoginSession* session = state.workers->device_login.get();
  if (!session) return false;
  const bool shift = (key.modifiers & tk::KeyModifiers::kShift) != 0;
  switch (key.code.kind()) {
    case KeyCodeKind::Enter: return open_or_copy_codex_login(state);
    case KeyCodeKind::Left:
    case KeyCodeKind::Up:
    case KeyCodeKind::BackTab: session->focus_previous(); return true;
    case KeyCodeKind::Tab:
      if (shift)
        session->focus_previous();
      else
        session->focus_next();
      return true;
    case KeyCodeKind::Right:
    case KeyCodeKind::Down: session->focus_next(); return true;
    case KeyCodeKind::Esc:
      session->cancel();
      state.workers->device_login.reset();
      set_status_message(state, "Cancelled Codex login.", StatusKind::info);
      return true;
    default: return false;
  }
}

void render_device_login_dialog(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer,
                                const tui_theme::Theme& theme) {
  const DeviceLoginSession* session = state.workers->device_login.get();
  if (!session) return;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Provider: ", muted}, {tui_text::sanitize(session->provider()), body}}));
  lines.push_back(line_of({{"Profile: ", muted}, {tui_text::sanitize(session->profile()), body}}));
  lines.emplace_back();
  if (!session->verification_url() || !session->user_code()) {
    lines.push_back(line_of({{"Starting browser login...", body}}));
  } else {
    lines.push_back(line_of({{"Open this URL in a browser:", body}}));
    lines.push_back(line_of({{tui_text::sanitize(*session->verification_url()), theme.to_style(ThemeToken::accent)}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Code: ", muted},
                             {tui_text::sanitize(*session->user_code()),
                              with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold)}}));
    if (auto expiry = session->expiry_text()) lines.push_back(line_of({{"Expires: ", muted}, {*expiry, muted}}));
    lines.emplace_back();
    lines.push_back(login_button_row(session->focused_action(), theme));
  }
  const tk::Rect rect = modal_area(area, 72, lines.size() + 2);
  render_modal("Codex Login", std::move(lines), rect, buffer, theme);
}

std::string describe_clipboard_outcome(const tui::ClipboardWriteOutcome& outcome) {
  // The configurator names the copied text a value; the rest reads as every copy does.
  if (const auto* large = std::get_if<tui::ClipboardWriteOutcome::TooLarge>(&outcome.v))
    return fmt::format("Value is {} bytes; copy size cap is {} bytes", large->bytes, large->cap);
  return tui::clipboard_status_text(outcome);
}

}  // namespace ow::cli::configurator
