// Test peer: a real HTTP/1.1 server on 127.0.0.1 (plain or TLS) that records each request and
// answers with scripted raw bytes, written in separate steps so the client sees them split.
// Built into ow_httpc_testing, which any module's tests and the benchmarks may link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ow::httpc::testing {

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

struct Step {
  std::string bytes;
  std::chrono::milliseconds delay_before{0};
};

struct Script {
  std::vector<Step> steps;
  // Close after the steps; otherwise serve the next request on the connection.
  bool close = true;
  // Keep the connection open after the steps until the client goes away.
  bool hold_open = false;
  // Reset the connection after the steps (SO_LINGER 0): the client reads ECONNRESET.
  bool abort = false;
};

// A CA and a server certificate for 127.0.0.1 generated at run time.
struct TlsMaterial {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  static TlsMaterial generate();
};

class FakeServer {
 public:
  using Handler = std::function<Script(const Recorded&)>;
  explicit FakeServer(Handler handler, const TlsMaterial* tls = nullptr);
  ~FakeServer();

  std::uint16_t port() const;
  std::string url(std::string_view path) const;
  std::vector<Recorded> requests() const;
  int connections() const;
  // Connections on which the client hung up while the server held them open.
  int client_hangups() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 200 OK" head with the given headers, then a blank line.
std::string head(int status, std::string_view reason, std::vector<std::string> headers);
// One chunk of chunked transfer coding.
std::string chunk(std::string_view data);
// A 127.0.0.1 port nothing listens on (just released by the kernel).
int free_port();

}  // namespace ow::httpc::testing
