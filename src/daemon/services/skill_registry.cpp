#include "daemon/services/skill_registry.hpp"

#include <sys/stat.h>

namespace ow::daemon::services {

std::optional<SkillOriginStat> SkillOriginStat::from_path(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  SkillOriginStat out;
  out.modified_nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  out.len = static_cast<std::uint64_t>(st.st_size);
  return out;
}

}  // namespace ow::daemon::services
