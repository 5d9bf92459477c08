#include "extensions/plugin_extism.hpp"

#include <sys/random.h>

#include <cstring>

#include <boost/json.hpp>
#include <ctime>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "extensions/plugin_cancellation.hpp"
#include "extensions/plugin_http_registration.hpp"

namespace ow::extensions {
namespace {

using wasm::HostCall;
using wasm::HostFunction;
using wasm::HostTrap;
using wasm::Signature;
using wasm::ValType;
using wasm::Value;

constexpr std::string_view kExtismLogTarget = "ostrawind_extensions::plugin_extism";
constexpr std::uint64_t kArenaMaxBytes = 256ULL * 1024 * 1024;

// WASI errno values.
constexpr std::int32_t kWasiSuccess = 0;
constexpr std::int32_t kWasiBadf = 8;
constexpr std::int32_t kWasiInval = 28;
constexpr std::int32_t kWasiNosys = 52;
constexpr std::int32_t kWasiNotcapable = 76;

std::optional<HostTrap> ok() { return std::nullopt; }
HostTrap trap(std::string message) { return HostTrap{std::move(message), std::nullopt}; }

}  // namespace

// The guest's byte arena (offset 0 is null), its variables and what one call produced.
struct PluginInstance::Kernel {
  std::string plugin_name;
  std::map<std::string, std::string, std::less<>> config;
  std::set<core::Capability> approved;

  std::vector<std::uint8_t> arena{0};
  std::map<std::uint64_t, std::uint64_t> live;        // offset -> length
  std::multimap<std::uint64_t, std::uint64_t> freed;  // length -> offset
  std::uint64_t input_offset = 0;
  std::uint64_t input_length = 0;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::map<std::string, std::string, std::less<>> vars;
  std::size_t vars_bytes = 0;
  std::string stdout_line;
  std::string stderr_line;
  const PluginCallContext* context = nullptr;
  std::shared_ptr<PluginHttpRegistrationStageV1> http_stage;
  PluginHostState host_state;

  void reset() {
    arena.assign(1, 0);
    live.clear();
    freed.clear();
    input_offset = input_length = 0;
    output.reset();
    error.reset();
  }

  std::uint64_t alloc(std::uint64_t n) {
    if (n == 0) return 0;
    auto fit = freed.lower_bound(n);
    if (fit != freed.end()) {
      const std::uint64_t offset = fit->second;
      const std::uint64_t length = fit->first;
      freed.erase(fit);
      if (length > n) freed.emplace(length - n, offset + n);
      std::memset(arena.data() + offset, 0, n);
      live[offset] = n;
      return offset;
    }
    if (n > kArenaMaxBytes || arena.size() > kArenaMaxBytes - n) return 0;
    const std::uint64_t offset = arena.size();
    arena.resize(arena.size() + n, 0);
    live[offset] = n;
    return offset;
  }

  void free_block(std::uint64_t offset) {
    auto it = live.find(offset);
    if (it == live.end()) return;
    freed.emplace(it->second, it->first);
    live.erase(it);
  }

  std::uint64_t length(std::uint64_t offset) const {
    auto it = live.find(offset);
    return it == live.end() ? 0 : it->second;
  }

  bool in_arena(std::uint64_t offset, std::uint64_t size) const {
    return offset != 0 && offset <= arena.size() && size <= arena.size() - offset;
  }

  std::optional<std::string> block_text(std::uint64_t offset) const {
    auto it = live.find(offset);
    if (it == live.end()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(arena.data() + it->first), it->second);
  }

  std::uint64_t new_block(std::string_view bytes) {
    const std::uint64_t offset = alloc(bytes.size());
    if (offset != 0) std::memcpy(arena.data() + offset, bytes.data(), bytes.size());
    return offset;
  }

  void write_stream(int fd, std::string_view bytes) {
    std::string& line = fd == 1 ? stdout_line : stderr_line;
    for (char c : bytes) {
      if (c == '\n') {
        emit_stream(fd, line);
        line.clear();
      } else if (line.size() < 64 * 1024) {
        line.push_back(c);
      }
    }
  }

  void flush_streams() {
    if (!stdout_line.empty()) emit_stream(1, stdout_line);
    if (!stderr_line.empty()) emit_stream(2, stderr_line);
    stdout_line.clear();
    stderr_line.clear();
  }

  void emit_stream(int fd, const std::string& line) const {
    OW_LOG_INFO(kExtismLogTarget, fd == 1 ? "plugin stdout" : "plugin stderr", {"plugin", plugin_name}, {"line", line});
  }
};

namespace {

using Kernel = PluginInstance::Kernel;

Signature sig(std::vector<ValType> params, std::vector<ValType> results) {
  return Signature{std::move(params), std::move(results)};
}

constexpr ValType I32 = ValType::i32;
constexpr ValType I64 = ValType::i64;

std::uint64_t u64_param(const HostCall& call, std::size_t i) { return call.params.at(i).bits; }
std::uint32_t u32_param(const HostCall& call, std::size_t i) {
  return static_cast<std::uint32_t>(call.params.at(i).bits);
}
void set_i64(HostCall& call, std::uint64_t v) { call.results.at(0) = Value{ValType::i64, v}; }
void set_i32(HostCall& call, std::int32_t v) { call.results.at(0) = Value::from_i32(v); }

base::log::Level log_level_of(std::string_view name) {
  if (name == "log_trace") return base::log::Level::trace;
  if (name == "log_debug") return base::log::Level::debug;
  if (name == "log_warn") return base::log::Level::warn;
  if (name == "log_error") return base::log::Level::error;
  return base::log::Level::info;
}

std::optional<HostFunction> kernel_function(Kernel& k, const std::string& name) {
  auto fn = [&](Signature s, auto body) { return HostFunction{std::move(s), body}; };
  const auto oob = [] { return trap("kernel memory access out of bounds"); };
  if (name == "alloc") {
    return fn(sig({I64}, {I64}), [&k](HostCall& c) -> std::optional<HostTrap> {
      set_i64(c, k.alloc(u64_param(c, 0)));
      return ok();
    });
  }
  if (name == "free") {
    return fn(sig({I64}, {}), [&k](HostCall& c) -> std::optional<HostTrap> {
      k.free_block(u64_param(c, 0));
      return ok();
    });
  }
  if (name == "length" || name == "length_unsafe") {
    return fn(sig({I64}, {I64}), [&k](HostCall& c) -> std::optional<HostTrap> {
      set_i64(c, k.length(u64_param(c, 0)));
      return ok();
    });
  }
  if (name == "load_u8") {
    return fn(sig({I64}, {I32}), [&k, oob](HostCall& c) -> std::optional<HostTrap> {
      const auto at = u64_param(c, 0);
      if (!k.in_arena(at, 1)) return oob();
      set_i32(c, k.arena[at]);
      return ok();
    });
  }
  if (name == "load_u64") {
    return fn(sig({I64}, {I64}), [&k, oob](HostCall& c) -> std::optional<HostTrap> {
      const auto at = u64_param(c, 0);
      if (!k.in_arena(at, 8)) return oob();
      std::uint64_t v = 0;
      std::memcpy(&v, k.arena.data() + at, 8);
      set_i64(c, v);
      return ok();
    });
  }
  if (name == "store_u8") {
    return fn(sig({I64, I32}, {}), [&k, oob](HostCall& c) -> std::optional<HostTrap> {
      const auto at = u64_param(c, 0);
      if (!k.in_arena(at, 1)) return oob();
      k.arena[at] = static_cast<std::uint8_t>(u32_param(c, 1));
      return ok();
    });
  }
  if (name == "store_u64") {
    return fn(sig({I64, I64}, {}), [&k, oob](HostCall& c) -> std::optional<HostTrap> {
      const auto at = u64_param(c, 0);
      if (!k.in_arena(at, 8)) return oob();
      const std::uint64_t v = u64_param(c, 1);
      std::memcpy(k.arena.data() + at, &v, 8);
      return ok();
    });
  }
  if (name == "input_length") {
    return fn(sig({}, {I64}), [&k](HostCall& c) -> std::optional<HostTrap> {
      set_i64(c, k.input_length);
      return ok();
    });
  }
  if (name == "input_offset") {
    return fn(sig({}, {I64}), [&k](HostCall& c) -> std::optional<HostTrap> {
      set_i64(c, k.input_offset);
      return ok();
    });
  }
  if (name == "input_load_u8" || name == "input_load_u64") {
    const bool wide = name == "input_load_u64";
    return fn(sig({I64}, {wide ? I64 : I32}), [&k, wide, oob](HostCall& c) -> std::optional<HostTrap> {
      const auto at = u64_param(c, 0);
      const std::uint64_t width = wide ? 8 : 1;
      if (at > k.input_length || width > k.input_length - at) return oob();
      std::uint64_t v = 0;
      std::memcpy(&v, k.arena.data() + k.input_offset + at, width);
      if (wide) set_i64(c, v); else set_i32(c, static_cast<std::int32_t>(v));
      return ok();
    });
  }
  if (name == "output_set") {
    return fn(sig({I64, I64}, {}), [&k, oob](HostCall& c) -> std::optional<HostTrap> {
      const auto at = u64_param(c, 0);
      const auto len = u64_param(c, 1);
      if (len == 0) {
        k.output = std::string();
        return ok();
      }
      if (!k.in_arena(at, len)) return oob();
      k.output = std::string(reinterpret_cast<const char*>(k.arena.data() + at), len);
      return ok();
    });
  }
  if (name == "error_set") {
    return fn(sig({I64}, {}), [&k](HostCall& c) -> std::optional<HostTrap> {
      const auto at = u64_param(c, 0);
      if (at == 0) k.error.reset(); else k.error = k.block_text(at).value_or(std::string());
      return ok();
    });
  }
  if (name == "config_get") {
    return fn(sig({I64}, {I64}), [&k](HostCall& c) -> std::optional<HostTrap> {
      auto key = k.block_text(u64_param(c, 0));
      if (!key) return trap("config_get: invalid key block");
      auto it = k.config.find(*key);
      set_i64(c, it == k.config.end() ? 0 : k.new_block(it->second));
      return ok();
    });
  }
  if (name == "var_get") {
    return fn(sig({I64}, {I64}), [&k](HostCall& c) -> std::optional<HostTrap> {
      auto key = k.block_text(u64_param(c, 0));
      if (!key) return trap("var_get: invalid key block");
      auto it = k.vars.find(*key);
      set_i64(c, it == k.vars.end() ? 0 : k.new_block(it->second));
      return ok();
    });
  }
  if (name == "var_set") {
    return fn(sig({I64, I64}, {}), [&k](HostCall& c) -> std::optional<HostTrap> {
      auto key = k.block_text(u64_param(c, 0));
      if (!key) return trap("var_set: invalid key block");
      const auto value_at = u64_param(c, 1);
      auto existing = k.vars.find(*key);
      const std::size_t old_size = existing == k.vars.end() ? 0 : existing->first.size() + existing->second.size();
      if (value_at == 0) {
        if (existing != k.vars.end()) {
          k.vars_bytes -= old_size;
          k.vars.erase(existing);
        }
        return ok();
      }
      auto value = k.block_text(value_at);
      if (!value) return trap("var_set: invalid value block");
      const std::size_t new_size = key->size() + value->size();
      if (k.vars_bytes - old_size + new_size > kPluginVarsMaxBytes) return trap("variable store is full");
      k.vars_bytes = k.vars_bytes - old_size + new_size;
      k.vars[*key] = std::move(*value);
      return ok();
    });
  }
  if (name == "http_request") {
    return fn(sig({I64, I64}, {I64}), [](HostCall&) -> std::optional<HostTrap> {
      return trap("HTTP request refused: this plugin has no allowed hosts");
    });
  }
  if (name == "http_status_code") {
    return fn(sig({}, {I32}), [](HostCall& c) -> std::optional<HostTrap> {
      set_i32(c, 0);
      return ok();
    });
  }
  if (name == "http_headers") {
    return fn(sig({}, {I64}), [](HostCall& c) -> std::optional<HostTrap> {
      set_i64(c, 0);
      return ok();
    });
  }
  if (name == "log_trace" || name == "log_debug" || name == "log_info" || name == "log_warn" ||
      name == "log_error") {
    const base::log::Level level = log_level_of(name);
    return fn(sig({I64}, {}), [&k, level](HostCall& c) -> std::optional<HostTrap> {
      auto text = k.block_text(u64_param(c, 0));
      if (!text) return trap("log: invalid block");
      if (base::log::enabled(level, kExtismLogTarget)) {
        base::log::emit(level, kExtismLogTarget, "plugin log", {{"plugin", k.plugin_name}, {"line", *text}});
      }
      return ok();
    });
  }
  if (name == "get_log_level") {
    return fn(sig({}, {I32}), [](HostCall& c) -> std::optional<HostTrap> {
      using L = base::log::Level;
      std::int32_t level = 5;  // nothing enabled
      const L levels[] = {L::trace, L::debug, L::info, L::warn, L::error};
      for (std::int32_t i = 0; i < 5; ++i) {
        if (base::log::enabled(levels[i], kExtismLogTarget)) {
          level = i;
          break;
        }
      }
      set_i32(c, level);
      return ok();
    });
  }
  return std::nullopt;
}

bool read_u32(wasm::GuestMemory* m, std::uint64_t at, std::uint32_t& out) {
  return m && m->read(at, &out, 4);
}
bool write_u32(wasm::GuestMemory* m, std::uint64_t at, std::uint32_t v) { return m && m->write(at, &v, 4); }
bool write_u64(wasm::GuestMemory* m, std::uint64_t at, std::uint64_t v) { return m && m->write(at, &v, 8); }

HostFunction errno_function(const Signature& signature, std::int32_t code) {
  return HostFunction{signature, [code](HostCall& c) -> std::optional<HostTrap> {
                        if (!c.results.empty()) c.results[0] = Value::from_i32(code);
                        return ok();
                      }};
}

std::optional<HostFunction> wasi_function(Kernel& k, const std::string& name, const Signature& signature) {
  const bool errno_result = signature.results == std::vector<ValType>{I32};
  if (name == "proc_exit" && signature == sig({I32}, {})) {
    return HostFunction{signature, [](HostCall& c) -> std::optional<HostTrap> {
                          const int code = c.params.at(0).as_i32();
                          return HostTrap{"plugin exited with code " + std::to_string(code), code};
                        }};
  }
  if (!errno_result) return std::nullopt;
  if ((name == "args_sizes_get" || name == "environ_sizes_get") && signature == sig({I32, I32}, {I32})) {
    return HostFunction{signature, [](HostCall& c) -> std::optional<HostTrap> {
                          const bool okay = write_u32(c.memory, u32_param(c, 0), 0) && write_u32(c.memory, u32_param(c, 1), 0);
                          set_i32(c, okay ? kWasiSuccess : kWasiInval);
                          return ok();
                        }};
  }
  if (name == "args_get" || name == "environ_get" || name == "sched_yield") {
    return errno_function(signature, kWasiSuccess);
  }
  if (name == "clock_time_get" && signature == sig({I32, I64, I32}, {I32})) {
    return HostFunction{signature, [](HostCall& c) -> std::optional<HostTrap> {
                          clockid_t id;
                          switch (u32_param(c, 0)) {
                            case 0: id = CLOCK_REALTIME; break;
                            case 1: id = CLOCK_MONOTONIC; break;
                            case 2: id = CLOCK_PROCESS_CPUTIME_ID; break;
                            case 3: id = CLOCK_THREAD_CPUTIME_ID; break;
                            default: set_i32(c, kWasiInval); return ok();
                          }
                          timespec ts{};
                          clock_gettime(id, &ts);
                          const std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
                                                   static_cast<std::uint64_t>(ts.tv_nsec);
                          set_i32(c, write_u64(c.memory, u32_param(c, 2), ns) ? kWasiSuccess : kWasiInval);
                          return ok();
                        }};
  }
  if (name == "clock_res_get" && signature == sig({I32, I32}, {I32})) {
    return HostFunction{signature, [](HostCall& c) -> std::optional<HostTrap> {
                          set_i32(c, write_u64(c.memory, u32_param(c, 1), 1) ? kWasiSuccess : kWasiInval);
                          return ok();
                        }};
  }
  if (name == "random_get" && signature == sig({I32, I32}, {I32})) {
    return HostFunction{signature, [](HostCall& c) -> std::optional<HostTrap> {
                          const std::uint32_t at = u32_param(c, 0);
                          const std::uint32_t len = u32_param(c, 1);
                          std::vector<std::uint8_t> bytes(len);
                          std::size_t filled = 0;
                          while (filled < len) {
                            const ssize_t got = getrandom(bytes.data() + filled, len - filled, 0);
                            if (got <= 0) break;
                            filled += static_cast<std::size_t>(got);
                          }
                          const bool okay = filled == len && c.memory && c.memory->write(at, bytes.data(), len);
                          set_i32(c, okay ? kWasiSuccess : kWasiInval);
                          return ok();
                        }};
  }
  if (name == "fd_write" && signature == sig({I32, I32, I32, I32}, {I32})) {
    return HostFunction{signature, [&k](HostCall& c) -> std::optional<HostTrap> {
                          const std::uint32_t fd = u32_param(c, 0);
                          if (fd != 1 && fd != 2) {
                            set_i32(c, kWasiBadf);
                            return ok();
                          }
                          const std::uint32_t iovs = u32_param(c, 1);
                          const std::uint32_t count = u32_param(c, 2);
                          std::uint64_t written = 0;
                          for (std::uint32_t i = 0; i < count; ++i) {
                            std::uint32_t base = 0, len = 0;
                            if (!read_u32(c.memory, iovs + 8ULL * i, base) || !read_u32(c.memory, iovs + 8ULL * i + 4, len)) {
                              set_i32(c, kWasiInval);
                              return ok();
                            }
                            std::string chunk(len, '\0');
                            if (len && !c.memory->read(base, chunk.data(), len)) {
                              set_i32(c, kWasiInval);
                              return ok();
                            }
                            k.write_stream(static_cast<int>(fd), chunk);
                            written += len;
                          }
                          set_i32(c, write_u32(c.memory, u32_param(c, 3), static_cast<std::uint32_t>(written))
                                         ? kWasiSuccess
                                         : kWasiInval);
                          return ok();
                        }};
  }
  // No preopened directories: nothing to name a path against.
  if (name == "fd_prestat_get" || name == "fd_prestat_dir_name") return errno_function(signature, kWasiBadf);
  if (name.rfind("path_", 0) == 0) return errno_function(signature, kWasiNotcapable);
  return errno_function(signature, kWasiNosys);
}

// The HTTP declaration's hand-over; the stage decides on size, JSON and timing.
HostFunction register_http_function(Kernel& k, const Signature& signature) {
  return HostFunction{signature, [&k](HostCall& c) -> std::optional<HostTrap> {
                        if (!k.context) return trap("host function called outside a plugin call");
                        const auto request = k.block_text(u64_param(c, 0));
                        if (!request) return trap("host function argument is not a memory block");
                        boost::json::object answer;
                        if (k.context->cancellation && k.context->cancellation->is_cancelled()) {
                          answer = {{"ok", false}, {"error", "plugin invocation cancelled"}};
                        } else if (!k.http_stage) {
                          answer = {{"ok", false}, {"error", "HTTP registration is unavailable"}};
                        } else if (auto r = k.http_stage->submit(*request); !r) {
                          answer = {{"ok", false}, {"error", r.error().display()}};
                        } else {
                          answer = {{"ok", true}, {"data", rl::to_value(*r)}};
                        }
                        const std::uint64_t block = k.new_block(boost::json::serialize(answer));
                        if (block == 0) return trap("host function response allocation failed");
                        set_i64(c, block);
                        return ok();
                      }};
}

std::optional<HostFunction> user_function(Kernel& k, const std::string& name, const Signature& signature) {
  for (core::Capability capability : k.approved) {
    for (std::string_view granted : host_function_names(capability)) {
      if (granted != name) continue;
      if (!(signature == sig({I64}, {I64}))) return std::nullopt;
      if (name == "ostrawind_plugin_register_http") return register_http_function(k, signature);
      if (k.host_state.host_ops && is_plugin_host_function(name)) {
        return HostFunction{signature, [&k, name](HostCall& c) -> std::optional<HostTrap> {
                              const std::uint64_t at = u64_param(c, 0);
                              GuestBlockReader block{
                                  [&k, at]() -> std::optional<std::uint64_t> {
                                    if (!k.live.contains(at)) return std::nullopt;
                                    return k.length(at);
                                  },
                                  [&k, at] { return k.block_text(at).value_or(std::string()); }};
                              auto response = run_plugin_host_function(name, k.context, block, k.host_state);
                              if (!response) return trap(response.error().message);
                              const std::uint64_t out = k.new_block(*response);
                              if (out == 0 && !response->empty()) return trap("host function response allocation failed");
                              set_i64(c, out);
                              return ok();
                            }};
      }
      return HostFunction{signature, [&k](HostCall& c) -> std::optional<HostTrap> {
                            if (!k.context) return trap("host function called outside a plugin call");
                            const std::uint64_t block = k.new_block(kHostFunctionsUnavailable);
                            if (block == 0) return trap("host function response allocation failed");
                            set_i64(c, block);
                            return ok();
                          }};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> host_function_names(core::Capability capability) {
  using C = core::Capability;
  switch (capability) {
    case C::read_files: return {"ostrawind_plugin_file_read"};
    case C::write_files: return {"ostrawind_plugin_file_write"};
    case C::network: return {"ostrawind_plugin_network_request"};
    case C::shell: return {"ostrawind_plugin_shell_exec"};
    case C::model_access: return {"ostrawind_plugin_model_query"};
    case C::session_state: return {"ostrawind_plugin_session_state"};
    case C::emit_message:
      return {"ostrawind_plugin_emit_message", "ostrawind_plugin_emit_card", "ostrawind_plugin_publish_surface"};
    case C::serve_http: return {"ostrawind_plugin_register_http", "ostrawind_plugin_http_stream"};
  }
  return {};
}

std::expected<std::shared_ptr<const CompiledPlugin>, std::string> compile_plugin_wasm(std::string_view bytes,
                                                                                    PluginModuleSpec spec) {
  wasm::Limits limits;
  limits.max_pages = kPluginMemoryMaxPages;
  limits.fuel = kPluginFuel;
  wasm::CompileResult result =
      wasm::compile(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), limits);
  if (!result.module) return std::unexpected(result.error);
  return std::make_shared<const CompiledPlugin>(std::move(result.module), std::move(spec));
}

PluginInstance::~PluginInstance() = default;

std::expected<std::unique_ptr<PluginInstance>, std::string> PluginInstance::create(
    std::shared_ptr<const CompiledPlugin> compiled) {
  std::unique_ptr<PluginInstance> self(new PluginInstance());
  self->compiled_ = std::move(compiled);
  self->kernel_ = std::make_unique<Kernel>();
  Kernel& k = *self->kernel_;
  const PluginModuleSpec& spec = self->compiled_->spec();
  k.plugin_name = spec.plugin_name;
  for (const auto& [key, value] : spec.config) k.config[key] = value;
  k.approved = spec.approved;
  k.host_state.host_ops = spec.host_ops;
  k.host_state.plugin_name = spec.plugin_name;
  using C = core::Capability;
  for (C capability : {C::read_files, C::write_files, C::network, C::shell, C::model_access, C::session_state}) {
    if (spec.approved.contains(capability)) k.host_state.granted.push_back(capability);
  }

  wasm::ImportResolver resolver = [&k](const std::string& module, const std::string& name,
                                       const Signature& signature) -> std::optional<HostFunction> {
    if (module == kExtismEnvModule) return kernel_function(k, name);
    if (module == kWasiModule) return wasi_function(k, name, signature);
    if (module == kExtismUserModule) return user_function(k, name, signature);
    return std::nullopt;
  };
  wasm::InstantiateResult made = wasm::instantiate(self->compiled_->module(), resolver);
  if (!made.instance) return std::unexpected(made.error);
  self->instance_ = std::move(made.instance);
  if (self->instance_->export_exists("_initialize")) {
    std::lock_guard lock(self->mutex_);
    OW_TRY(self->call_locked("_initialize", {}, PluginCallContext{}));
  }
  return self;
}

bool PluginInstance::export_exists(std::string_view name) const {
  return instance_->export_exists(std::string(name));
}

void PluginInstance::set_http_registration_stage(std::shared_ptr<PluginHttpRegistrationStageV1> stage) {
  kernel_->http_stage = std::move(stage);
}

std::shared_ptr<wasm::CancelHandle> PluginInstance::cancel_handle() const { return instance_->cancel_handle(); }

std::expected<std::string, std::string> PluginInstance::call(std::string_view name, std::string_view input,
                                                             const PluginCallContext& context) {
  std::lock_guard lock(mutex_);
  return call_locked(name, input, context);
}

std::expected<std::string, std::string> PluginInstance::call_locked(std::string_view name, std::string_view input,
                                                                    const PluginCallContext& context) {
  const std::string export_name(name);
  auto signature = instance_->export_signature(export_name);
  if (!signature) return std::unexpected("export not found: " + export_name);
  const bool returns_code = signature->results == std::vector<ValType>{I32};
  if (!signature->params.empty() || (!returns_code && !signature->results.empty())) {
    return std::unexpected("export " + export_name + " does not have type () -> i32 or () -> ()");
  }
  Kernel& k = *kernel_;
  k.reset();
  if (!input.empty()) {
    k.input_offset = k.new_block(input);
    if (k.input_offset == 0) return std::unexpected(std::string("plugin input does not fit the kernel memory"));
  }
  k.input_length = input.size();
  k.context = &context;
  wasm::CallOutcome outcome = instance_->call(export_name, {});
  k.context = nullptr;
  k.flush_streams();
  std::string output = k.output.value_or(std::string());
  std::optional<std::string> error = k.error;
  k.reset();
  if (!outcome.ok()) {
    if (outcome.kind == wasm::CallOutcome::Kind::exited && outcome.exit_code == 0) return output;
    return std::unexpected(outcome.message);
  }
  if (returns_code && !outcome.results.empty() && outcome.results[0].as_i32() != 0) {
    if (error && !error->empty()) return std::unexpected(*error);
    return std::unexpected("plugin returned error code " + std::to_string(outcome.results[0].as_i32()));
  }
  return output;
}

}  // namespace ow::extensions
