// Test code only: whole turns through the iteration loop whose provider phases are the real
// provider attempt, against the three provider dialects behind the real HTTP client and a
// fake server on 127.0.0.1. The phases around the attempt are small doubles: the request is a
// one-line user turn, finalization keeps the blocks as they are, a response without tools ends
// the turn (attempt_phases.hpp). The bodies are in dialect_testing.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/agent_loop/stream_attempt/testing/attempt_phases.hpp"
#include "daemon/agent_loop/stream_attempt/testing/attempt_testing.hpp"
#include "httpc/fake_server.hpp"

namespace ow::daemon::agent_loop::testing {

enum class Dialect { messages, chat_completions, responses };

const char* dialect_name(Dialect d);
config::ApiType api_type_of(Dialect d);

// The recorded text answer of each dialect and the text it streams.
std::string text_capture(Dialect d);
std::string text_of_capture(Dialect d);

// The opening events of a text answer and `n` text deltas "w0 ", "w1 ", ...; never its end.
std::string text_deltas(Dialect d, int n);
std::string words(int n);

// The head of a streamed 200 answer, then `body`; the connection is then held open.
httpc::testing::Script held(std::string body);
// Nothing at all: the request is read and never answered.
httpc::testing::Script silent();
// The body streamed, then the connection closed with the body's terminator missing.
httpc::testing::Script dropped_after(std::string body);

class DialectTest : public AttemptTest {
 protected:
  DialectTest();
  ~DialectTest() override;
  void SetUp() override;

  providers::TurnRequest make_request(const turn_runner::TurnRunner& runner) const;

  // Points the runner at a fresh provider of the dialect, configured under the name "p".
  void use(Dialect dialect, std::shared_ptr<turn_runner::TurnRunner> runner = nullptr,
           std::optional<config::ApiType> configured_as = std::nullopt);

  rt::JoinHandle<TurnResult> spawn_turn(std::shared_ptr<turn_runner::TurnRunner> runner = nullptr);
  TurnResult turn();
  // Waits, within a generous bound, until the server saw the client hang up.
  bool server_saw_hangup(int at_least = 1) const;
  std::string text_on_disk() const;

  std::shared_ptr<AttemptPhases> phases_;
  turn_runner::RequestCapacityEstimate capacity_;
  std::optional<std::string> instructions_;
  std::vector<httpc::testing::Script> answers_;
  std::atomic<std::size_t> next_answer_{0};
  httpc::testing::FakeServer server_;
};

}  // namespace ow::daemon::agent_loop::testing
