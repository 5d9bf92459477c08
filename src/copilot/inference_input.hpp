// What starts one inference of a Copilot session: the prompt text, its attachments in the form
// the CLI takes them ({"data", "displayName", "mimeType", "type": "blob"}), and whether the agent
// rather than the person wrote it.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

namespace ow::copilot {

struct InferenceInput {
  std::string text;
  std::vector<boost::json::object> attachments;
  bool agent_authored = false;

  static InferenceInput prompt(std::string text) { return {std::move(text), {}, false}; }
  // A text the agent wrote to keep the model going: no attachments.
  static InferenceInput agent_continuation(std::string text) { return {std::move(text), {}, true}; }
  InferenceInput with_attachments(std::vector<boost::json::object> list) && {
    attachments = std::move(list);
    return std::move(*this);
  }
  friend bool operator==(const InferenceInput&, const InferenceInput&) = default;
};

}  // namespace ow::copilot
