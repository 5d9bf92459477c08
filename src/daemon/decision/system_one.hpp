// The systemone wire protocol that both decision backend families speak: the JSON body posted to
// `/v1/systemone` and the reading of its answer into a checked response. Pure: no input or output.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/goal/decision.hpp"
#include "daemon/decision/transport.hpp"

namespace ow::daemon::decision::system_one {

std::expected<boost::json::value, DecisionFailure> encode_request(const core::DecisionRequestV1& request,
                                                                  std::string_view model);

std::expected<core::DecisionResponseV1, DecisionFailure> decode_response(
    const core::DecisionRequestV1& request, std::string_view provider, std::string_view instance,
    std::string_view configured_model, core::DecisionDistributionTolerancePolicyV1 policy,
    const boost::json::value& response);

// Split on Unicode whitespace, joined with single spaces.
std::string normalize_whitespace(std::string_view text);

}  // namespace ow::daemon::decision::system_one
