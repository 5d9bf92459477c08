// Field table of the streamed turn chunks.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/ids/turn_chunk.hpp"

namespace ow::core {

using C = TurnChunk;

OW_RL_DEFINE(
    TurnChunk,
    tagged_union<&C::v>(
        "TurnChunk",
        alt<0>("block_start", "BlockStart", field<&C::BlockStart::index>("index"),
               field<&C::BlockStart::kind>("kind")),
        alt<1>("delta", "Delta", field<&C::Delta::index>("index"), field<&C::Delta::delta>("delta")),
        alt<2>("block_stop", "BlockStop", field<&C::BlockStop::index>("index")),
        alt<3>("usage", "Usage",
               doc("Token-usage snapshot from a provider stream.\n"
                   "\n"
                   "Anthropic emits two `Usage` chunks per turn: one at `message_start`\n"
                   "(carrying `input_tokens`, with `output_tokens = 0`) and one at\n"
                   "`message_delta` (carrying `output_tokens`, with `input_tokens = 0`).\n"
                   "OpenAI emits a single `Usage` chunk at `response.completed` with\n"
                   "both counts populated. The daemon accumulates across chunks rather\n"
                   "than replacing, so the post-turn snapshot reflects the totals."),
               field<&C::Usage::input_tokens>("input_tokens"), field<&C::Usage::output_tokens>("output_tokens"),
               field<&C::Usage::cache_creation_input_tokens>("cache_creation_input_tokens"),
               field<&C::Usage::cache_read_input_tokens>("cache_read_input_tokens"),
               field<&C::Usage::response_id>("response_id",
                                             doc("Upstream response identifier (e.g. OpenAI `response.id`).\n"
                                                 "Populated by providers that echo a per-response id on the\n"
                                                 "terminal usage event; `None` for providers without the concept."))),
        alt<4>("served_model", "ServedModel",
               doc("The model that served a request, for a provider that routes each\n"
                   "request to one of several models. Emitted beside the `Usage` chunk."),
               field<&C::ServedModel::served>("served")),
        alt<5>("inference_outcome", "InferenceOutcome",
               doc("Provider-reported inference options for this attempt. This is stream\n"
                   "activity, but does not satisfy first-content timing."),
               field<&C::InferenceOutcome::outcome>("outcome")),
        alt<6>("refusal", "Refusal",
               doc("The provider declined to answer because of a policy restriction.\n"
                   "The optional reason is a bounded policy-area label supplied upstream."),
               field<&C::Refusal::reason>("reason"))));

}  // namespace ow::core
