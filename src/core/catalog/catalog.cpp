#include "core/catalog/catalog.hpp"

#include <limits>

namespace ow::core {

namespace {
constexpr std::string_view kDomains[] = {"facets", "models", "subagents", "skills", "tools", "mcp", "extensions", "permissions"};
constexpr std::string_view kOrigins[] = {"internal", "global", "project"};
}  // namespace

std::string_view as_str(const CatalogDomainV1& domain) {
  if (auto k = domain.known()) return kDomains[static_cast<std::size_t>(*k)];
  return domain.unknown_text();
}

std::vector<CatalogDomainV1> all_catalog_domains() {
  using K = CatalogDomainKnown;
  return {K::extensions, K::facets, K::models, K::mcp, K::permissions, K::skills, K::subagents, K::tools};
}

std::string_view as_str(const CatalogSkillOriginV1& origin) {
  if (auto k = origin.known()) return kOrigins[static_cast<std::size_t>(*k)];
  return origin.unknown_text();
}

DaemonCatalogV1 DaemonCatalogV1::empty(SyncEpochId epoch, RevisionString revision) {
  DaemonCatalogV1 c;
  c.daemon_epoch = std::move(epoch);
  c.catalog_revision = std::move(revision);
  return c;
}

RevisionString next_catalog_revision(const RevisionString& held) {
  auto counter = held.as_counter();
  if (!counter) return RevisionString::from_counter(1);
  if (*counter == std::numeric_limits<std::uint64_t>::max()) return RevisionString::from_counter(*counter);
  return RevisionString::from_counter(*counter + 1);
}

CatalogSkillOriginV1 make_catalog_skill_origin(CatalogSkillOriginKnown known) { return known; }

}  // namespace ow::core
