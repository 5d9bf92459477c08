#include "daemon/plugin_http_streams/stream_entry.hpp"

namespace ow::daemon::plugin_http_streams {

rt::Task<std::expected<void, PluginHttpStreamError>> close_stream_entry(std::shared_ptr<StreamEntry> entry,
                                                                        bool abort) {
  (void)entry;
  (void)abort;
  co_return std::expected<void, PluginHttpStreamError>{};
}

}  // namespace ow::daemon::plugin_http_streams
