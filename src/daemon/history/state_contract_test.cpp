// The history state contract against the in-process state.
#include "daemon/history/state_contract_testing.hpp"

namespace ow::daemon::history::testing {
namespace {

StateContractSubject::Made make_in_process(const std::filesystem::path& sessions_dir, const core::SessionId& id,
                                           SessionCapture capture) {
  auto state = std::make_shared<InProcessHistoryState>(sessions_dir, id, std::move(capture));
  return {state, [state] { return state->published(); }};
}

INSTANTIATE_TEST_SUITE_P(InProcess, HistoryStateContract,
                         ::testing::Values(StateContractSubject{"in_process", make_in_process}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ow::daemon::history::testing
