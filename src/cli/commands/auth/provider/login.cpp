#include "cli/commands/auth/provider/login.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/try.hpp"
#include "build_settings/build_settings.hpp"
#include "base/text_space.hpp"
#include "cli/commands/auth/auth.hpp"
#include "cli/commands/auth/provider/provider.hpp"
#include "cli/commands/auth/shared/browser.hpp"
#include "codex_auth/browser_login.hpp"
#include "codex_auth/device_login.hpp"
#include "kimi_auth/device_login.hpp"
#include "rt/select.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::commands::auth::provider {

namespace {

ErrorReport failed(std::string_view context, const std::string& error) {
  return ErrorReport{std::string(context) + tui_text::sanitize(error), false};
}

// The page and code the user enters elsewhere; both came from the account server.
void show_code(std::string_view url, std::string_view code) {
  (void)write_all(STDOUT_FILENO,
                  fmt::format("Open {}\nEnter code {}\n", tui_text::sanitize(url), tui_text::sanitize(code)));
}

std::expected<codex_auth::DeviceAuthService, ErrorReport> codex_service() {
  auto issuer = OW_TRY(builtin_codex_issuer_url());
  auto client = OW_TRY(auth_http_client());
  return codex_auth::DeviceAuthService{issuer, std::string(build_settings::codex_client_id()),
                                       std::string(build_settings::codex_claim_url()), std::move(client)};
}

using CodexResult = std::expected<codex_auth::CodexTokenRecord, ErrorReport>;

CodexResult login_outcome(std::expected<codex_auth::CodexTokenRecord, codex_auth::DeviceAuthError> result) {
  if (!result) return std::unexpected(failed("provider login failed: ", result.error().display()));
  return std::move(*result);
}

// One pasted line: the empty text (after trimming) when nothing was pasted.
rt::Task<std::expected<std::string, ErrorReport>> pasted_line(rt::oneshot::Receiver<shared::PasteAnswer> reader) {
  auto receiving = reader.recv();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return std::unexpected(ErrorReport{"failed to receive prompt reader result: channel closed", false});
  if (!*answer) co_return std::unexpected(ErrorReport{"failed to read prompt response: " + answer->error(), false});
  co_return std::string(base::trim_ascii(**answer));
}

// A terminal and a bound callback: the callback server and a pasted URL race.
rt::Task<CodexResult> wait_for_callback_or_paste(codex_auth::LoginCallback callback, codex_auth::DeviceAuthService service,
                                                 codex_auth::BrowserLoginParams params) {
  auto handle = rt::spawn(codex_auth::serve_login_callback(std::move(callback), service, params), "codex-login-callback");
  rt::AbortOnDrop drop_callback(handle.abort_handle());
  const auto joined = [](auto result) -> CodexResult {
    if (!result) return std::unexpected(ErrorReport{"provider login failed: login callback ended: " + result.error().message, false});
    return login_outcome(std::move(*result));
  };
  OW_CO_TRY(std::ignore, write_prompt("Paste final redirected URL, or press Enter to wait for local callback: "));
  auto reader = shared::spawn_paste_reader();
  auto racing = rt::select_biased(handle.on_join(), reader.on_recv());
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return joined(std::move(std::get<0>(first)));
  auto answer = std::move(std::get<1>(first));
  if (!answer) co_return std::unexpected(ErrorReport{"failed to receive prompt reader result: channel closed", false});
  if (!*answer) co_return std::unexpected(ErrorReport{"failed to read prompt response: " + answer->error(), false});
  const std::string pasted(base::trim_ascii(**answer));
  if (!pasted.empty()) {
    handle.abort();   // closes the listener
    auto completing = codex_auth::complete_pasted_redirect(pasted, std::move(service), std::move(params));
    co_return login_outcome(co_await std::move(completing));
  }
  auto waiting = handle.join();
  co_return joined(co_await std::move(waiting));
}

}  // namespace

rt::Task<std::expected<codex_auth::CodexTokenRecord, ErrorReport>> codex_device_login(std::string) {
  using Result = std::expected<codex_auth::CodexTokenRecord, ErrorReport>;
  OW_CO_TRY(auto service, codex_service());
  auto starting = codex_auth::start_device_login(service);
  auto challenge = co_await std::move(starting);
  if (!challenge) co_return Result(std::unexpect, failed("failed to start provider login: ", challenge.error().display()));
  show_code(challenge->verification_url, challenge->user_code);
  auto polling = codex_auth::poll_device_login(service, *challenge);
  auto code = co_await std::move(polling);
  if (!code) co_return Result(std::unexpect, failed("provider login failed: ", code.error().display()));
  auto exchanging = codex_auth::exchange_device_authorization(service, std::move(*code));
  auto record = co_await std::move(exchanging);
  if (!record) co_return Result(std::unexpect, failed("provider token exchange failed: ", record.error().display()));
  co_return std::move(*record);
}

rt::Task<std::expected<kimi_auth::KimiTokenRecord, ErrorReport>> kimi_device_login(std::string) {
  using Result = std::expected<kimi_auth::KimiTokenRecord, ErrorReport>;
  OW_CO_TRY(auto host, builtin_kimi_auth_host_url());
  OW_CO_TRY(auto client, auth_http_client());
  const kimi_auth::KimiDeviceAuthService service{host, std::string(build_settings::kimi_client_id()), std::move(client)};
  auto requesting = kimi_auth::request_device_authorization(service);
  auto challenge = co_await std::move(requesting);
  if (!challenge) co_return Result(std::unexpect, failed("failed to start provider login: ", challenge.error().display()));
  show_code(challenge->verification_uri_complete.value_or(challenge->verification_uri), challenge->user_code);
  // Nothing here raises it: the command ends with the process.
  auto cancelled = std::make_shared<const std::atomic<bool>>(false);
  auto polling = kimi_auth::poll_device_token(service, *challenge, cancelled);
  auto record = co_await std::move(polling);
  if (!record) co_return Result(std::unexpect, failed("provider login failed: ", record.error().display()));
  co_return std::move(*record);
}

rt::Task<std::expected<codex_auth::CodexTokenRecord, ErrorReport>> codex_browser_login() {
  OW_CO_TRY(auto service, codex_service());
  std::optional<codex_auth::LoginCallback> callback = codex_auth::bind_login_callback();
  const bool interactive = stdin_is_interactive();
  // Without a callback or a terminal nothing could finish the login: no page is opened for it.
  if (!callback && !interactive) co_return CodexResult(std::unexpect, no_callback_error());
  codex_auth::BrowserLoginParams params{callback ? callback->redirect_uri() : codex_auth::paste_only_redirect_uri(),
                                        codex_auth::generate_state(), codex_auth::generate_pkce()};
  auto url = codex_auth::build_authorization_url(*service.issuer_url, service.client_id, params);
  if (!url) co_return CodexResult(std::unexpect, failed("failed to start provider login: ", url.error().display()));
  (void)write_all(STDOUT_FILENO, fmt::format("Open {}\n", *url));
  (void)write_all(STDOUT_FILENO, callback ? fmt::format("Redirect URI {}\n", callback->redirect_uri())
                                          : std::string("Local callback port is busy; paste the final redirected URL below.\n"));
  shared::BrowserUrlOpener browser;
  shared::open_or_copy(*url, shared::UrlLabel::generic, browser);
  if (callback && interactive) {
    auto waiting = wait_for_callback_or_paste(std::move(*callback), std::move(service), std::move(params));
    co_return co_await std::move(waiting);
  }
  if (callback) {
    auto serving = codex_auth::serve_login_callback(std::move(*callback), std::move(service), std::move(params));
    co_return login_outcome(co_await std::move(serving));
  }
  OW_CO_TRY(std::ignore, write_prompt("Paste final redirected URL: "));
  auto reading = pasted_line(shared::spawn_paste_reader());
  OW_CO_TRY(auto pasted, co_await std::move(reading));
  if (pasted.empty()) co_return CodexResult(std::unexpect, no_callback_error());
  auto completing = codex_auth::complete_pasted_redirect(std::move(pasted), std::move(service), std::move(params));
  co_return login_outcome(co_await std::move(completing));
}

}  // namespace ow::cli::commands::auth::provider
