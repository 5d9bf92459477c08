// A python3 stand-in of an outside service (tests/peers/<script>) on a real loopback socket. It
// runs in a private directory where it writes its port and a log of the requests it received,
// and reads a control file a test writes; it is stopped and the directory removed on destruction.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proc/child.hpp"

namespace ow::httpc::testing {

class PythonPeer {
 public:
  // Waits up to 10 s for the port; `port()` is empty when the peer did not start.
  explicit PythonPeer(std::string_view script) {
    char tmpl[] = "/tmp/ow-peer-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    if (auto started = proc::spawn(peer_options(script))) child_.emplace(std::move(*started));
    for (int i = 0; i < 500 && read(root_ / "port").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = read(root_ / "port");
  }
  ~PythonPeer() {
    if (child_) {
      (void)child_->signal(SIGTERM);
      (void)child_->wait_blocking();
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  const std::string& port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path log() const { return root_ / "log"; }
  void control(std::string_view json) const { std::ofstream(root_ / "control", std::ios::binary) << json; }

 private:
  proc::SpawnOptions peer_options(std::string_view script) const {
    proc::SpawnOptions options;
    options.program = "python3";
    options.args = {std::string(OW_SOURCE_DIR) + "/tests/peers/" + std::string(script), (root_ / "port").string(),
                    log().string(), (root_ / "control").string()};
    options.stdin_mode = proc::Stdio::inherit;
    options.stdout_mode = proc::Stdio::inherit;
    options.stderr_mode = proc::Stdio::inherit;
    options.own_process_group = false;
    return options;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path root_;
  std::optional<proc::Child> child_;
  std::string port_;
};

}  // namespace ow::httpc::testing
