#include <gtest/gtest.h>

#include "daemon/templating/jinja/environment.hpp"
#include "daemon/templating/jinja/parser.hpp"

namespace ow::daemon::jinja {
namespace {

std::string render(std::string_view source, Value::Map vars = {}) {
  Environment env([](std::string_view) { return std::nullopt; });
  auto tpl = compile(source);
  if (!tpl) return "compile error at " + std::to_string(tpl.error().line) + ": " + tpl.error().message;
  auto out = env.render(**tpl, vars);
  if (!out) return "render error at " + std::to_string(out.error().line) + ": " + out.error().message;
  return *out;
}

TEST(Engine, Smoke) {
  EXPECT_EQ(render("a{{ 1 + 2 }}b"), "a3b");
  EXPECT_EQ(render("{% for x in [1,2,3] %}{{ loop.index }}{% if not loop.last %},{% endif %}{% endfor %}"), "1,2,3");
  EXPECT_EQ(render("{{ missing }}"), "render error at 1: 'missing' is undefined");
}

}  // namespace
}  // namespace ow::daemon::jinja
