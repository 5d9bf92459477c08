#include "providers/copilot/errors.hpp"

#include "base/utf8.hpp"

namespace ow::providers::copilot {

namespace cp = ow::copilot;

ProviderError typed_error(std::string code, std::string message) { return other_error(std::move(code), std::move(message)); }

std::string cut_detail(std::string_view text) {
  std::size_t at = 0;
  for (int count = 0; at < text.size() && count < 600; ++count) at += base::decode_utf8_at(text, at).second;
  return std::string(text.substr(0, at));
}

ProviderError map_copilot_error(const cp::CopilotError& error) {
  using E = cp::CopilotError;
  if (const auto* runtime = std::get_if<E::Runtime>(&error.kind))
    return typed_error(runtime->code, "copilot runtime acquisition failed: " + cut_detail(runtime->message));
  if (const auto* home = std::get_if<E::HomeUnavailable>(&error.kind))
    return typed_error("copilot_home_unavailable", "copilot cli home unavailable: " + cut_detail(home->text));
  if (const auto* start = std::get_if<E::ClientStart>(&error.kind))
    return typed_error("copilot_client_start_failed", "the Copilot runtime client failed to start: " + cut_detail(start->text));
  if (std::holds_alternative<E::TransportClosed>(error.kind))
    return typed_error("copilot_transport_closed", "the Copilot CLI connection closed during session setup");
  const auto& sdk = std::get<E::Sdk>(error.kind);
  if (sdk.text.find("Not authenticated") != std::string::npos) return ProviderError{ProviderError::AuthFailed{}};
  return typed_error("copilot_sdk_error", "copilot sdk operation failed: " + cut_detail(sdk.text));
}

ProviderError map_runtime_error(const cp::RuntimeError& error) {
  return typed_error(std::string(error.code()), "copilot runtime acquisition failed: " + error.display());
}

}  // namespace ow::providers::copilot
