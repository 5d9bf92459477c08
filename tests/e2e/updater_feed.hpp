// The signed update feed on a TLS FakeServer on 127.0.0.1, for the update tests that run the
// test build ostrawind-e2e (its feed URL and key read from OW_E2E_UPDATE_FEED_URL and
// OW_E2E_UPDATE_PUBLIC_KEY) in a fresh HOME, trusting the server's CA through SSL_CERT_FILE.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "updater/feed_fixture.hpp"

namespace ow::e2e {

namespace hts = ow::httpc::testing;
using updater::testing::FeedFiles;
using updater::testing::MinisignKey;

inline const std::string kZeroSha(64, '0');

class UpdateFeedServer {
 public:
  explicit UpdateFeedServer(const fs::path& dir) : tls_(hts::TlsMaterial::generate()), key_(dir / "key") {
    spit(dir / "ca.pem", tls_.ca_pem);
    ca_file_ = dir / "ca.pem";
    server_ = std::make_unique<hts::FakeServer>([this](const hts::Recorded& r) { return answer(r); }, &tls_);
  }
  std::string base() const { return server_->url(""); }
  const MinisignKey& key() const { return key_; }
  const fs::path& ca_file() const { return ca_file_; }
  FeedFiles& feed() { return feed_; }
  // Request targets in arrival order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.target);
    return out;
  }
  // Forgets every file and override (the request log stays).
  void reset() {
    std::lock_guard lock(mutex_);
    feed_.files.clear();
    overrides_.clear();
  }
  // Answers `target` with these raw bytes instead of the feed's file.
  void override_target(const std::string& target, std::string raw) {
    std::lock_guard lock(mutex_);
    overrides_[target] = std::move(raw);
  }

  // A feed whose index (signed by the one key) offers `latest` and `stable`, each with its
  // manifest, at sequence number `seq`.
  void publish(std::uint64_t seq, const std::string& latest, const std::string& stable) {
    feed_.put_signed("/channels.json", updater::testing::index_json(seq, {key_.id()}, latest, stable), key_, {&key_});
    for (const auto& v : {latest, stable}) publish_manifest(v, updater::testing::targets_json(base(), v, kZeroSha, 100));
  }
  void publish_manifest(const std::string& version, const std::string& targets) {
    feed_.put_signed("/" + version + "/manifest.json", updater::testing::manifest_json(version, targets), key_, {&key_});
  }

 private:
  // Runs on the server's thread; the test changes the feed only between runs of the program.
  hts::Script answer(const hts::Recorded& r) {
    std::lock_guard lock(mutex_);
    if (auto it = overrides_.find(r.target); it != overrides_.end()) return hts::Script{{{it->second}}};
    const auto it = feed_.files.find(r.target);
    if (it == feed_.files.end())
      return hts::Script{{{hts::head(404, "Not Found", {"Content-Length: 0"})}}};
    return hts::Script{{{hts::head(200, "OK", {"Content-Length: " + std::to_string(it->second.size())}) + it->second}}};
  }

  hts::TlsMaterial tls_;
  MinisignKey key_;
  fs::path ca_file_;
  FeedFiles feed_;
  std::mutex mutex_;
  std::map<std::string, std::string> overrides_;
  std::unique_ptr<hts::FakeServer> server_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A fresh HOME with a project directory; runs a binary there with only the variables it needs.
class UpdateHome {
 public:
  // The user layer holds a working configuration (the scripted provider), as a user's would.
  UpdateHome() {
    fs::create_directories(project());
    spit(user_config(), kSpawnConfig);
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const { return dir_.path() / "home" / "project"; }
  fs::path data_root() const { return home() / ".local" / "share" / "ostrawind"; }
  fs::path user_config() const { return home() / ".config" / "ostrawind" / "config.yaml"; }
  const fs::path& path() const { return dir_.path(); }

  RunResult run(const fs::path& binary, const std::string& args, const UpdateFeedServer& server,
                const std::string& extra_env = {}) const {
    spit(dir_.path() / "public.key", server.key().public_text());
    const fs::path err = dir_.path() / "stderr.txt";
    const std::string cmd = "cd " + quoted(project()) + " && env -i PATH=\"$PATH\" HOME=" + quoted(home()) +
                            " SSL_CERT_FILE=" + quoted(server.ca_file()) + " OW_E2E_UPDATE_FEED_URL=" +
                            ow::e2e::quoted(fs::path(server.base())) + " OW_E2E_UPDATE_PUBLIC_KEY=\"$(cat " +
                            quoted(dir_.path() / "public.key") + ")\" " + extra_env + " " + quoted(binary) + " " +
                            args + " 2>" + quoted(err);
    const CommandResult r = run_shell(cmd);
    return RunResult{r.status, r.out, slurp(err)};
  }

 private:
  base::TempDir dir_;
};

}  // namespace ow::e2e

namespace ow::e2e {

// An "installed" copy of the test build (its symbols dropped, to keep the copies small) in a
// 0755 directory, and a release of it whose version bytes read `release_version`.
class InstalledCopy {
 public:
  explicit InstalledCopy(const fs::path& dir) : bin_(dir / "bin") {
    fs::create_directories(bin_);
    fs::permissions(bin_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ok_ = run_shell("objcopy --strip-all " + quoted(fs::path(OW_BINARY)) + " " + quoted(path()) + " && chmod 0755 " +
                    quoted(path()) + " && echo ok")
              .out == "ok\n";
    original_ = slurp(path());
  }
  bool ok() const { return ok_; }
  fs::path path() const { return bin_ / "ostrawind"; }
  const fs::path& bin() const { return bin_; }
  const std::string& original() const { return original_; }
  // The installed bytes with every "0.10.2" made `version` (same length), zipped by python3's
  // zipfile as the single entry "ostrawind".
  std::string release_zip(const fs::path& work, const std::string& version, bool patch = true) const {
    const fs::path script = work / "release.py";
    spit(script,
         "import sys, zipfile\n"
         "data = open(sys.argv[1], 'rb').read()\n"
         "if sys.argv[4] == '1': data = data.replace(b'0.10.2', sys.argv[3].encode())\n"
         "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
         "    i = zipfile.ZipInfo('ostrawind', (2026, 12, 30, 12, 0, 0)); i.external_attr = 0o100755 << 16\n"
         "    i.create_system = 3; i.compress_type = zipfile.ZIP_DEFLATED\n"
         "    z.writestr(i, data)\n");
    const fs::path out = work / ("release-" + version + ".zip");
    run_shell("python3 " + quoted(script) + " " + quoted(path()) + " " + quoted(out) + " " + version + " " +
              (patch ? "1" : "0"));
    return slurp(out);
  }
  // Update files beside the executable and in the update directory.
  std::vector<std::string> leftovers(const fs::path& update_dir) const {
    std::vector<std::string> out;
    for (const auto& dir : {bin_, update_dir}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != "ostrawind" && name != "update.lock" && name != "update.seq" && name != "update.seq.lock")
          out.push_back(name);
      }
    }
    return out;
  }

 private:
  fs::path bin_;
  bool ok_ = false;
  std::string original_;
};

}  // namespace ow::e2e
