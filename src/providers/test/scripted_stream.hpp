// The streams of the scripted test provider: a list of steps (items, pauses on the runtime's
// clock, a wait for a release file, and hanging) played in order. Internal to the provider.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "config/test_provider.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"

namespace ow::providers::scripted {

struct Step {
  enum class Kind : std::uint8_t { item, delay, release_gate, hang };
  Kind kind = Kind::item;
  TurnStreamItem item;
  rt::Duration delay{};
  std::string path;   // release_gate: the file whose existence releases the rest
};

class ScriptedStream final : public TurnStream {
 public:
  explicit ScriptedStream(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  Task<std::optional<TurnStreamItem>> next() override;

 private:
  std::deque<Step> steps_;
};

// Never completes; only abort (or dropping the stream) ends the wait.
Task<void> pend_forever();

ProviderError failure(std::string code, std::string message);

// The items of a response that renders to a finite list (not hang, stalls, queues or gates).
std::vector<Step> render(const config::TestResponse& response, const TurnRequest& request);
// An entry of a flex queue: stream_start and mid_stream errors arrive as the first item, and
// `error` always starts a text block.
std::vector<Step> render_queued(const config::NonQueueTestResponse& response, const TurnRequest& request);

}  // namespace ow::providers::scripted
