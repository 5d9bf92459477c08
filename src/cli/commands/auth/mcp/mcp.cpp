#include "cli/commands/auth/mcp/mcp.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/text_space.hpp"
#include "base/try.hpp"
#include "cli/commands/auth/auth.hpp"
#include "mcp/oauth/redirect.hpp"
#include "mcp/oauth/storage.hpp"
#include "rt/select.hpp"

namespace ow::cli::commands::auth::mcp {
namespace fs = std::filesystem;
namespace oauth = ow::mcp::oauth;

namespace {

ErrorReport failed(std::string text) { return ErrorReport{std::move(text), false}; }

void print_out(std::string_view text) { (void)write_all(STDOUT_FILENO, text); }

bool is_stdio(const config::McpServerConfig& c) { return !std::holds_alternative<config::McpHttpTransport>(c.transport.v); }

template <class T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
  return runtime.block_on(std::move(task));
}

// The login from a terminal with the loopback callback: the callback and a pasted URL race.
rt::Task<OAuthResult> wait_for_callback_or_paste(LoginOAuthOps& ops, std::string server, config::McpServerConfig config,
                                                 oauth::McpOAuthLocalCallback callback, bool interactive,
                                                 std::optional<ErrorReport>& report) {
  auto handle = rt::spawn(ops.accept_local_callback(server, config, std::move(callback)), "mcp-oauth-callback");
  rt::AbortOnDrop drop_callback(handle.abort_handle());
  const auto joined = [](rt::JoinResult<OAuthResult> result) -> OAuthResult {
    if (result) return std::move(*result);
    return std::unexpected(oauth::McpOAuthError::message("local callback ended: " + result.error().message));
  };
  if (interactive) {
    if (auto written = write_prompt("Paste final redirected URL, or press Enter to wait for local callback: "); !written) {
      report = written.error();
      co_return false;
    }
    auto reader = spawn_paste_reader();
    auto racing = rt::select_biased(handle.on_join(), reader.on_recv());
    auto first = co_await std::move(racing);
    if (first.index() == 0) co_return joined(std::move(std::get<0>(first)));
    auto answer = std::move(std::get<1>(first));
    if (!answer) {
      report = failed("failed to receive prompt reader result: channel closed");
      co_return false;
    }
    if (!*answer) {
      report = failed("failed to read prompt response: " + answer->error());
      co_return false;
    }
    const std::string pasted(base::trim_ascii(**answer));
    if (!pasted.empty()) {
      handle.abort();   // closes the listener
      auto finishing = ops.finish_authorization(std::move(server), std::move(config), pasted);
      co_return co_await std::move(finishing);
    }
  }
  auto waiting = handle.join();
  auto result = co_await std::move(waiting);
  co_return joined(std::move(result));
}

rt::Task<CommandOutcome> finish_login(std::string server, std::expected<bool, ErrorReport> done) {
  if (!done) co_return std::unexpected(std::move(done.error()));
  print_out(fmt::format("MCP server '{}' is logged in.\n", server));
  co_return CommandOutcome{};
}

}  // namespace

std::expected<config::McpServerConfig, ErrorReport> resolve_oauth_server(const config::TolerantEffectiveLoad& load,
                                                                         std::string_view name) {
  const auto& servers = load.effective().config.mcp_servers;
  if (auto it = servers.find(std::string(name)); it != servers.end()) {
    if (is_stdio(it->second))
      return std::unexpected(failed(fmt::format("MCP server '{}' uses stdio; OAuth is only available for HTTP servers", name)));
    if (!oauth::is_oauth_http(it->second))
      return std::unexpected(failed(fmt::format("MCP server '{}' is not configured for OAuth auth", name)));
    return it->second;
  }
  for (const auto& warning : load.quarantine_warnings()) {
    if (warning.subject == name && warning.pointer.starts_with("/mcp_servers/"))
      return std::unexpected(failed(fmt::format("MCP server '{}' is unavailable: ${} referenced in {} is not set ({})", name,
                                                warning.variable, warning.path, warning.message)));
  }
  return std::unexpected(failed(fmt::format("MCP server '{}' is not configured", name)));
}

// ---- production steps ----

std::expected<oauth::McpOAuthLocalCallback, oauth::McpOAuthError> ProductionLoginOAuthOps::bind_local_callback() {
  return oauth::bind_local_callback();
}

rt::Task<std::expected<std::optional<oauth::AuthorizationRequest>, oauth::McpOAuthError>>
ProductionLoginOAuthOps::start_authorization(std::string server, config::McpServerConfig config, std::string redirect_uri) {
  auto starting = oauth::start_authorization(std::move(server), std::move(config), std::move(redirect_uri));
  OW_CO_TRY(auto started, co_await std::move(starting));
  co_return std::optional<oauth::AuthorizationRequest>(std::move(started));
}

rt::Task<OAuthResult> ProductionLoginOAuthOps::finish_authorization(std::string server, config::McpServerConfig config,
                                                                    std::string redirected_url) {
  auto completing = oauth::complete_authorization(std::move(server), std::move(config), std::move(redirected_url));
  co_return co_await std::move(completing);
}

rt::Task<OAuthResult> ProductionLoginOAuthOps::accept_local_callback(std::string server, config::McpServerConfig config,
                                                                     oauth::McpOAuthLocalCallback callback) {
  auto serving = oauth::accept_local_callback(std::move(callback), std::move(server), std::move(config));
  co_return co_await std::move(serving);
}

rt::Task<std::expected<bool, ErrorReport>> ProductionLoginOAuthOps::finish_fixed_redirect(std::string server,
                                                                                          config::McpServerConfig config) {
  for (;;) {
    OW_CO_TRY(std::ignore, write_prompt("Paste final redirected URL: "));
    auto reader = spawn_paste_reader();
    auto receiving = reader.recv();
    auto answer = co_await std::move(receiving);
    if (!answer) co_return std::unexpected(failed("failed to receive prompt reader result: channel closed"));
    if (!*answer) co_return std::unexpected(failed("failed to read prompt response: " + answer->error()));
    if (answer->value().empty()) co_return std::unexpected(failed("end of input while waiting for the MCP OAuth redirect URL"));
    const std::string pasted(base::trim_ascii(answer->value()));
    if (pasted.empty()) continue;
    auto completing = oauth::complete_authorization(server, config, pasted);
    auto completed = co_await std::move(completing);
    if (!completed) co_return std::unexpected(failed("MCP OAuth login failed: " + completed.error().display()));
    co_return *completed;
  }
}

rt::Task<std::expected<bool, oauth::McpOAuthError>> ProductionLoginOAuthOps::stored_credentials_available(
    std::string server, config::McpServerConfig config) {
  auto checking = oauth::stored_credentials_available(std::move(server), std::move(config));
  co_return co_await std::move(checking);
}

// ---- the flow ----

rt::Task<CommandOutcome> oauth_login(LoginOAuthOps& ops, std::string server, config::McpServerConfig config,
                                     std::optional<std::string> fixed_redirect, bool no_open, bool interactive) {
  static constexpr std::string_view kNoRequest = "failed to start MCP OAuth login: no authorization request was produced";
  if (fixed_redirect) {
    auto starting = ops.start_authorization(server, config, *fixed_redirect);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(failed("failed to start MCP OAuth login: " + started.error().display()));
    if (!*started) co_return std::unexpected(failed(std::string(kNoRequest)));
    present_authorization(**started, no_open);
    auto finishing = ops.finish_fixed_redirect(server, config);
    auto finished = co_await std::move(finishing);
    auto ending = finish_login(std::move(server), std::move(finished));
    co_return co_await std::move(ending);
  }
  auto callback = ops.bind_local_callback();
  if (!callback) co_return std::unexpected(failed("failed to bind MCP OAuth callback: " + callback.error().display()));
  const std::string redirect_uri = callback->redirect_uri();
  auto starting = ops.start_authorization(server, config, redirect_uri);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(failed("failed to start MCP OAuth login: " + started.error().display()));
  if (!*started) co_return std::unexpected(failed(std::string(kNoRequest)));
  present_authorization(**started, no_open);
  std::optional<ErrorReport> report;
  auto waiting = wait_for_callback_or_paste(ops, server, config, std::move(*callback), interactive, report);
  auto result = co_await std::move(waiting);
  if (report) co_return std::unexpected(std::move(*report));
  std::expected<bool, ErrorReport> done;
  if (!result) done = std::unexpected(failed("MCP OAuth login failed: " + result.error().display()));
  else done = *result;
  auto ending = finish_login(std::move(server), std::move(done));
  co_return co_await std::move(ending);
}

void present_authorization(const oauth::AuthorizationRequest& request, bool no_open) {
  print_out(fmt::format("Open {}\nRedirect URI {}\n", request.authorization_url, request.redirect_uri));
  if (no_open) return;
  BrowserUrlOpener browser;
  open_or_copy(request.authorization_url, UrlLabel::mcp, browser);
}

// ---- subcommands ----

CommandOutcome run(cli::auth::McpAuthArgs args, const std::optional<fs::path>& config_dir) {
  auto load = OW_TRY(load_config(config_dir));
  return std::visit(
      [&](auto& a) -> CommandOutcome {
        using A = std::decay_t<decltype(a)>;
        auto resolved = OW_TRY(resolve_oauth_server(load, a.server));
        const config::McpServerConfig config = std::move(resolved);
        const std::string& server = a.server;
        if constexpr (std::is_same_v<A, cli::auth::McpLoginArgs>) {
          const auto fixed = oauth::redirect_policy(config);
          const bool interactive = stdin_is_interactive();
          if (fixed && !interactive)
            return std::unexpected(failed(fmt::format(
                "MCP OAuth uses a fixed redirect URI and requires an interactive terminal to paste the final redirect "
                "URL; rerun `ostrawind auth mcp login --server {}` in a terminal.",
                server)));
          auto runtime = OW_TRY(auth_runtime());
          ProductionLoginOAuthOps ops;
          auto stored = block_on(*runtime, ops.stored_credentials_available(server, config));
          if (!stored) return std::unexpected(failed("failed to read MCP OAuth state: " + stored.error().display()));
          if (*stored && !a.force) {
            if (!interactive)
              return std::unexpected(
                  failed(fmt::format("MCP server '{}' already has OAuth state. Pass --force to overwrite.", server)));
            auto yes = OW_TRY(prompt_yes_no(fmt::format("MCP server '{}' already has OAuth state. Overwrite? [y/N]: ", server)));
            if (!yes) {
              print_out(fmt::format("MCP server '{}' login cancelled.\n", server));
              return {};
            }
          }
          return block_on(*runtime, oauth_login(ops, server, config, fixed, a.no_open, interactive));
        } else if constexpr (std::is_same_v<A, cli::auth::McpStatusArgs>) {
          auto runtime = OW_TRY(auth_runtime());
          auto stored = block_on(*runtime, oauth::stored_credentials_available(server, config));
          if (!stored) return std::unexpected(failed("failed to read MCP OAuth state: " + stored.error().display()));
          print_out(fmt::format(fmt::runtime(*stored ? "MCP server '{}' has stored OAuth state.\n" : "MCP server '{}' is not logged in.\n"),
                                server));
          return {};
        } else {
          if (!a.yes) {
            if (!stdin_is_interactive())
              return std::unexpected(failed(
                  fmt::format("refusing to log out MCP server '{}' non-interactively. Pass --yes to confirm.", server)));
            auto yes = OW_TRY(prompt_yes_no(fmt::format("Log out MCP server '{}'? [y/N]: ", server)));
            if (!yes) {
              print_out(fmt::format("MCP server '{}' logout cancelled.\n", server));
              return {};
            }
          }
          auto runtime = OW_TRY(auth_runtime());
          auto cleared = block_on(*runtime, oauth::clear_authorization(server, config));
          if (!cleared) return std::unexpected(failed("failed to remove MCP OAuth state: " + cleared.error().display()));
          print_out(fmt::format("MCP server '{}' is logged out.\n", server));
          return {};
        }
      },
      args.command);
}

}  // namespace ow::cli::commands::auth::mcp
