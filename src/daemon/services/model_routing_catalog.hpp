// The routes of model groups as prompt assembly reads them. The model routing subsystem
// implements this; InMemoryModelRoutingCatalog serves until it does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::daemon::services {

class ModelRoutingCatalog {
 public:
  virtual ~ModelRoutingCatalog() = default;
  virtual std::vector<std::string> group_names() const = 0;
  // The ordered members of a group's route, or nothing when the group has no route.
  virtual std::optional<std::vector<std::string>> route_for_group(std::string_view group) const = 0;
};

class InMemoryModelRoutingCatalog final : public ModelRoutingCatalog {
 public:
  using Routes = std::vector<std::pair<std::string, std::vector<std::string>>>;
  explicit InMemoryModelRoutingCatalog(Routes routes = {});
  std::vector<std::string> group_names() const override;
  std::optional<std::vector<std::string>> route_for_group(std::string_view group) const override;

 private:
  Routes routes_;
};

}  // namespace ow::daemon::services
