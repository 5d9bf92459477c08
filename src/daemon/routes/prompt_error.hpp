// The prompt route's error: every way POST /prompt refuses, each with one HTTP answer. Reference
// resolution and pasted images bring their own variants (services::PromptError), which keep
// their code and text here.
#pragma once

#include <string>
#include <variant>

#include "core/sync/client_operation.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/services/prompt_route.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

struct PromptError {
  struct DurableStateInconsistent {};
  struct InvalidActiveFacet {
    std::string facet;
  };
  // Answered with the denial itself.
  struct PreUserPromptDenied {
    core::PreUserPromptDenied body;
  };
  // References, file references and pasted images.
  struct Resolution {
    services::PromptError error;
  };
  struct EmptyPromptContent {};
  struct UnsupportedBusyCommand {};
  struct TurnInputQueueFull {};
  // The status of its code, with the protocol error body.
  struct ClientProtocol {
    core::ClientProtocolError error;
  };
  // A replayed result of a failed operation: 422 for a hook denial, else 500.
  struct StoredFailure {
    core::ClientOperationResultV1 result;
  };
  struct Internal {
    std::string message;
  };
  std::variant<DurableStateInconsistent, InvalidActiveFacet, PreUserPromptDenied, Resolution, EmptyPromptContent,
               UnsupportedBusyCommand, TurnInputQueueFull, ClientProtocol, StoredFailure, Internal>
      v;
};

httpd::Response prompt_error_response(const PromptError& error);

}  // namespace ow::daemon::routes
