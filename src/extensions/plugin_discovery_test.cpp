// Discovery over a real install directory, the approvals path override and the lock file.
#include "extensions/plugin_discovery.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/test_temp_dir.hpp"
#include "extensions/plugin_approval_store.hpp"

namespace ow::extensions {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(PluginDiscovery, SymlinkedProjectPathsShareKeyAndInstallDir) {
  base::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "a");
  fs::create_directory_symlink(tmp / "real", tmp / "b");
  auto a = canonical_project_key(tmp / "a");
  auto b = canonical_project_key(tmp / "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*plugin_install_dir(tmp / "cfg", tmp / "a"), *plugin_install_dir(tmp / "cfg", tmp / "b"));
  EXPECT_EQ(*plugin_install_dir(tmp / "cfg", tmp / "a"), tmp / "cfg" / "projects" / *a / "plugins");

  auto missing = canonical_project_key(tmp / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("project path canonicalization failed: "));
}

TEST(PluginDiscovery, BadEntriesBecomeEntryErrorsAndPackagesAreSorted) {
  base::TempDir tmp;
  fs::create_directories(tmp / "project");
  const fs::path dir = *plugin_install_dir(tmp / "cfg", tmp / "project");

  // No install directory: nothing, no errors.
  auto none = discover_plugin_packages(tmp / "cfg", tmp / "project");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->packages.empty());
  EXPECT_TRUE(none->errors.empty());

  touch(dir / "zeta.ow-plugin");
  touch(dir / "alpha.ow-plugin");
  touch(dir / "Demo.ow-plugin");
  touch(dir / "demo.zip");
  fs::create_directories(dir / "dir.ow-plugin");
  fs::create_symlink(dir / "alpha.ow-plugin", dir / "link.ow-plugin");
  touch(dir / std::string("bad\xff.ow-plugin"));

  auto found = discover_plugin_packages(tmp / "cfg", tmp / "project");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->packages.size(), 2u);
  EXPECT_EQ(found->packages[0].name.as_str(), "alpha");
  EXPECT_EQ(found->packages[0].path, dir / "alpha.ow-plugin");
  EXPECT_EQ(found->packages[1].name.as_str(), "zeta");

  std::map<std::string, std::string> by_entry;
  for (const auto& e : found->errors) by_entry[e.name] = e.display();
  const std::map<std::string, std::string> expected{
      {"Demo.ow-plugin", "discovered file \"Demo.ow-plugin\" is not named after a valid plugin name"},
      {"demo.zip", "discovered file \"demo.zip\" does not end in .ow-plugin"},
      {"dir.ow-plugin", "discovered entry \"dir.ow-plugin\" is not a regular file"},
      {"link.ow-plugin", "discovered entry \"link.ow-plugin\" is a symlink"},
      {"bad\xef\xbf\xbd.ow-plugin", "discovered file name is not valid UTF-8: \"bad\xef\xbf\xbd.ow-plugin\""},
  };
  EXPECT_EQ(by_entry, expected);
}

TEST(PluginDiscovery, UnreadableInstallDirStopsDiscovery) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  base::TempDir tmp;
  fs::create_directories(tmp / "project");
  const fs::path dir = *plugin_install_dir(tmp / "cfg", tmp / "project");
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0);
  auto found = discover_plugin_packages(tmp / "cfg", tmp / "project");
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().display().starts_with(
      "plugin install directory enumeration failed: failed to read plugin install directory: "));
}

struct OverrideRow {
  std::string name;
  std::function<std::string(const base::TempDir&)> value;   // the variable's value
  std::function<void(const base::TempDir&, const std::string& key)> setup;
  std::string error;                                        // empty: resolves
  std::function<fs::path(const base::TempDir&, const std::string& key)> path;
};

TEST(PluginApprovalPath, OverrideRows) {
  const std::vector<OverrideRow> rows{
      {"relative", [](auto&) { return std::string("rel/dir"); }, nullptr,
       "invalid OSTRAWIND_PLUGIN_APPROVALS_DIR: the value must be an absolute directory path", nullptr},
      {"empty", [](auto&) { return std::string(); }, nullptr,
       "invalid OSTRAWIND_PLUGIN_APPROVALS_DIR: the value must be an absolute directory path", nullptr},
      {"missing below existing",
       [](const base::TempDir& t) { return (t / "link" / "new" / "deeper").string(); },
       [](const base::TempDir& t, const std::string&) {
         fs::create_directories(t / "root");
         fs::create_directory_symlink(t / "root", t / "link");
       },
       "", [](const base::TempDir& t, const std::string& key) {
         return fs::canonical(t / "root") / "new" / "deeper" / key / "approvals.json";
       }},
      {"missing dot component", [](const base::TempDir& t) { return (t / "a" / "..").string(); }, nullptr,
       "invalid OSTRAWIND_PLUGIN_APPROVALS_DIR: the root must not contain unresolved dot components", nullptr},
      {"root is a file", [](const base::TempDir& t) { return (t / "file").string(); },
       [](const base::TempDir& t, const std::string&) { touch(t / "file"); },
       "invalid OSTRAWIND_PLUGIN_APPROVALS_DIR: the root must resolve to a directory", nullptr},
      {"symlinked key directory inside the root", [](const base::TempDir& t) { return (t / "root").string(); },
       [](const base::TempDir& t, const std::string& key) {
         fs::create_directories(t / "root" / "inside");
         fs::create_directory_symlink(t / "root" / "inside", t / "root" / key);
       },
       "invalid OSTRAWIND_PLUGIN_APPROVALS_DIR: the project-key directory must be a real directory, not a symlink",
       nullptr},
      {"real key directory", [](const base::TempDir& t) { return (t / "root").string(); },
       [](const base::TempDir& t, const std::string& key) { fs::create_directories(t / "root" / key); }, "",
       [](const base::TempDir& t, const std::string& key) { return fs::canonical(t / "root") / key / "approvals.json"; }},
  };
  for (const auto& row : rows) {
    base::TempDir tmp;
    fs::create_directories(tmp / "project");
    const std::string key = *canonical_project_key(tmp / "project");
    if (row.setup) row.setup(tmp, key);
    const std::string value = row.value(tmp);
    auto resolved = resolve_plugin_approvals_path_with(tmp / "cfg", tmp / "project", value.c_str());
    if (row.error.empty()) {
      ASSERT_TRUE(resolved) << row.name << ": " << resolved.error().display();
      EXPECT_EQ(*resolved, row.path(tmp, key)) << row.name;
    } else {
      ASSERT_FALSE(resolved) << row.name;
      EXPECT_EQ(resolved.error().display(), row.error) << row.name;
    }
  }
}

TEST(PluginApprovalPath, DefaultLivesBesideTheInstallDirectory) {
  base::TempDir tmp;
  fs::create_directories(tmp / "project");
  const std::string key = *canonical_project_key(tmp / "project");
  auto resolved = resolve_plugin_approvals_path_with(tmp / "cfg", tmp / "project", nullptr);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, tmp / "cfg" / "projects" / key / "approvals.json");
}

TEST(PluginApprovalPath, FingerprintIsTaggedSha256) {
  // sha256("ostrawind-plugin-approval-path-v1\0/x"), computed independently.
  EXPECT_EQ(plugin_approval_path_fingerprint_v1("/x"), "585944b728fe3377dd9cfdb76ee638eb81e47682b30fa381d02df5cd9815bf6b");
}

TEST(PluginApprovalLock, SharedGuardsCoexistAndExclusiveFailsAtOnce) {
  base::TempDir tmp;
  const fs::path path = tmp / "k" / "approvals.json";
  auto first = PluginApprovalFileGuardV1::acquire_shared(path);
  ASSERT_TRUE(first) << first.error().display();
  auto second = PluginApprovalFileGuardV1::acquire_shared(path);
  ASSERT_TRUE(second) << second.error().display();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "k" / "approvals.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto exclusive = PluginApprovalFileGuardV1::acquire(path);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(exclusive.error().display().starts_with("cannot lock plugin approval file: ")) << exclusive.error().display();
  first = std::unexpected(PluginApprovalLockErrorV1{});
  second = std::unexpected(PluginApprovalLockErrorV1{});
  EXPECT_TRUE(PluginApprovalFileGuardV1::acquire(path));
}

}  // namespace
}  // namespace ow::extensions
