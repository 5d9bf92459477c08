// Who is signed in to the Copilot CLI: "auth.getStatus" asked through a started client, with the
// refusal wording of the purpose the answer serves. The CLI keeps the sign-in; the host only reads
// the login it reports and never handles a credential.
#pragma once

#include "copilot/client.hpp"
#include "core/options/copilot_selection.hpp"
#include "providers/provider.hpp"

#include <memory>

namespace ow::providers::copilot {

enum class AccountCheckPurpose { listing, turn, cached_catalog };

// The signed-in login; "copilot_not_authenticated" when signed out or signed in without a login.
Task<std::expected<core::CopilotAccountLoginV1, ProviderError>> signed_in_account(std::shared_ptr<ow::copilot::CopilotClient> client,
                                                                                   AccountCheckPurpose purpose);
ProviderError selection_unverifiable_error(std::string message);

}  // namespace ow::providers::copilot
