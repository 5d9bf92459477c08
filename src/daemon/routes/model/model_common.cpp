#include "daemon/routes/model/model_common.hpp"

#include <utility>

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/history_tx.hpp"

namespace ow::daemon::routes {

httpd::Response option_error(int status, std::string code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::move(code), std::move(message), std::nullopt}));
}

httpd::Response durable_state_inconsistent_answer() {
  return option_error(503, std::string(history::DurableStateError::kCode),
                      std::string(history::DurableStateError::kMessage));
}

}  // namespace ow::daemon::routes
