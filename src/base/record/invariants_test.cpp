// The declaration checker: the sample records pass; faulty declarations are reported.
#include "base/record/invariants.hpp"

#include <gtest/gtest.h>

#include <array>

#include "base/record/define.hpp"
#include "base/record/sample_records.hpp"

namespace ow::rl::faulty {

struct Clash {
  std::string a;
  std::string b;
  std::string c;
  std::string d;
  friend bool operator==(const Clash&, const Clash&) = default;
};
OW_RL_DECLARE(Clash);
OW_RL_DEFINE(Clash,
  record<Clash>("Clash",
    field<&Clash::a>("a"),
    field<&Clash::b>("b", alias("a")),
    field<&Clash::c>("c", skip_if_json_null),
    field<&Clash::d>("d", fallback_alias("b"))))

// Same schema name as the sample record, a different type.
struct Big {
  std::uint32_t n = 0;
  friend bool operator==(const Big&, const Big&) = default;
};
OW_RL_DECLARE(Big);
OW_RL_DEFINE(Big, record<Big>("Big", field<&Big::n>("n")))

struct Tags {
  struct A {
    std::string type;
    friend bool operator==(const A&, const A&) = default;
  };
  struct B {
    friend bool operator==(const B&, const B&) = default;
  };
  std::variant<A, B> v;
  friend bool operator==(const Tags&, const Tags&) = default;
};
OW_RL_DECLARE(Tags);
OW_RL_DEFINE(Tags,
  tagged_union<&Tags::v>("Tags",
    alt<0>("a", "A", field<&Tags::A::type>("type")),
    alt<1>("b", "B", alias("a"), unit)))

}  // namespace ow::rl::faulty

namespace ow::rl {
namespace {

TEST(Invariants, SampleRecordsAreConsistent) {
  using namespace sample;
  const std::array roots{&ops_of<ThinkingRunDuration>(), &ops_of<Policies>(), &ops_of<Event>(), &ops_of<Decision>(),
                         &ops_of<Monitor>(), &ops_of<ToolError>(), &ops_of<RiskTolerant>(), &ops_of<DaemonEvent>(),
                         &ops_of<MonitorRequest>(), &ops_of<Everything>(), &ops_of<HookBlock>(), &ops_of<HostError>(),
                         &ops_of<Wrapped>()};
  EXPECT_EQ(check_declarations(roots), std::vector<std::string>{});
}

TEST(Invariants, FaultsAreReported) {
  const std::array roots{&ops_of<faulty::Clash>(), &ops_of<faulty::Tags>(), &ops_of<sample::Everything>(),
                         &ops_of<faulty::Big>()};
  EXPECT_EQ(check_declarations(roots), (std::vector<std::string>{
                                           "Clash: name `a` is declared twice",
                                           "Clash.c: skip_if_json_null on a non-JSON member",
                                           "Clash: name `b` is declared twice",
                                           "Tags::A: name `type` is declared twice",
                                           "Tags: name `a` is declared twice",
                                           "schema name `Big` is used by two types",
                                       }));
}

}  // namespace
}  // namespace ow::rl
