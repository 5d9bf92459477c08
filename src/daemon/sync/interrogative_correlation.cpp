#include "daemon/sync/interrogative_correlation.hpp"

#include "base/log/log.hpp"
#include "base/record/meta.hpp"

namespace ow::daemon::sync {
namespace {

constexpr std::string_view kInterrogativeCorrelationTarget = "ostrawind_daemon::sync::publication";

}  // namespace

rt::Task<void> abort_correlated_operation(std::shared_ptr<SyncAuthority> authority,
                                          std::optional<OperationCorrelation> correlation) {
  if (!correlation) co_return;
  core::ClientOperationContextV1 context = std::move(correlation->context);
  std::string fingerprint = std::move(correlation->fingerprint);
  auto aborted = co_await authority->abort_operation(std::move(context), std::move(fingerprint));
  if (!aborted) OW_LOG_ERROR(kInterrogativeCorrelationTarget, kCorrelatedAbortFailed, {"error", aborted.error().display()});
}

std::string_view interrogative_response_kind(const core::InterrogativeResponse& response) {
  const auto& meta =
      static_cast<const rl::UnionOps&>(ow_rl_ops(rl::tag_t<core::InterrogativeResponse>{})).meta();
  return meta.variants[response.v.index()].tag;
}

}  // namespace ow::daemon::sync
