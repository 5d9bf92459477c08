// The parts of POST /title that need no daemon: the title rules, the operation digest, the
// error answers and the replay of a stored result.
#include "daemon/routes/title.hpp"

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/protocol_error_response.hpp"

namespace ow::daemon::routes {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::string_view kTooLongMessage = "session title must be at most 120 characters";
constexpr std::string_view kControlMessage = "session title must not contain control characters";

std::string_view invalid_code(TitleError::Invalid reason) {
  return reason == TitleError::Invalid::too_long ? "title_too_long" : "title_contains_control_character";
}
std::string_view invalid_message(TitleError::Invalid reason) {
  return reason == TitleError::Invalid::too_long ? kTooLongMessage : kControlMessage;
}

TitleError replay_error(std::string text) { return TitleError{TitleError::OperationReplay{std::move(text)}}; }

}  // namespace

int TitleError::status() const {
  return std::visit(Overload{[](const InvalidTitle&) { return 400; },
                             [](const MetadataWrite&) { return 500; },
                             [](const RegistryWrite&) { return 500; },
                             [](const EventPublish&) { return 503; },
                             [](const ClientProtocol& p) { return static_cast<int>(p.error.http_status()); },
                             [](const OperationReplay&) { return 500; }},
                    value);
}

std::string TitleError::code() const {
  return std::visit(Overload{[](const InvalidTitle& i) { return std::string(invalid_code(i.reason)); },
                             [](const MetadataWrite&) { return std::string("metadata_write_failed"); },
                             [](const RegistryWrite&) { return std::string("registry_write_failed"); },
                             [](const EventPublish&) { return std::string("event_publish_failed"); },
                             [](const ClientProtocol& p) { return std::string(p.error.code()); },
                             [](const OperationReplay&) { return std::string("operation_replay_failed"); }},
                    value);
}

std::string TitleError::message() const {
  return std::visit(
      Overload{[](const InvalidTitle& i) { return std::string(invalid_message(i.reason)); },
               [](const MetadataWrite& m) { return m.text; }, [](const RegistryWrite& r) { return r.text; },
               [](const EventPublish&) {
                 return std::string(
                     "session title changed, but the daemon is shutting down before it could publish the event");
               },
               [](const ClientProtocol& p) { return p.error.display(); },
               [](const OperationReplay& o) { return o.text; }},
      value);
}

httpd::Response TitleError::response() const {
  if (const auto* protocol = std::get_if<ClientProtocol>(&value)) return client_protocol_error_response(protocol->error);
  const core::ErrorBody body{.code = code(), .message = message(), .retry_after_seconds = std::nullopt};
  return httpd::Response::json(status(), rl::to_json(body));
}

std::expected<std::optional<std::string>, TitleError::Invalid> normalize_title(std::string_view title) {
  const std::string_view trimmed = base::trim_unicode_whitespace(title);
  if (trimmed.empty()) return std::optional<std::string>();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++chars)
    if (core::is_control_code_point(core::next_code_point(trimmed, i)))
      return std::unexpected(TitleError::Invalid::control_character);
  if (chars > kTitleMaxChars) return std::unexpected(TitleError::Invalid::too_long);
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<std::string, std::string> title_operation_digest(std::string_view title) {
  auto title_json = rl::try_to_json(std::string(title));
  if (!title_json) return std::unexpected(std::string("title digest serialization failed: ") + title_json.error().what());
  const std::string document = R"({"command":"title","title":)" + *title_json + "}";
  return base::hex_encode(base::blake3(document));
}

core::ClientProtocolErrorBody title_error_body(const TitleError& error) {
  using Body = core::ClientProtocolErrorBody;
  return std::visit(
      Overload{[](const TitleError::InvalidTitle& i) {
                 return Body{std::string(invalid_code(i.reason)), std::string(invalid_message(i.reason)), std::nullopt};
               },
               [](const TitleError::MetadataWrite& m) { return Body{"title_mutation_failed", m.text, std::nullopt}; },
               [](const TitleError::RegistryWrite& r) { return Body{"title_mutation_failed", r.text, std::nullopt}; },
               [](const TitleError::OperationReplay& o) { return Body{"title_mutation_failed", o.text, std::nullopt}; },
               [](const TitleError::EventPublish&) {
                 return Body{"event_publish_failed", "session title changed, but event publication failed", std::nullopt};
               },
               [](const TitleError::ClientProtocol& p) {
                 Body body = p.error.to_body();
                 body.detail.reset();
                 return body;
               }},
      error.value);
}

std::expected<core::SessionTitleResponse, TitleError> replay_title_result(const core::ClientOperationResultV1& stored) {
  const auto status = stored.status.known();
  if (status == core::KnownClientOperationStatus::completed) {
    if (!stored.outcome) return std::unexpected(replay_error("correlated title outcome missing"));
    auto response = rl::try_from_value<core::SessionTitleResponse>(*stored.outcome);
    if (!response) return std::unexpected(replay_error("correlated title outcome malformed: " + response.error().display()));
    return std::move(*response);
  }
  if (status == core::KnownClientOperationStatus::failed) {
    if (!stored.error || stored.error->message.empty())
      return std::unexpected(replay_error("correlated title operation failed"));
    return std::unexpected(replay_error(stored.error->message));
  }
  return std::unexpected(replay_error("correlated title operation has unknown status"));
}

}  // namespace ow::daemon::routes
