// Verifying a turn's frozen Copilot selection against this machine: the account refusals the
// verification builds. The verification itself is CopilotProvider::verify_selection (with
// check_replacement_client, replace_closed_client and expired_listing_refusal), defined in
// verification.cpp.
#pragma once

#include "core/options/copilot_selection.hpp"
#include "providers/provider.hpp"

#include <string>

namespace ow::providers::copilot {

// "copilot_selection_account_mismatch": the CLI is signed in as another account than the
// selection of model `model_name` names.
ProviderError selection_account_mismatch_error(const std::string& model_name, const core::CopilotAccountLoginV1& selected,
                                               const core::CopilotAccountLoginV1& signed_in);
// "copilot_selection_account_mismatch" for a client that replaced a closed one.
ProviderError replacement_account_mismatch_error(const core::CopilotAccountLoginV1& selected, const core::CopilotAccountLoginV1& signed_in);

}  // namespace ow::providers::copilot
