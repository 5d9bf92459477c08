// A fixture for request preparation over a real application state on disk: a configured
// Messages provider pointing at a fake server on 127.0.0.1, an "execute" facet with a few
// fake tools, and the loop frame the phases read. Test code only; the bodies are in
// request_testing.cpp beside this header, compiled once for every test that uses them.
#pragma once

#include <gtest/gtest.h>

#include "daemon/agent_loop/request/attempt_preparation.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "httpc/fake_server.hpp"

namespace ow::daemon::agent_loop::request::testing {

using core::ContentBlock;
using core::Message;

Message user(std::string text);
Message assistant(std::vector<ContentBlock> blocks);
ContentBlock text(std::string t);
ContentBlock tool_use(std::string id, std::string name = "grep");
Message results_for(std::vector<std::string> ids);

class RequestTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  RequestTest();
  ~RequestTest() override;

  void SetUp() override;

  void set_facet_tools(std::vector<std::string> tools);
  // Written to the session log and the conversation, as the turn found them.
  void seed_history(std::vector<Message> messages);
  std::shared_ptr<providers::Provider> provider() const;

  PhaseResult assemble();
  PhaseResult shape(AttemptPreparationServices services = AttemptPreparationServices{});
  template <class T>
  std::vector<T> events_of() {
    std::vector<T> out;
    while (auto e = next_event())
      if (const T* wanted = e->template get_if<T>()) out.push_back(*wanted);
    return out;
  }
  std::vector<core::DaemonEvent> drain_events();
  template <class K>
  std::size_t count_on_disk() const {
    std::size_t n = 0;
    for (const auto& m : on_disk()) n += std::holds_alternative<K>(m.value) ? 1 : 0;
    return n;
  }

  std::atomic<int> requests_;
  httpc::testing::FakeServer server_;
  TurnLoopFrame frame_;
  turn_runner::RequestPreparationContext preparation_;
};

}  // namespace ow::daemon::agent_loop::request::testing
