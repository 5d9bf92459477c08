// Serves one trivial route on 127.0.0.1 for bench/auth_layer_wrk.sh, behind the bearer layer
// ("layer") or bare ("bare"). Prints the port, then serves until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "daemon/startup/auth.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;

rt::Task<httpd::Response> health() { co_return httpd::Response::text(200, "ok"); }
rt::Task<void> wait_notified(rt::Notify* notify) { co_await notify->wait(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool layered = std::string_view(argv[1]) == "layer";
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "bench-server"});
  auto listener = httpd::Listener::bind_loopback_ephemeral().value();
  std::printf("%u\n", listener.port());
  std::fflush(stdout);
  httpd::Router router;
  router.route("GET", "/health", [](httpd::Request&) { return health(); });
  httpd::Layer layer;
  if (layered) layer = daemon::auth::bearer_layer(std::make_shared<const std::vector<std::uint8_t>>(32, 0x42));
  httpd::Server server(std::move(listener), std::move(router), std::move(layer));
  rt::Notify stop;
  auto serving = runtime.spawn(server.serve(wait_notified(&stop)), "serve");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  stop.notify_one();
  serving.state()->wait_blocking();
  return 0;
}
