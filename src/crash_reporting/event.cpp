#include "crash_reporting/event.hpp"

#include <algorithm>


#include <boost/json/array.hpp>
#include <boost/json/string.hpp>


namespace ow::crash_reporting {
namespace json = boost::json;
namespace {

void put(json::object& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

json::array strings(const std::vector<std::string>& values) {
  json::array out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

json::object frame_json(const Frame& f) {
  json::object out;
  put(out, "function", f.function);
  put(out, "symbol", f.symbol);
  put(out, "module", f.module);
  put(out, "package", f.package);
  put(out, "filename", f.filename);
  put(out, "abs_path", f.abs_path);
  if (f.lineno) out["lineno"] = *f.lineno;
  if (f.colno) out["colno"] = *f.colno;
  put(out, "instruction_addr", f.instruction_addr);
  put(out, "symbol_addr", f.symbol_addr);
  put(out, "image_addr", f.image_addr);
  if (f.in_app) out["in_app"] = *f.in_app;
  if (!f.pre_context.empty()) out["pre_context"] = strings(f.pre_context);
  put(out, "context_line", f.context_line);
  if (!f.post_context.empty()) out["post_context"] = strings(f.post_context);
  if (!f.vars.empty()) out["vars"] = f.vars;
  return out;
}

json::object stacktrace_json(const Stacktrace& s) {
  json::array frames;
  for (const Frame& f : s.frames) frames.emplace_back(frame_json(f));
  json::object out{{"frames", std::move(frames)}};
  if (!s.registers.empty()) {
    json::object registers;
    for (const auto& [k, v] : s.registers) registers[k] = v;
    out["registers"] = std::move(registers);
  }
  return out;
}

void put(json::object& out, std::string_view key, const std::optional<Stacktrace>& value) {
  if (value) out[key] = stacktrace_json(*value);
}

template <class Map>
json::object string_map(const Map& map) {
  json::object out;
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

std::string event_id_text(const base::Uuid& id) {
  std::string text = id.to_string();
  std::erase(text, '-');
  return text;
}

json::object event_json(const Event& e) {
  json::object out;
  out["event_id"] = event_id_text(e.event_id);
  const auto seconds = std::chrono::duration<double>(e.timestamp.time_since_epoch()).count();
  out["timestamp"] = seconds;
  out["level"] = e.level;
  out["platform"] = e.platform;
  put(out, "message", e.message);
  if (e.logentry) {
    json::array params(e.logentry->params.begin(), e.logentry->params.end());
    out["logentry"] = json::object{{"message", e.logentry->message}, {"params", std::move(params)}};
  }
  put(out, "culprit", e.culprit);
  put(out, "transaction", e.transaction);
  put(out, "template", e.template_name);
  put(out, "logger", e.logger);
  put(out, "server_name", e.server_name);
  put(out, "dist", e.dist);
  put(out, "release", e.release);
  put(out, "environment", e.environment);
  if (e.user) out["user"] = *e.user;
  if (e.request) out["request"] = *e.request;
  if (!e.contexts.empty()) {
    json::object contexts;
    for (const auto& [key, context] : e.contexts) {
      json::object body = context.fields;
      body["type"] = context.type;
      contexts[key] = std::move(body);
    }
    out["contexts"] = std::move(contexts);
  }
  if (!e.tags.empty()) out["tags"] = string_map(e.tags);
  if (!e.extra.empty()) out["extra"] = e.extra;
  if (e.fingerprint != kDefaultFingerprint) out["fingerprint"] = strings(e.fingerprint);
  if (!e.breadcrumbs.empty()) {
    json::array values(e.breadcrumbs.begin(), e.breadcrumbs.end());
    out["breadcrumbs"] = json::object{{"values", std::move(values)}};
  }
  if (e.debug_meta && !e.debug_meta->empty()) out["debug_meta"] = *e.debug_meta;
  if (!e.modules.empty()) out["modules"] = string_map(e.modules);
  if (e.sdk) {
    json::array packages(e.sdk->packages.begin(), e.sdk->packages.end());
    json::object sdk{{"name", e.sdk->name}, {"version", e.sdk->version}};
    if (!e.sdk->integrations.empty()) sdk["integrations"] = strings(e.sdk->integrations);
    if (!packages.empty()) sdk["packages"] = std::move(packages);
    out["sdk"] = std::move(sdk);
  }
  if (!e.exceptions.empty()) {
    json::array values;
    for (const Exception& x : e.exceptions) {
      json::object item{{"type", x.type}};
      put(item, "value", x.value);
      put(item, "module", x.module);
      if (x.mechanism) item["mechanism"] = *x.mechanism;
      put(item, "stacktrace", x.stacktrace);
      put(item, "raw_stacktrace", x.raw_stacktrace);
      values.emplace_back(std::move(item));
    }
    out["exception"] = json::object{{"values", std::move(values)}};
  }
  if (!e.threads.empty()) {
    json::array values;
    for (const Thread& t : e.threads) {
      json::object item;
      put(item, "id", t.id);
      put(item, "name", t.name);
      put(item, "stacktrace", t.stacktrace);
      put(item, "raw_stacktrace", t.raw_stacktrace);
      values.emplace_back(std::move(item));
    }
    out["threads"] = json::object{{"values", std::move(values)}};
  }
  put(out, "stacktrace", e.stacktrace);
  return out;
}

}  // namespace ow::crash_reporting
