#include "core/error/failure_reason_text.hpp"

#include "core/options/text_quote.hpp"

namespace ow::core {

std::string failure_reason_text(const FailureReason& reason) {
  using R = FailureReason;
  struct Text {
    std::string operator()(const R::NoModelFits&) const { return "NoModelFits"; }
    std::string operator()(const R::EmptySummary&) const { return "EmptySummary"; }
    std::string operator()(const R::ProviderError& e) const { return "ProviderError { detail: " + debug_quote(e.detail) + " }"; }
    std::string operator()(const R::InternalError& e) const { return "InternalError { detail: " + debug_quote(e.detail) + " }"; }
    std::string operator()(const R::RateLimited& e) const {
      const std::string after = e.retry_after_seconds ? "Some(" + std::to_string(*e.retry_after_seconds) + ")" : "None";
      return "RateLimited { retry_after_seconds: " + after + " }";
    }
  };
  return std::visit(Text{}, reason.v);
}

}  // namespace ow::core
