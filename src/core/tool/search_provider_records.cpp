// JSON form of the web search service names.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/sync/text_codec.hpp"
#include "core/tool/search_provider.hpp"

namespace ow::core {

const rl::TypeOps& ow_rl_ops(rl::tag_t<SearchProviderKind>) {
  static const TextCodecOps ops({
      "SearchProviderKind",
      [](const void* v) { return std::string(to_text(*static_cast<const SearchProviderKind*>(v))); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto kind = parse_search_provider_kind(text);
        if (!kind) return kind.error().display();
        *static_cast<SearchProviderKind*>(v) = *kind;
        return std::nullopt;
      },
      [](rl::SchemaGen&) -> boost::json::value {
        boost::json::array names;
        for (auto kind : {SearchProviderKind::Brave, SearchProviderKind::Tavily, SearchProviderKind::Exa,
                          SearchProviderKind::Kagi, SearchProviderKind::Parallel, SearchProviderKind::You}) {
          names.emplace_back(to_text(kind));
        }
        return boost::json::object{{"type", "string"}, {"enum", std::move(names)}};
      },
  });
  return ops;
}

}  // namespace ow::core
