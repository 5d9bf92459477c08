// A session of the render loop's key path for tests: bytes decoded by the real input decoder,
// decided by `handle_event`, applied by `handle_terminal_event`, and sent by the real transport
// to a FakeServer on 127.0.0.1 routed by "METHOD /path".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/tui/link/link_testing.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "rt/clock.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui::testing {

inline httpc::testing::FakeServer::Handler routes(std::map<std::string, httpc::testing::Script> table) {
  return [table = std::move(table)](const httpc::testing::Recorded& r) {
    const auto it = table.find(r.method + " " + r.target.substr(0, r.target.find('?')));
    if (it != table.end()) return it->second;
    return json_answer(404, error_body("not_found", r.target));
  };
}

struct KeySession {
  httpc::testing::FakeServer server;
  Link link;
  config::TuiConfig config;
  rt::ManualClock clock;
  StateRefreshRuntime refresh;
  Clipboard* clipboard = nullptr;  // none: the production one

  explicit KeySession(httpc::testing::FakeServer::Handler handler) : server(std::move(handler)), link(server.url("")) {}

  // Every event the bytes decode to, decided and applied as the render loop does.
  void type(std::string_view bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    while (auto event = decoder.next()) {
      TerminalAction action = handle_event(link.state, config, *event, clock.now());
      TerminalContext c{link.state, config, link.tasks(), refresh, clock.now()};
      c.clipboard = clipboard;
      handle_terminal_event(c, std::move(action));
    }
  }
  std::vector<httpc::testing::Recorded> wait_requests(std::size_t n) {
    eventually([&] { return server.requests().size() >= n; });
    return server.requests();
  }
};

}  // namespace ow::cli::tui::testing
