// For tests only: helpers the OAuth test files share.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/mcp_server.hpp"
#include "rt/runtime.hpp"

namespace ow::mcp::oauth::testing {

template <class T>
T run(rt::Task<T> task) {
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline config::McpServerConfig oauth_server(std::string url, std::optional<std::string> key = std::nullopt) {
  config::McpServerConfig c;
  config::McpHttpTransport http;
  http.url = std::move(url);
  http.auth.v = config::McpRemoteAuthConfig::OAuth{};
  c.transport.v = std::move(http);
  c.auth_key_name = std::move(key);
  return c;
}

}  // namespace ow::mcp::oauth::testing
