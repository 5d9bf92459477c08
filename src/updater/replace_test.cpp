#include "updater/replace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "updater/feed_fixture.hpp"
#include "updater/recovery.hpp"

namespace ow::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all_to;
using Kind = UpdaterError::Kind;

std::string executable(std::string_view version) {
  return std::string("\x7F" "ELF\x02\x01", 6) + std::string(12, '\0') + std::string("\x3E\x00", 2) +
         std::string(44, '\0') + "ostrawind " + std::string(version) + "\n";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(TargetPolicy, Rows) {
  const uid_t me = 1000;
  struct Row {
    std::string path;
    TargetFacts facts;
    std::string error;   // empty: accepted
  };
  const std::vector<Row> rows = {
      {"/home/u/bin/ostrawind", {false, me, 040755, true, me, me}, ""},
      {"/home/u/bin/ostrawind", {false, me, 040755, false, 0, me}, ""},
      {"/home/u/bin/ostrawind", {true, me, 040755, true, me, me}, "target path is a symlink: /home/u/bin/ostrawind"},
      {"/opt/homebrew/bin/ostrawind", {false, me, 040755, true, me, me},
       "target is managed by Homebrew; use 'brew upgrade' instead: /opt/homebrew/bin/ostrawind"},
      {"/opt/homebrewish/ostrawind", {false, me, 040755, true, me, me},
       "target is managed by Homebrew; use 'brew upgrade' instead: /opt/homebrewish/ostrawind"},
      {"/usr/local/Cellar/o/bin/ostrawind", {false, me, 040755, true, me, me},
       "target is managed by Homebrew; use 'brew upgrade' instead: /usr/local/Cellar/o/bin/ostrawind"},
      {"/usr/local/Homebrew/x", {false, me, 040755, true, me, me},
       "target is managed by Homebrew; use 'brew upgrade' instead: /usr/local/Homebrew/x"},
      {"/home/linuxbrew/.linuxbrew/bin/ostrawind", {false, me, 040755, true, me, me},
       "target is managed by Homebrew; use 'brew upgrade' instead: /home/linuxbrew/.linuxbrew/bin/ostrawind"},
      {"/home/u/bin/ostrawind", {false, me, 040775, true, me, me},
       "target parent directory is group- or world-writable: /home/u/bin/ostrawind"},
      {"/home/u/bin/ostrawind", {false, me, 040757, true, me, me},
       "target parent directory is group- or world-writable: /home/u/bin/ostrawind"},
      {"/home/u/bin/ostrawind", {false, 0, 040755, true, me, me}, "target is not owned by current user: uid 0 (expected 1000)"},
      {"/home/u/bin/ostrawind", {false, me, 040755, true, 1234, me},
       "target is not owned by current user: uid 1234 (expected 1000)"},
  };
  for (const auto& row : rows) {
    auto got = validate_target_path(row.path, row.facts);
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    } else {
      ASSERT_FALSE(got.has_value()) << row.error;
      EXPECT_EQ(got.error().display(), row.error);
    }
  }
}

class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    ::chmod(bin_.c_str(), 0755);
    fs::create_directories(update_);
  }
  void install_old() {
    write_all_to(target_, executable("0.10.2"));
    ::chmod(target_.c_str(), 0755);
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& dir : {bin_, update_})
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "ostrawind" && e.path().filename() != "update.lock")
          out.push_back(e.path().filename().string());
    return out;
  }
  base::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path target_ = bin_ / "ostrawind";
  fs::path update_ = dir_ / "data" / "update";
};

TEST_F(Replacement, InstallsTheNewExecutable) {
  install_old();
  auto done = perform_replacement(executable("0.10.3"), target_, update_, "0.10.3", "linux-amd64");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(read_all(target_), executable("0.10.3"));
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Replacement, AFirstInstallationHasNoBackup) {
  auto done = perform_replacement(executable("0.10.3"), target_, update_, "0.10.3", "linux-amd64");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(read_all(target_), executable("0.10.3"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Replacement, AFailedSanityCheckPutsTheOldOneBack) {
  install_old();
  auto done = perform_replacement(executable("0.10.3"), target_, update_, "0.10.4", "linux-amd64");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "version string not found in binary; expected 0.10.4");
  EXPECT_EQ(read_all(target_), executable("0.10.2"));
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Replacement, RefusedTargetsWriteNothing) {
  install_old();
  fs::create_symlink(target_, bin_ / "link");
  EXPECT_EQ(perform_replacement(executable("0.10.3"), bin_ / "link", update_, "0.10.3", "linux-amd64").error().kind,
            Kind::TargetIsSymlink);
  ::chmod(bin_.c_str(), 0775);
  EXPECT_EQ(perform_replacement(executable("0.10.3"), target_, update_, "0.10.3", "linux-amd64").error().kind,
            Kind::ParentDirWritable);
  ::chmod(bin_.c_str(), 0755);
  fs::remove(bin_ / "link");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read_all(target_), executable("0.10.2"));
}

// Recovery from each phase, the files arranged as an interruption there leaves them.
TEST_F(Replacement, RecoveryByPhase) {
  const std::string fresh = executable("0.10.3");
  const std::string old = executable("0.10.2");
  const fs::path temp = bin_ / ".ostrawind.update.tmp";
  const fs::path backup = bin_ / ".ostrawind.update.bak";
  const auto marker = [&](int phase, bool with_backup = true) {
    return UpdateMarker{1, static_cast<std::uint8_t>(phase), "linux-amd64", "0.10.3", sha256_hex(fresh), target_.string(),
                        temp.string(), with_backup ? backup.string() : std::string()};
  };
  const auto put = [](const fs::path& p, const std::string& bytes, mode_t mode) {
    write_all_to(p, bytes);
    ::chmod(p.c_str(), mode);
  };
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string outcome;      // the outcome's name, or the error's display text
    std::string target;       // what the target holds afterwards ("" : absent)
    bool marker_stays = false;
  };
  const std::vector<Row> rows = {
      {"phase 1, complete temp",
       [&] { install_old(); put(temp, fresh, 0600); write_marker(update_, marker(1)).value(); },
       "UpdateCompleted", fresh},
      {"phase 1, truncated temp",
       [&] { install_old(); put(temp, fresh.substr(0, 10), 0600); write_marker(update_, marker(1)).value(); },
       "CleanedUp", old},
      {"phase 2",
       [&] { install_old(); put(temp, fresh, 0600); write_marker(update_, marker(2)).value(); },
       "UpdateCompleted", fresh},
      {"phase 3, renamed already",
       [&] { put(target_, fresh, 0755); put(backup, old, 0755); write_marker(update_, marker(3)).value(); },
       "UpdateCompleted", fresh},
      {"phase 3, temp still there",
       [&] { install_old(); put(temp, fresh, 0755); put(backup, old, 0755); write_marker(update_, marker(3)).value(); },
       "UpdateCompleted", fresh},
      {"phase 3, everything lost",
       [&] { write_marker(update_, marker(3)).value(); },
       "unrecoverable update state: update temp file lost and target binary is missing. Reinstall ostrawind to "
       "restore a working binary.",
       "", true},
      {"phase 4, bad new executable with a backup",
       [&] { put(target_, executable("0.9.9"), 0755); put(backup, old, 0755); write_marker(update_, marker(4)).value(); },
       "RolledBack", old},
      {"phase 4, bad first installation",
       [&] { put(target_, executable("0.9.9"), 0755); write_marker(update_, marker(4, false)).value(); },
       "unrecoverable update state: sanity check failed and no backup exists to restore: version string not found in "
       "binary; expected 0.10.3. Reinstall ostrawind to restore a working binary.",
       executable("0.9.9"), true},
      {"phase 5",
       [&] { put(target_, fresh, 0700); put(backup, old, 0755); put(temp, fresh, 0600); write_marker(update_, marker(5)).value(); },
       "UpdateCompleted", fresh},
      {"unknown version",
       [&] { install_old(); auto m = marker(1); m.version = 2; write_marker(update_, m).value(); },
       "unrecoverable update state: unknown marker version: 2. Reinstall ostrawind to restore a working binary.", old,
       true},
      {"unknown phase",
       [&] { install_old(); write_marker(update_, marker(6)).value(); },
       "unrecoverable update state: unknown marker phase: 6. Reinstall ostrawind to restore a working binary.", old, true},
      {"an extra member",
       [&] {
         install_old();
         std::string text = rl::to_json(marker(1));
         text.insert(text.size() - 1, ",\"extra\":1");
         write_all_to(update_ / "update.marker", text);
       },
       "recovery marker parse error: ", old, true},
  };
  for (const auto& row : rows) {
    fs::remove_all(bin_);
    fs::remove_all(update_);
    SetUp();
    row.arrange();
    auto got = recover_from_marker(update_);
    const std::string seen = got ? (got->has_value() ? std::string(recovery_outcome_name(**got)) : "none")
                                 : got.error().display();
    EXPECT_TRUE(seen.starts_with(row.outcome)) << row.name << ": " << seen;
    EXPECT_EQ(fs::exists(target_) ? read_all(target_) : std::string(), row.target) << row.name;
    EXPECT_EQ(fs::exists(update_ / "update.marker"), row.marker_stays) << row.name;
    if (!row.marker_stays) {
      EXPECT_FALSE(fs::exists(temp)) << row.name;
      if (row.outcome != "CleanedUp") {
        EXPECT_FALSE(fs::exists(backup)) << row.name;
      }
      if (fs::exists(target_) && row.outcome == "UpdateCompleted") {
        EXPECT_EQ(mode_of(target_), 0755u) << row.name;
      }
    }
  }
  // No marker: nothing happens, not even a lock file.
  fs::remove_all(update_);
  fs::create_directories(update_);
  auto none = recover_from_marker(update_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(update_ / "update.lock"));
}

}  // namespace
}  // namespace ow::updater
