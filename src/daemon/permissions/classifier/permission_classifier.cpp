#include "daemon/permissions/classifier/permission_classifier.hpp"

namespace ow::daemon::permissions::classifier {

rt::Task<ClassifierResult> ProductionPermissionClassifier::classify(ClassifierSession session) {
  ClassifierRunContext context = context_();
  ClassifierResult result = co_await run_classifier(std::move(session), std::move(context));
  co_return result;
}

ScriptedPermissionClassifier::ScriptedPermissionClassifier(std::vector<ClassifierResult> script)
    : script_(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end())) {}

void ScriptedPermissionClassifier::push(ClassifierResult result) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(result));
}

std::vector<ClassifierSession> ScriptedPermissionClassifier::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

rt::Task<ClassifierResult> ScriptedPermissionClassifier::classify(ClassifierSession session) {
  ClassifierResult result = ClassifierResult(
      std::unexpect, ClassifierError::make(ClassifierError::Kind::ModelUnavailable, "script exhausted"));
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
    if (!script_.empty()) {
      result = std::move(script_.front());
      script_.pop_front();
    }
  }
  co_return result;
}

}  // namespace ow::daemon::permissions::classifier
