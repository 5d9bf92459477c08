// A session of the render loop's key path for tests: bytes decoded by the real input decoder,
// decided by `handle_event`, applied by `handle_terminal_event`, and sent by the real transport
// to a FakeServer on 127.0.0.1 routed by "METHOD /path". The bodies are in session_testing.cpp,
// built once for every test that includes this header.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "rt/clock.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui::testing {

httpc::testing::FakeServer::Handler routes(std::map<std::string, httpc::testing::Script> table);

struct KeySession {
  explicit KeySession(httpc::testing::FakeServer::Handler handler);
  KeySession(const KeySession&) = delete;
  KeySession& operator=(const KeySession&) = delete;
  ~KeySession();

  httpc::testing::FakeServer server;
  Link link;
  config::TuiConfig config;
  rt::ManualClock clock;
  StateRefreshRuntime refresh;
  Clipboard* clipboard = nullptr;  // none: the production one

  // Every event the bytes decode to, decided and applied as the render loop does.
  void type(std::string_view bytes);
  std::vector<httpc::testing::Recorded> wait_requests(std::size_t n);
};

}  // namespace ow::cli::tui::testing
