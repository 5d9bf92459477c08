// For tests only: the OAuth-protected MCP server of tests/peers/oauth_mcp_server.py on loopback.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "mcp/oauth/test_support.hpp"
#include "proc/child.hpp"

namespace ow::mcp::oauth::testing {

namespace fs = std::filesystem;

// The fixture server, started with its command-line switches and stopped on destruction.
class OAuthPeer {
 public:
  explicit OAuthPeer(std::vector<std::string> switches) {
    proc::SpawnOptions options;
    options.program = "python3";
    options.args = {std::string(OW_SOURCE_DIR) + "/tests/peers/oauth_mcp_server.py",
                    "--port-file", (dir_.path() / "port").string(), "--log", log().string(),
                    "--token", "tok-alice=alice", "--refresh-token", "rt-alice=alice"};
    options.args.insert(options.args.end(), switches.begin(), switches.end());
    options.stdin_mode = proc::Stdio::inherit;
    options.stdout_mode = proc::Stdio::inherit;
    options.stderr_mode = proc::Stdio::inherit;
    options.own_process_group = false;
    if (auto started = proc::spawn(options)) child_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(dir_.path() / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = slurp(dir_.path() / "port");
  }
  ~OAuthPeer() {
    if (child_) {
      (void)child_->signal(SIGTERM);
      (void)child_->wait_blocking();
    }
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }
  fs::path log() const { return dir_.path() / "requests.jsonl"; }
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream in(slurp(log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  bool started() const { return !port_.empty(); }

 private:
  base::TempDir dir_;
  std::optional<proc::Child> child_;
  std::string port_;
};

}  // namespace ow::mcp::oauth::testing
