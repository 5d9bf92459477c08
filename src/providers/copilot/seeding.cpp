#include "providers/copilot/seeding.hpp"

#include "base/log/log.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"

#include <boost/json.hpp>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;
namespace json = boost::json;

// Tears down the session whose import failed and hands the import's failure back.
Task<std::expected<SeededSession, cp::CopilotError>> discard(cp::CopilotSession session, cp::CopilotError failure) {
  cp::TeardownWatch watch = session.teardown_watch();
  auto tearing = cp::CopilotSession::teardown(std::move(session));
  if (auto torn = co_await std::move(tearing); !torn)
    OW_LOG_WARN(kProviderLogTarget, "Copilot session delete failed after a failed history import", {"error", torn.error().display()});
  auto observing = warn_if_teardown_unclean(std::move(watch));
  co_await std::move(observing);
  co_return std::unexpected(std::move(failure));
}

}  // namespace

json::object import_params(const std::vector<json::object>& events) {
  return json::object{{"events", json::array(events.begin(), events.end())}};
}

Task<std::expected<SeededSession, cp::CopilotError>> seed_session(std::shared_ptr<cp::CopilotClient> client, cp::SessionSpec spec,
                                                                  std::vector<json::object> events) {
  auto starting = client->ensure_started();
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(std::move(started.error()));
  const bool orchestrated = cp::runs_orchestrated(spec);
  auto built = cp::build_session_options(std::move(spec));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto opening = client->open_session(std::move(built->first), std::move(built->second), orchestrated);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  cp::CopilotSession session = std::move(*opened);
  if (events.empty()) co_return SeededSession{std::move(session), orchestrated};

  json::object params = import_params(events);
  auto core = session.core();
  if (!core) {
    auto discarding = discard(std::move(session), std::move(core.error()));
    co_return co_await std::move(discarding);
  }
  if ((*core)->inference_started.load()) {
    auto discarding = discard(std::move(session), cp::CopilotError::sdk("history can be imported only before the first inference"));
    co_return co_await std::move(discarding);
  }
  params["sessionId"] = session.id();
  auto importing = client->request("session.history.importConversation", json::serialize(params));
  auto imported = co_await std::move(importing);
  if (!imported) {
    auto classifying = client->setup_error(std::move(imported.error()));
    cp::CopilotError failure = co_await std::move(classifying);
    auto discarding = discard(std::move(session), std::move(failure));
    co_return co_await std::move(discarding);
  }
  (*core)->imported_history.store(true);
  co_return SeededSession{std::move(session), orchestrated};
}

}  // namespace ow::providers::copilot
