// The two error families of daemon API calls: HttpError for the operations that classify the
// daemon's error answers, ClientError for the few that only report the status. Every case's
// display() is the text the front end shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/wire/goal_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "httpc/transport_error.hpp"

namespace ow::client {

struct HttpError {
  // A failed send, a failed body read, or a success body that did not decode; the message
  // names the URL.
  struct Transport {
    httpc::TransportError error;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct TurnInFlight {
    friend bool operator==(const TurnInFlight&, const TurnInFlight&) = default;
  };
  struct TuiAttached {
    friend bool operator==(const TuiAttached&, const TuiAttached&) = default;
  };
  struct ReloadBlockedQueuedInput {
    std::string code;
    std::string message;
    friend bool operator==(const ReloadBlockedQueuedInput&, const ReloadBlockedQueuedInput&) = default;
  };
  struct ReloadAlreadyQueued {
    std::string code;
    std::string message;
    friend bool operator==(const ReloadAlreadyQueued&, const ReloadAlreadyQueued&) = default;
  };
  struct NoTurnInFlight {
    friend bool operator==(const NoTurnInFlight&, const NoTurnInFlight&) = default;
  };
  struct OperationExpired {
    friend bool operator==(const OperationExpired&, const OperationExpired&) = default;
  };
  struct NoBackgroundableTool {
    std::uint16_t status = 0;
    std::string body;
    friend bool operator==(const NoBackgroundableTool&, const NoBackgroundableTool&) = default;
  };
  struct NoChange {
    friend bool operator==(const NoChange&, const NoChange&) = default;
  };
  struct CompactionAlreadyActive {
    friend bool operator==(const CompactionAlreadyActive&, const CompactionAlreadyActive&) = default;
  };
  struct CompactionSuppressed {
    std::optional<std::uint64_t> retry_after_seconds;
    friend bool operator==(const CompactionSuppressed&, const CompactionSuppressed&) = default;
  };
  struct Conflict {
    std::string code;
    std::string message;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  struct TodoDeleteDependents {
    std::string code;
    std::string message;
    std::vector<core::TodoDeleteDependent> dependents;
    friend bool operator==(const TodoDeleteDependents&, const TodoDeleteDependents&) = default;
  };
  struct GoalNoActiveGoal {
    std::string code;
    std::string message;
    friend bool operator==(const GoalNoActiveGoal&, const GoalNoActiveGoal&) = default;
  };
  struct GoalInvalidTransition {
    std::string code;
    std::string message;
    friend bool operator==(const GoalInvalidTransition&, const GoalInvalidTransition&) = default;
  };
  struct BadRequest {
    std::string code;
    std::string message;
    friend bool operator==(const BadRequest&, const BadRequest&) = default;
  };
  struct Unprocessable {
    std::string code;
    std::string message;
    friend bool operator==(const Unprocessable&, const Unprocessable&) = default;
  };
  struct Forbidden {
    std::string code;
    std::string message;
    friend bool operator==(const Forbidden&, const Forbidden&) = default;
  };
  struct ServiceUnavailable {
    std::string code;
    std::string message;
    friend bool operator==(const ServiceUnavailable&, const ServiceUnavailable&) = default;
  };
  struct InternalError {
    std::string code;
    std::string message;
    friend bool operator==(const InternalError&, const InternalError&) = default;
  };
  struct Unexpected {
    std::uint16_t status = 0;
    std::string body;
    friend bool operator==(const Unexpected&, const Unexpected&) = default;
  };
  struct NotFound {
    std::string code;
    std::string message;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct EditFormatLocked {
    std::string session_format;
    std::string target_format;
    friend bool operator==(const EditFormatLocked&, const EditFormatLocked&) = default;
  };

  std::variant<Transport, TurnInFlight, TuiAttached, ReloadBlockedQueuedInput, ReloadAlreadyQueued, NoTurnInFlight,
               OperationExpired, NoBackgroundableTool, NoChange, CompactionAlreadyActive, CompactionSuppressed,
               Conflict, TodoDeleteDependents, GoalNoActiveGoal, GoalInvalidTransition, BadRequest, Unprocessable,
               Forbidden, ServiceUnavailable, InternalError, Unexpected, NotFound, EditFormatLocked>
      v;

  std::string display() const;
  // Only Transport has an underlying cause.
  const httpc::TransportError* source() const;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct ClientError {
  // A failed send, a failed body read, or a success body that did not decode.
  struct Request {
    httpc::TransportError error;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Status {
    std::string body;
    std::uint16_t status = 0;
    friend bool operator==(const Status&, const Status&) = default;
  };
  std::variant<Request, Status> v;

  std::string display() const;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The case of a 409 answer of the goal pause, resume and clear operations.
HttpError goal_conflict_from_error_body(const core::ErrorBody& body);

}  // namespace ow::client
