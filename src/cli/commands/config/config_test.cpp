// The pure parts of the config commands: backup names and their pruning order, the change
// test that decides a backup, the placeholder per format, and backups on real files.
#include "cli/commands/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace ow::cli::commands::config_command {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConfigBackup, NameParsing) {
  const struct {
    std::string_view entry;
    std::optional<BackupName> expected;
  } rows[] = {
      {"config.yaml.20260102T030405Z.bak", BackupName{"20260102T030405Z", 1}},
      {"config.yaml.20260102T030405Z.2.bak", BackupName{"20260102T030405Z", 2}},
      {"config.yaml.20260102T030405Z.4294967295.bak", BackupName{"20260102T030405Z", 4294967295u}},
      {"config.yaml.20260102T030405Z.4294967296.bak", std::nullopt},  // past 32 bits
      {"config.yaml.20260102T030405Z.1.bak", std::nullopt},           // 1 is the plain name
      {"config.yaml.20260102T030405Z.01.bak", std::nullopt},          // leading zero
      {"config.yaml.20260102T030405Z.0.bak", std::nullopt},
      {"config.yaml.20260102T030405Z..bak", std::nullopt},
      {"config.yaml.20260102T030405Z.x.bak", std::nullopt},
      {"config.yaml.2026010T030405Z.bak", std::nullopt},   // short date
      {"config.yaml.20260102X030405Z.bak", std::nullopt},  // no T
      {"config.yaml.20260102T03040aZ.bak", std::nullopt},
      {"config.yaml.20260102T030405Z", std::nullopt},
      {"config.yml.20260102T030405Z.bak", std::nullopt},   // another file's
      {"config.yaml20260102T030405Z.bak", std::nullopt},
      {"config.yaml", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_backup_name("config.yaml", row.entry), row.expected) << row.entry;
}

TEST(ConfigBackup, PruningKeepsTheTenNewestByStampThenNumber) {
  std::vector<std::string> names;
  // Twelve backups over two seconds, listed in no particular order, and names pruning ignores.
  for (int n : {1, 2, 3, 10, 11}) {
    names.push_back(n == 1 ? "c.yaml.20260101T000001Z.bak" : "c.yaml.20260101T000001Z." + std::to_string(n) + ".bak");
  }
  for (int n : {1, 2, 3, 4, 5, 6, 9}) {
    names.push_back(n == 1 ? "c.yaml.20260101T000000Z.bak" : "c.yaml.20260101T000000Z." + std::to_string(n) + ".bak");
  }
  names.push_back("c.yaml.20260101T000000Z.01.bak");
  names.push_back("c.yaml.19990101T000000Z.1.bak");
  names.push_back("notes.txt");
  // Newest first: the five of second 1, then 9, 6, 5, 4, 3 of second 0; 2 and the plain one go.
  std::vector<std::string> doomed = backups_to_prune("c.yaml", names);
  std::sort(doomed.begin(), doomed.end());
  EXPECT_EQ(doomed, (std::vector<std::string>{"c.yaml.20260101T000000Z.2.bak", "c.yaml.20260101T000000Z.bak"}));
  EXPECT_TRUE(backups_to_prune("c.yaml", {"c.yaml.20260101T000000Z.bak"}).empty());
}

TEST(ConfigBackup, ContentDiffers) {
  const struct {
    std::optional<std::string> old_content;
    std::string_view new_content;
    bool differs;
  } rows[] = {
      {std::nullopt, "a: 1\n", false},  // a first file is never backed up
      {std::nullopt, "", false},
      {"a: 1\n", "a: 1\n", false},
      {"a: 1\n", "a: 2\n", true},
      {"a: 1\n", "a: 1\n\n", true},
      {"", "", false},
      {"", "x", true},
      {std::string("a\0b", 3), std::string("a\0c", 3), true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(config_content_differs(row.old_content, row.new_content), row.differs) << row.new_content;
}

TEST(ConfigEdit, PlaceholderPerFormat) {
  const std::string hash =
      "# Ostrawind config placeholder.\n# Replace this file with a valid config before saving.\n"
      "# Reference: docs/config_reference.md\n";
  EXPECT_EQ(placeholder_text(ConfigFormat::yaml), hash);
  EXPECT_EQ(placeholder_text(ConfigFormat::toml), hash);
  EXPECT_EQ(placeholder_text(ConfigFormat::json5),
            "// Ostrawind config placeholder.\n// Replace this file with a valid config before saving.\n"
            "// Reference: docs/config_reference.md\n");
  EXPECT_EQ(format_extension(ConfigFormat::json5), "json5");
}

TEST(ConfigBackup, StampIsUtcSeconds) {
  // 2026-01-02T03:04:05.9Z
  const auto when = std::chrono::system_clock::time_point(1767323045s + 900ms);
  EXPECT_EQ(backup_stamp(when), "20260102T030405Z");
}

class ConfigFiles : public ::testing::Test {
 protected:
  ConfigFiles() {
    char tmpl[] = "/tmp/ow-config-cmd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~ConfigFiles() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(ConfigFiles, BackupsInOneSecondAreNumberedAndTheEleventhPrunesTheOldest) {
  const fs::path file = dir_ / "config.yaml";
  EXPECT_EQ(archive_config_file(file).value(), std::nullopt) << "nothing to back up";
  ASSERT_TRUE(write_config_file_atomically(file, "a: 1\n"));
  EXPECT_EQ(mode(file), 0600u);
  std::ofstream(dir_ / "config.yaml.20000101T000000Z.01.bak") << "keep";
  std::ofstream(dir_ / "other.yaml.20000101T000000Z.bak") << "keep";
  const auto second = std::chrono::system_clock::time_point(1767323045s);
  std::vector<fs::path> made;
  for (int i = 0; i < 11; ++i) made.push_back(archive_config_file(file, second).value().value());
  EXPECT_EQ(made[0].filename(), "config.yaml.20260102T030405Z.bak");
  EXPECT_EQ(made[1].filename(), "config.yaml.20260102T030405Z.2.bak");
  EXPECT_EQ(made[10].filename(), "config.yaml.20260102T030405Z.11.bak");
  EXPECT_EQ(read(made[1]), "a: 1\n");
  EXPECT_EQ(mode(made[1]), 0600u);
  EXPECT_FALSE(fs::exists(made[0])) << "the oldest of eleven goes";
  for (std::size_t i = 1; i < made.size(); ++i) EXPECT_TRUE(fs::exists(made[i])) << i;
  EXPECT_TRUE(fs::exists(dir_ / "config.yaml.20000101T000000Z.01.bak"));
  EXPECT_TRUE(fs::exists(dir_ / "other.yaml.20000101T000000Z.bak"));
}

TEST_F(ConfigFiles, ArchiveRefusesADirectory) {
  fs::create_directories(dir_ / "config.yaml");
  auto archived = archive_config_file(dir_ / "config.yaml");
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error(), "config path " + (dir_ / "config.yaml").string() + " exists but is not a file");
}

TEST_F(ConfigFiles, AtomicWriteCreatesTheDirectoryAndLeavesNoSibling) {
  const fs::path file = dir_ / "a" / "b" / "config.toml";
  ASSERT_TRUE(write_config_file_atomically(file, "x = 1\n"));
  ASSERT_TRUE(write_config_file_atomically(file, "x = 2\n"));
  EXPECT_EQ(read(file), "x = 2\n");
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(sync_file(file.parent_path()));
  EXPECT_FALSE(sync_file(dir_ / "missing"));
}

}  // namespace
}  // namespace ow::cli::commands::config_command
