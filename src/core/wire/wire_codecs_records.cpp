#include "core/wire/wire_codecs.hpp"

#include <boost/json.hpp>

#include "base/record/define.hpp"

namespace ow::core {

namespace {

class OptionalUsizeOps final : public rl::OptionalOpsBase {
 public:
  const rl::TypeOps* element() const override { return &rl::usize_ops(); }
  bool has_value(const void* v) const override { return static_cast<const std::optional<std::uint64_t>*>(v)->has_value(); }
  const void* value(const void* v) const override { return &**static_cast<const std::optional<std::uint64_t>*>(v); }
  void* emplace(void* v) const override { return &static_cast<std::optional<std::uint64_t>*>(v)->emplace(); }
  void reset(void* v) const override { static_cast<std::optional<std::uint64_t>*>(v)->reset(); }
};

}  // namespace

const rl::TypeOps& optional_usize() {
  static const OptionalUsizeOps ops;
  return ops;
}

}  // namespace ow::core
