#include "providers/copilot/account.hpp"

#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"

#include <boost/json.hpp>

namespace ow::providers::copilot {
namespace {

namespace json = boost::json;

ProviderError not_authenticated(std::string_view reason) {
  return typed_error("copilot_not_authenticated", std::string(reason) + ". " + std::string(kSignInRemedy));
}

std::string_view signed_out_reason(AccountCheckPurpose purpose) {
  if (purpose == AccountCheckPurpose::turn)
    return "GitHub Copilot is not signed in on this machine, so Ostrawind cannot verify the model selection for a turn";
  return "GitHub Copilot is not signed in on this machine, so Ostrawind cannot list its models";
}

std::string_view no_login_reason(AccountCheckPurpose purpose) {
  switch (purpose) {
    case AccountCheckPurpose::listing:
      return "GitHub Copilot reported a signed-in session without an account login, so Ostrawind cannot verify which account's models to list";
    case AccountCheckPurpose::turn:
      return "GitHub Copilot reported a signed-in session without an account login, so Ostrawind cannot verify which account's model a turn would use";
    case AccountCheckPurpose::cached_catalog: break;
  }
  return "GitHub Copilot reported a signed-in session without an account login, so Ostrawind cannot verify which account's cached models may be reused";
}

// A listing reports the mapped failure as it is; a turn or a cached catalog says what it could not verify.
ProviderError status_failure(ProviderError mapped, AccountCheckPurpose purpose) {
  if (purpose == AccountCheckPurpose::listing) return mapped;
  const auto* other = std::get_if<ProviderError::Other>(&mapped.v);
  if (!other || other->code != "copilot_sdk_error") return mapped;
  const std::string_view what = purpose == AccountCheckPurpose::turn ? "which account's model a turn would use"
                                                                      : "which account's catalog a cached model list belongs to";
  return selection_unverifiable_error("GitHub Copilot's account status could not be read, so Ostrawind cannot verify " +
                                      std::string(what) + ": " + mapped.display());
}

}  // namespace

ProviderError selection_unverifiable_error(std::string message) {
  return typed_error("copilot_selection_unverifiable", std::move(message));
}

Task<std::expected<core::CopilotAccountLoginV1, ProviderError>> signed_in_account(std::shared_ptr<ow::copilot::CopilotClient> client,
                                                                                   AccountCheckPurpose purpose) {
  auto starting = client->ensure_started();
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(status_failure(map_copilot_error(started.error()), purpose));
  auto asking = client->request("auth.getStatus", "{}");
  auto answer = co_await std::move(asking);
  if (!answer) {
    auto classifying = client->setup_error(std::move(answer.error()));
    ow::copilot::CopilotError error = co_await std::move(classifying);
    co_return std::unexpected(status_failure(map_copilot_error(error), purpose));
  }
  boost::system::error_code parse_error;
  json::value status = json::parse(*answer, parse_error);
  const json::object* object = parse_error ? nullptr : status.if_object();
  const json::value* authenticated = object ? object->if_contains("isAuthenticated") : nullptr;
  if (!authenticated || !authenticated->is_bool()) {
    co_return std::unexpected(status_failure(
        map_copilot_error(ow::copilot::CopilotError::sdk("auth.getStatus answered without a boolean \"isAuthenticated\"")), purpose));
  }
  if (!authenticated->as_bool()) co_return std::unexpected(not_authenticated(signed_out_reason(purpose)));
  const json::value* login = object->if_contains("login");
  if (login && login->is_string()) {
    if (auto account = core::CopilotAccountLoginV1::make(std::string(login->as_string()))) co_return std::move(*account);
  }
  co_return std::unexpected(not_authenticated(no_login_reason(purpose)));
}

}  // namespace ow::providers::copilot
