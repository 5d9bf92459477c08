// The turn entry of the Copilot provider: prepare the request, verify its selection, run it on a
// fresh session seeded from the retained history, and stream the step. A turn with a
// conversation key runs the same way until conversations are kept across turns.
#include "base/log/log.hpp"
#include "providers/copilot/account.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/provider.hpp"
#include "providers/copilot/seeding.hpp"
#include "providers/copilot/turn_pending.hpp"
#include "providers/copilot/turn_stream.hpp"

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;

Task<std::expected<SeededSession, ProviderError>> seed_fresh_session(std::shared_ptr<cp::CopilotClient> client, cp::SessionSpec spec,
                                                                     std::vector<boost::json::object> events) {
  auto seeding = seed_session(std::move(client), std::move(spec), std::move(events));
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return std::unexpected(map_copilot_error(seeded.error(), nullptr));
  co_return std::move(*seeded);
}

}  // namespace

Task<std::expected<TurnStreamPtr, ProviderError>> CopilotProvider::stream_turn(std::shared_ptr<const TurnRequest> request) {
  OW_CO_TRY(PendingPreparedTurn prepared, pending_prepare_turn(*request));
  if (!request->selection_route)
    co_return std::unexpected(typed_error("copilot_selection_requires_reselection", "the turn names no Copilot selection"));
  const core::CopilotSelectionV1 selection = *request->selection_route;
  auto getting = client();
  OW_CO_TRY(auto verified_client, co_await std::move(getting));
  auto asking = signed_in_account(verified_client, AccountCheckPurpose::turn);
  OW_CO_TRY(auto account, co_await std::move(asking));
  if (!(account == selection.account_login))
    co_return std::unexpected(typed_error("copilot_selection_account_mismatch", "account mismatch"));
  OW_CO_TRY(auto directory, pending_working_directory());
  cp::SessionSpec spec(selection.binding.upstream_model_id.as_str());
  spec.system_prompt = request->instructions;
  spec.tools = prepared.tools;
  spec.context_tier = selection.binding.tier;
  spec.working_directory = directory->string();
  auto seeding = seed_fresh_session(verified_client, std::move(spec), std::move(prepared.import_events));
  OW_CO_TRY(SeededSession seeded, co_await std::move(seeding));
  auto [inference, watch] = prepared.trigger_input ? cp::CopilotSession::run_inference(std::move(seeded.session), std::move(*prepared.trigger_input))
                                                   : cp::CopilotSession::run_release(std::move(seeded.session));
  co_return std::make_unique<CopilotTurnStream>(std::move(inference), prepared.offers_tools, std::move(verified_client), directory,
                                                std::move(watch));
}

}  // namespace ow::providers::copilot
