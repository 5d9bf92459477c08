// The only road from plugin host functions to project files, shell, network, model queries,
// notifications, cards and the session-state read model; and the host operations that refuse
// everything, which serve while the daemon binds the plugin lifecycle.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "rt/task.hpp"

namespace ow::extensions {

struct HostOpError {
  enum class Kind { unavailable };
  Kind kind = Kind::unavailable;
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using HostOpResult = std::expected<T, HostOpError>;

class HostOps {
 public:
  virtual ~HostOps() = default;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_shell(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_file_read(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_file_write(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> dispatch_model_query(boost::json::value request) = 0;
  virtual rt::Task<HostOpResult<boost::json::value>> execute_network_request(boost::json::value request) = 0;
  virtual HostOpResult<void> enqueue_notification(boost::json::value notification) = 0;
  virtual HostOpResult<void> emit_card(boost::json::value card) = 0;
  virtual HostOpResult<boost::json::value> build_session_state_snapshot() = 0;
};

inline constexpr std::string_view kPlaceholderHostOps = "placeholder lifecycle host ops";

// Host operations of the placeholder lifecycle: every operation fails as unavailable.
class NoopLifecycleHostOps final : public HostOps {
 public:
  rt::Task<HostOpResult<boost::json::value>> execute_shell(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> execute_file_read(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> execute_file_write(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> dispatch_model_query(boost::json::value) override { co_return unavailable(); }
  rt::Task<HostOpResult<boost::json::value>> execute_network_request(boost::json::value) override {
    co_return unavailable();
  }
  HostOpResult<void> enqueue_notification(boost::json::value) override { return unavailable(); }
  HostOpResult<void> emit_card(boost::json::value) override { return unavailable(); }
  HostOpResult<boost::json::value> build_session_state_snapshot() override { return unavailable(); }

 private:
  static std::unexpected<HostOpError> unavailable() {
    return std::unexpected(HostOpError{HostOpError::Kind::unavailable, std::string(kPlaceholderHostOps)});
  }
};

}  // namespace ow::extensions
