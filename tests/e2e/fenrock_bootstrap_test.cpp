// A daemon launched for Fenrock, detached as daemonize_and_exec starts one: it takes the services
// bootstrap file named by its option (or the environment), logs what came of it, serves either
// way, and leaves no file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/test_peers.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

std::string document(const core::SessionId& id, std::string_view token, std::string_view kind) {
  return std::string(R"({"version":1,"kind":")") + std::string(kind) +
         R"(","fenrock_base_url":"https://fenrock.local:7443","service_bearer_token":")" + std::string(token) +
         R"(","principal":{"kind":"daemon_session","session_id":")" + id.as_str() +
         R"(","daemon_generation_id":"0011223344556677","project_id":"p1","project_path":"/srv/p",)"
         R"("configuration_name":"default","launch_mode":"project_direct"}})";
}

class fenrock_bootstrap_e2e : public ::testing::Test, public SpawnTree {
 protected:
  fs::path secrets() const { return dir_ / "secrets"; }
  fs::path bootstrap() const { return secrets() / "bootstrap.json"; }

  void SetUp() override {
    fs::create_directories(secrets());
    ::chmod(secrets().c_str(), 0700);
  }
  void TearDown() override { ::unsetenv("FENROCK_SERVICES_BOOTSTRAP_FILE"); }

  struct Served {
    pid_t pid = -1;
    std::string log;
    bool fenrock_managed = false;
  };
  // Launches a daemon for a fresh session (the file passed by option unless `by_environment`),
  // checks that it serves, stops it and returns its log.
  Served launch(bool by_environment, const std::function<void(const core::SessionId&)>& prepare) {
    return launch_with(bootstrap(), by_environment, prepare);
  }
  Served launch_with(const fs::path& file, bool by_environment,
                     const std::function<void(const core::SessionId&)>& prepare) {
    daemon::credential::DaemonCredential credential;
    const auto id = prepare_session(credential);
    prepare(id);
    daemon::daemonize::DaemonizeRequest request;
    request.sessions_dir = sessions();
    request.log_dir = logs();
    request.project_dir = project();
    request.session_id = id;
    request.exe_path = OW_BINARY;
    request.credential_file = session_dir(id) / "credential.json";
    request.harness_type = "tui";
    request.global_config_dir = global();
    if (by_environment) ::setenv("FENROCK_SERVICES_BOOTSTRAP_FILE", file.c_str(), 1);
    else request.fenrock_services_bootstrap_file = file;
    request.listener = base::UniqueFd(httpd::Listener::bind_loopback_ephemeral().value().release());
    auto spawned = daemon::daemonize::daemonize_and_exec(std::move(request));
    ::unsetenv("FENROCK_SERVICES_BOOTSTRAP_FILE");
    Served out;
    if (!spawned) {
      ADD_FAILURE() << spawned.error().display();
      return out;
    }
    out.pid = static_cast<pid_t>(spawned->pid);
    const std::string health = curl_health(spawned->port, credential.token);
    EXPECT_TRUE(health.ends_with("\n200")) << health;
    auto record = daemon::registry::read_for_session(sessions(), id);
    EXPECT_TRUE(record) << record.error().display();
    if (record) out.fenrock_managed = record->fenrock_managed;
    EXPECT_NE(session_history::testing::slurp(session_dir(id) / "record.json").find(R"("fenrock_managed": true)"),
              std::string::npos);
    ::kill(out.pid, SIGTERM);
    const int status = reap(out.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    out.log = daemon_log(out.pid);
    return out;
  }

  void write_bootstrap(const core::SessionId& id, std::string_view token, mode_t mode,
                       std::string_view kind = "fenrock_services_bootstrap") const {
    session_history::testing::spit(bootstrap(), document(id, token, kind));
    ::chmod(bootstrap().c_str(), mode);
  }
};

bool has_line(const std::string& log, std::string_view message, std::string_view field) {
  std::size_t at = 0;
  for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(log.data() + at, end - at);
    if (line.find("\"message\":\"" + std::string(message) + "\"") != std::string_view::npos &&
        line.find(field) != std::string_view::npos)
      return true;
  }
  return false;
}

TEST_F(fenrock_bootstrap_e2e, AValidDocumentIsLoadedAndItsFileRemoved) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const fs::path elsewhere = secrets() / "from-the-environment.json";
  for (const char* how : {"option", "environment", "both: the option wins"}) {
    const bool by_environment = std::string_view(how) == "environment";
    const bool both = std::string_view(how).starts_with("both");
    const std::string token = "fks_" + std::string(kSecret);
    if (both) ::setenv("FENROCK_SERVICES_BOOTSTRAP_FILE", elsewhere.c_str(), 1);
    const Served served = launch(by_environment, [&](const core::SessionId& id) {
      write_bootstrap(id, token, 0600);
      if (both) {
        session_history::testing::spit(elsewhere, "not even JSON");
        ::chmod(elsewhere.c_str(), 0600);
      }
    });
    EXPECT_TRUE(has_line(served.log, "fenrock services bootstrap loaded", R"("principal_kind":"daemon_session")"))
        << how << "\n" << served.log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(bootstrap()))) << how;
    EXPECT_TRUE(served.fenrock_managed) << how;
    EXPECT_EQ(served.log.find(kSecret), std::string::npos) << how;
    if (both) {
      EXPECT_TRUE(fs::exists(elsewhere)) << "the variable's file is not read when the option is given";
      EXPECT_FALSE(has_line(served.log, "failed to read fenrock services bootstrap file", "")) << served.log;
    }
  }
}

TEST_F(fenrock_bootstrap_e2e, ARefusedDocumentIsReportedTheDaemonServesAndThePathIsGone) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const fs::path outside = dir_ / "open";
  const fs::path target = secrets() / "target.json";
  const struct {
    const char* name;
    std::function<void(const core::SessionId&)> prepare;
    std::string error;
  } rows[] = {
      {"mode 0644", [&](const core::SessionId& id) { write_bootstrap(id, "fks_" + std::string(kSecret), 0644); },
       "bootstrap file mode is not 0600 (got 0o644): " + bootstrap().string()},
      {"a symbolic link",
       [&](const core::SessionId& id) {
         write_bootstrap(id, "fks_" + std::string(kSecret), 0600);
         fs::rename(bootstrap(), target);
         fs::create_symlink(target, bootstrap());
       },
       "bootstrap file is a symlink: " + bootstrap().string()},
      {"a wrong kind",
       [&](const core::SessionId& id) { write_bootstrap(id, "fks_" + std::string(kSecret), 0600, "fenrock_bootstrap"); },
       R"(bootstrap document validation failed: unexpected bootstrap document kind: expected \"fenrock_services_bootstrap\", got \"fenrock_bootstrap\")"},
      {"a token without the marker", [&](const core::SessionId& id) { write_bootstrap(id, "xyz_" + std::string(kSecret), 0600); },
       "bootstrap service bearer token does not have the expected prefix: expected fks_, got <redacted, 36 chars>"},
      {"a missing file", [](const core::SessionId&) {},
       "bootstrap file I/O failed: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    fs::remove(target, ec);
    const Served served = launch(false, row.prepare);
    EXPECT_TRUE(has_line(served.log, "failed to read fenrock services bootstrap file", row.error))
        << row.name << "\n" << served.log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(bootstrap()))) << row.name;
    EXPECT_EQ(served.log.find(kSecret), std::string::npos) << row.name;
    if (std::string_view(row.name) == "a symbolic link") {
      EXPECT_TRUE(fs::exists(target)) << "the target is kept";
    }
  }

  // A parent directory open to its group: refused before the file is even opened.
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0750);
  const fs::path loose = outside / "bootstrap.json";
  const Served served = launch_with(loose, false, [&](const core::SessionId& id) {
    session_history::testing::spit(loose, document(id, "fks_" + std::string(kSecret), "fenrock_services_bootstrap"));
    ::chmod(loose.c_str(), 0600);
  });
  EXPECT_TRUE(has_line(served.log, "failed to read fenrock services bootstrap file",
                       "bootstrap file parent directory mode is not 0700 (got 0o750): " + outside.string()))
      << served.log;
  EXPECT_FALSE(fs::exists(loose));
}

// Entries of the directory cannot be removed, its files can be written: read-only for an
// ordinary user; append-only for root, whom permission bits do not stop.
bool make_undeletable(const fs::path& dir) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0500) == 0;
  return std::system(("chattr +a '" + dir.string() + "' 2>/dev/null").c_str()) == 0;
}
void make_deletable(const fs::path& dir) {
  if (::geteuid() != 0) ::chmod(dir.c_str(), 0700);
  else (void)std::system(("chattr -a '" + dir.string() + "' 2>/dev/null").c_str());
}

TEST_F(fenrock_bootstrap_e2e, AFileThatCannotBeRemovedIsZeroed) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  bool locked = false;
  const Served served = launch(false, [&](const core::SessionId& id) {
    write_bootstrap(id, "fks_" + std::string(kSecret), 0600);
    locked = make_undeletable(secrets());
  });
  make_deletable(secrets());
  if (!locked) GTEST_SKIP() << "no way to make a directory undeletable here";
  EXPECT_TRUE(has_line(served.log, "fenrock services bootstrap loaded", "daemon_session")) << served.log;
  EXPECT_TRUE(has_line(served.log, "failed to unlink bootstrap file, attempting zeroing fallback", bootstrap().string()))
      << served.log;
  EXPECT_TRUE(has_line(served.log, "bootstrap file zeroing fallback also failed", bootstrap().string())) << served.log;
  const std::string left = session_history::testing::slurp(bootstrap());
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left, std::string(left.size(), '\0')) << "a document under 8192 bytes is zeroed whole";
}

}  // namespace
}  // namespace ow::e2e
