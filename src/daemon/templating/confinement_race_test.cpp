// A directory that readers pass through is swapped, again and again, with a symbolic link to a
// directory outside the root while transclusion, local resources and project variables read
// through it. Whatever the interleaving, nothing from outside may be read.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/document/document_value.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/templating/composer.hpp"
#include "daemon/templating/local_resources.hpp"
#include "daemon/templating/project_vars.hpp"

namespace ow::daemon::templating {
namespace {

TEST(ConfinementRace, SwappedComponentsNeverLeadOutside) {
  project_fs::TestTree tree;
  tree.write("project/facet.md", "unused");
  tree.write("project/inside/part.md", "INSIDE");
  tree.write("outside/part.md", "OUTSIDE");
  tree.symlink("project/inside_alt", tree.path("outside"));
  tree.write("project/.ostrawind/project_vars.yaml", "v: INSIDE\n");
  tree.write("outside_vars/project_vars.yaml", "v: OUTSIDE\n");
  tree.symlink("project/.ostrawind_alt", tree.path("outside_vars"));

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto a = tree.path("project/inside");
    const auto b = tree.path("project/inside_alt");
    const auto c = tree.path("project/.ostrawind");
    const auto d = tree.path("project/.ostrawind_alt");
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, c.c_str(), AT_FDCWD, d.c_str(), RENAME_EXCHANGE);
    }
  });

  const auto origin = FilesystemOrigin::make(tree.path("project/facet.md"));
  services::InMemoryVirtualTree virtual_tree;
  services::FilesystemSymlinkPolicy policy;
  TemplateContext context;
  std::size_t outside_reads = 0;
  std::size_t inside_reads = 0;
  for (int i = 0; i < 3000; ++i) {
    auto rendered = render_system_prompt_template_with_origin("{{ transclude('inside/part.md') }}", context, origin,
                                                              virtual_tree);
    if (rendered && rendered->find("OUTSIDE") != std::string::npos) ++outside_reads;
    if (rendered && *rendered == "INSIDE") ++inside_reads;
    auto expanded = expand_local_resource_refs("@inside/part.md", origin, false);
    if (expanded && expanded->find("OUTSIDE") != std::string::npos) ++outside_reads;
    std::vector<services::SymlinkSkipNotice> notices;
    ProjectVars vars = load_project_vars(tree.path("project"), false, notices, policy);
    if (config::to_json_text(*vars).find("OUTSIDE") != std::string::npos) ++outside_reads;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside_reads, 0u);
  // The reads were real: with the directory back in place they succeed.
  if (std::filesystem::is_symlink(tree.path("project/inside"))) {
    ::renameat2(AT_FDCWD, tree.path("project/inside").c_str(), AT_FDCWD, tree.path("project/inside_alt").c_str(),
                RENAME_EXCHANGE);
  }
  EXPECT_EQ(*render_system_prompt_template_with_origin("{{ transclude('inside/part.md') }}", context, origin, virtual_tree),
            "INSIDE");
  RecordProperty("inside_reads_during_race", static_cast<int>(inside_reads));
}

}  // namespace
}  // namespace ow::daemon::templating
