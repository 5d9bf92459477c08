// What the interrogative respond route needs of the authority beyond its client operations:
// abandoning the correlated operation of an answer that could not be carried through, and the
// text by which the route names an answer's kind in the outcome it stores.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/interrogative_response.hpp"
#include "daemon/sync/sync_authority.hpp"

namespace ow::daemon::sync {

inline constexpr std::string_view kCorrelatedAbortFailed = "failed to abort correlated interrogative operation";

// The request's operation context and the payload fingerprint it was reserved with.
struct OperationCorrelation {
  core::ClientOperationContextV1 context;
  std::string fingerprint;
};

// Without a correlation returns at once and sends nothing; otherwise aborts the operation, so
// that waiting duplicates are released. Never fails: a failure is logged at error level.
rt::Task<void> abort_correlated_operation(std::shared_ptr<SyncAuthority> authority,
                                          std::optional<OperationCorrelation> correlation);

// The answer's kind as its record declaration tags it ("cancel", "permission_answer", ...).
std::string_view interrogative_response_kind(const core::InterrogativeResponse& response);

}  // namespace ow::daemon::sync
