// The turn entry of the Copilot provider: prepare the request, verify its selection, run it on a
// fresh session seeded from the retained history, and stream the step. A turn with a
// conversation key runs the same way until conversations are kept across turns: the result is
// the same, only the seeding is paid again.
#include "base/log/log.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"
#include "providers/copilot/preparation.hpp"
#include "providers/copilot/provider.hpp"
#include "providers/copilot/seeding.hpp"
#include "providers/copilot/turn_stream.hpp"

namespace ow::providers::copilot {

namespace cp = ow::copilot;

Task<std::expected<SeededSession, ProviderError>> CopilotProvider::seed_fresh_session(std::shared_ptr<cp::CopilotClient>* client,
                                                                                     cp::SessionSpec spec,
                                                                                     std::vector<boost::json::object> events,
                                                                                     core::CopilotSelectionV1 selection,
                                                                                     config::ModelConfig model) {
  auto seeding = seed_session(*client, spec, events);
  auto seeded = co_await std::move(seeding);
  if (!seeded && std::holds_alternative<cp::CopilotError::TransportClosed>(seeded.error().kind)) {
    // The CLI went away under the seed: one more time on a fresh client.
    auto replacing = replace_closed_client(*client, std::move(selection), std::move(model));
    OW_CO_TRY(auto replaced, co_await std::move(replacing));
    auto retiring = retire_client_conversations(*client);
    co_await std::move(retiring);
    *client = std::move(replaced.first);
    auto again = seed_session(*client, std::move(spec), std::move(events));
    auto reseeded = co_await std::move(again);
    if (!reseeded) co_return std::unexpected(map_copilot_error(reseeded.error()));
    co_return std::move(*reseeded);
  }
  if (!seeded) co_return std::unexpected(map_copilot_error(seeded.error()));
  co_return std::move(*seeded);
}

Task<std::expected<TurnStreamPtr, ProviderError>> CopilotProvider::stream_turn(std::shared_ptr<const TurnRequest> request) {
  OW_CO_TRY(PreparedTurn prepared, prepare_turn(*request));
  // prepare_turn refuses a request without a selection.
  const core::CopilotSelectionV1 selection = *request->selection_route;
  auto verifying = verify_selection(request->model, selection);
  OW_CO_TRY(std::shared_ptr<cp::CopilotClient> client, co_await std::move(verifying));
  OW_CO_TRY(std::shared_ptr<PrivateWorkingDirectory> directory, working_directory());
  cp::SessionSpec spec = session_spec(*request, selection, std::move(prepared.tools), directory->path().string());
  auto seeding = seed_fresh_session(&client, std::move(spec), std::move(prepared.import_events), selection, request->model);
  OW_CO_TRY(SeededSession seeded, co_await std::move(seeding));
  auto [inference, watch] = prepared.trigger_input
                                ? cp::CopilotSession::run_inference(std::move(seeded.session), std::move(*prepared.trigger_input))
                                : cp::CopilotSession::run_release(std::move(seeded.session));
  co_return std::make_unique<CopilotTurnStream>(std::move(inference), prepared.offers_tools, std::move(client), std::move(directory),
                                                std::move(watch));
}

}  // namespace ow::providers::copilot
