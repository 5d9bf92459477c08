// What served a request: the terminal inference outcome a stream reports when it ends (which
// service level the provider says it used, against what the selection asked for), and the
// selection a turn reports it with.
#pragma once

#include <optional>
#include <string_view>

#include "core/options/resolved_selection.hpp"
#include "providers/provider.hpp"

namespace ow::providers {

// The turn's resolved selection, or one naming its model, effort and no options.
core::ResolvedSelectionV1 resolved_selection_for_turn(const TurnRequest& request);

namespace outcome {

// With a served value: the raw map {key: value} and the interpretation against the requested
// value of that option. Without one: "unreported" with no raw values, whatever `status` says.
// Texts over the bounded-string limit are stored as "unknown". Nothing when the record cannot
// be built.
std::optional<core::InferenceOutcomeV1> terminal_outcome(const core::ResolvedSelectionV1& selection,
                                                         core::InferenceCompletionStatus status,
                                                         std::string_view option_key,
                                                         std::optional<std::string_view> served);

}  // namespace outcome
}  // namespace ow::providers
