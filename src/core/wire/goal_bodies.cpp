#include "core/wire/goal_bodies.hpp"

namespace ow::core {

TodoDeleteConflictResponse TodoDeleteConflictResponse::dependents_exist(std::vector<TodoDeleteDependent> dependents) {
  return {DependentsExist{"todo_has_dependents", "todo cannot be deleted while other todos depend on it",
                          std::move(dependents)}};
}

TodoDeleteConflictResponse TodoDeleteConflictResponse::turn_in_flight() {
  return {TurnInFlight{"turn_in_flight", "a turn is already in flight", std::nullopt}};
}

}  // namespace ow::core
