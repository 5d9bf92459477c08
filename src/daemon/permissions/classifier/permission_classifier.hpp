// The one consultation the permission gate makes in the autonomous mode: judge a call under
// review. The production classifier runs the model; the scripted one answers from a list, for
// tests of the gate.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/permissions/classifier/run.hpp"

namespace ow::daemon::permissions::classifier {

class PermissionClassifier {
 public:
  virtual ~PermissionClassifier() = default;
  virtual rt::Task<ClassifierResult> classify(ClassifierSession session) = 0;
};

// Runs the classifier with the context the daemon's state supplies for each call, so a
// configuration reload reaches the next call.
class ProductionPermissionClassifier final : public PermissionClassifier {
 public:
  using ContextSource = std::function<ClassifierRunContext()>;
  explicit ProductionPermissionClassifier(ContextSource context) : context_(std::move(context)) {}
  rt::Task<ClassifierResult> classify(ClassifierSession session) override;

 private:
  ContextSource context_;
};

// Answers with the scripted results in order and records every session it was asked about;
// once the script is used up it answers "classifier model unavailable: script exhausted".
class ScriptedPermissionClassifier final : public PermissionClassifier {
 public:
  explicit ScriptedPermissionClassifier(std::vector<ClassifierResult> script = {});
  void push(ClassifierResult result);
  std::vector<ClassifierSession> sessions() const;
  rt::Task<ClassifierResult> classify(ClassifierSession session) override;

 private:
  mutable std::mutex mutex_;
  std::deque<ClassifierResult> script_;
  std::vector<ClassifierSession> sessions_;
};

}  // namespace ow::daemon::permissions::classifier
