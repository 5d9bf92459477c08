// For tests only: a private Sigstore instance minted by tests/plugin_fixtures/mint_sigstore.py
// (Debian python3-cryptography, run by /usr/bin/python3) in a temporary directory, with its
// trusted root and the bundles it signs. The test target defines OW_SIGSTORE_MINT.
#pragma once

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/test_temp_dir.hpp"

namespace ow::extensions::sigstore::testing {

inline constexpr const char* kMintPython = "/usr/bin/python3";

struct ShellRun {
  int status = -1;
  std::string out;
};

inline ShellRun run_command(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  run.status = ::pclose(pipe);
  return run;
}

inline std::string quoted_arg(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Whether the minting script can run here.
inline bool mint_available() {
  return run_command(std::string(kMintPython) + " -c 'import cryptography'").status == 0;
}

class MintedAuthority {
 public:
  // The authority's keys, certificates and trusted root, created now.
  MintedAuthority() : now_(static_cast<std::int64_t>(std::time(nullptr))) {
    last_ = mint("authority " + quoted_arg(dir()) + " --now " + std::to_string(now_));
  }
  bool ready() const { return last_.status == 0; }
  const std::string& last_output() const { return last_.out; }
  std::int64_t now() const { return now_; }
  std::string dir() const { return (tmp_.path() / "authority").string(); }
  std::string root_path() const { return dir() + "/trusted_root.json"; }
  std::string scratch(const std::string& name) const { return (tmp_.path() / name).string(); }

  // Signs the file `artifact` into `out` (options of the "bundle" command: --version, --case,
  // --identity, --issuer); the bundle's text, or nothing.
  std::optional<std::string> bundle(const std::string& artifact, const std::string& out, const std::string& options = {}) {
    last_ = mint("bundle " + quoted_arg(dir()) + " " + quoted_arg(artifact) + " " + quoted_arg(out) + " --now " +
                 std::to_string(now_) + " " + options);
    if (last_.status != 0) return std::nullopt;
    return file_text(out);
  }
  // Every case of the verifier's table into `out_dir`; true on success.
  bool cases(const std::string& artifact, const std::string& out_dir) {
    last_ = mint("cases " + quoted_arg(dir()) + " " + quoted_arg(artifact) + " " + quoted_arg(out_dir) + " --now " +
                 std::to_string(now_));
    return last_.status == 0;
  }

 private:
  static ShellRun mint(const std::string& args) {
    return run_command(std::string(kMintPython) + " " + quoted_arg(OW_SIGSTORE_MINT) + " " + args);
  }

  base::TempDir tmp_;
  std::int64_t now_;
  ShellRun last_;
};

}  // namespace ow::extensions::sigstore::testing
