// POST /client-context: the attaching client names its harness and the terminal orchestrators
// around it. Memory first, then session.json; a write that fails puts the old values back.
#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/client_context.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"
#include "rt/mutex.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::routes::client_context";

bool has_control(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = core::next_code_point(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

httpd::Response error_response(int status, std::string_view code, std::string message) {
  core::ErrorBody body{.code = std::string(code), .message = std::move(message), .retry_after_seconds = std::nullopt};
  return httpd::Response::json(status, rl::to_json(body));
}

// Orders every run of the route from the apply to the answer, so a rollback never undoes a later call.
const rt::Mutex<std::monostate>& client_context_write_lock() {
  static const rt::Mutex<std::monostate> lock{std::monostate{}};
  return lock;
}

}  // namespace

std::expected<std::string, std::string> normalize_harness_type(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (has_control(trimmed)) return std::unexpected(std::string("harness type must not contain control characters"));
  return std::string(trimmed);
}

std::expected<std::set<std::string>, std::string> normalize_orchestrators(const std::vector<std::string>& entries) {
  std::set<std::string> out;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = base::trim_unicode_whitespace(entry);
    if (has_control(trimmed))
      return std::unexpected(std::string("orchestrator entries must not contain control characters"));
    if (trimmed.empty()) return std::unexpected(std::string("orchestrator entries must not be empty"));
    out.insert(unicode_lower(trimmed));
  }
  return out;
}

httpd::Task<httpd::Response> client_context(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::ClientContextRequest>(request), std::move(error));
  std::optional<std::string> harness;
  if (body.harness_type) {
    auto normalized = normalize_harness_type(*body.harness_type);
    if (!normalized) co_return error_response(400, "invalid_client_context", normalized.error());
    harness = std::move(*normalized);
  }
  std::optional<std::set<std::string>> orchestrators;
  if (body.orchestrators) {
    auto normalized = normalize_orchestrators(*body.orchestrators);
    if (!normalized) co_return error_response(400, "invalid_client_context", normalized.error());
    orchestrators = std::move(*normalized);
  }

  auto guard = co_await client_context_write_lock().lock();
  const state::ClientContextState previous = app->session.client_context.with([&](state::ClientContextState& cc) {
    state::ClientContextState before = cc;
    if (harness) cc.harness_type = harness->empty() ? std::nullopt : std::optional<std::string>(*harness);
    if (orchestrators) cc.set_orchestrators(std::vector<std::string>(orchestrators->begin(), orchestrators->end()));
    return before;
  });
  const state::ClientContextState applied = app->session.client_context.get();
  const core::ClientContextResponse answer{applied.template_harness_type(), applied.template_orchestrators()};
  const std::vector<std::string> names = applied.template_orchestrators();

  auto write = [sessions_dir = app->sessions_dir(), id = app->session_id(), harness_type = applied.harness_type,
                set = std::set<std::string>(names.begin(), names.end())] {
    return session_metadata::write_client_context_fields(sessions_dir, id, harness_type, set);
  };
  auto joined = co_await rt::spawn_blocking(std::move(write)).join();
  auto roll_back = [&] { app->session.client_context.set(previous); };
  if (!joined) {
    roll_back();
    OW_LOG_WARN(kTarget, "client-context persistence blocking task failed", {"error", joined.error().message});
    co_return error_response(500, "metadata_write_failed",
                             "client context persistence task failed: " +
                                 (joined.error().is_cancelled() ? std::string("task was cancelled") : joined.error().message));
  }
  if (!*joined) {
    roll_back();
    OW_LOG_WARN(kTarget, "failed to persist client context to session.json", {"err", joined->error().display()});
    co_return error_response(500, "metadata_write_failed", joined->error().display());
  }
  co_return httpd::Response::json(200, rl::to_json(answer));
}

void describe_client_context(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::ClientContextRequest>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "200",
                    "Client context updated. The response echoes the applied values: the harness type as recorded "
                    "(empty when cleared or never set) and the orchestrator list sorted and deduplicated.",
                    rl::ops_of<core::ClientContextResponse>());
  add_json_response(operation, "400",
                    "Invalid client context: control characters in the harness type, or empty or control-character "
                    "orchestrator entries.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "Metadata write failed.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
