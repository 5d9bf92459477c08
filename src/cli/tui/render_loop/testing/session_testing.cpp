#include "cli/tui/render_loop/testing/session_testing.hpp"

#include <utility>

namespace ow::cli::tui::testing {

httpc::testing::FakeServer::Handler routes(std::map<std::string, httpc::testing::Script> table) {
  return [table = std::move(table)](const httpc::testing::Recorded& r) {
    const auto it = table.find(r.method + " " + r.target.substr(0, r.target.find('?')));
    if (it != table.end()) return it->second;
    return json_answer(404, error_body("not_found", r.target));
  };
}

KeySession::KeySession(httpc::testing::FakeServer::Handler handler)
    : server(std::move(handler)), link(server.url("")) {}

KeySession::~KeySession() = default;

void KeySession::type(std::string_view bytes) {
  ::ow::tui::InputDecoder decoder;
  decoder.feed(bytes, false);
  while (auto event = decoder.next()) {
    TerminalAction action = handle_event(link.state, config, *event, clock.now());
    TerminalContext c{link.state, config, link.tasks(), refresh, clock.now()};
    c.clipboard = clipboard;
    handle_terminal_event(c, std::move(action));
  }
}

std::vector<httpc::testing::Recorded> KeySession::wait_requests(std::size_t n) {
  eventually([&] { return server.requests().size() >= n; });
  return server.requests();
}

}  // namespace ow::cli::tui::testing
