// The event model of the Sentry protocol, with the fields the privacy filter touches, and its
// JSON form. Free-form parts (user, request, breadcrumbs, extra, debug metadata, a frame's
// variables, an exception's mechanism) stay JSON objects: nothing here reads inside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/uuid.hpp"

namespace ow::crash_reporting {

struct Frame {
  std::optional<std::string> function;
  std::optional<std::string> symbol;
  std::optional<std::string> module;
  std::optional<std::string> package;
  std::optional<std::string> filename;
  std::optional<std::string> abs_path;
  std::optional<std::uint64_t> lineno;
  std::optional<std::uint64_t> colno;
  std::optional<std::string> instruction_addr;
  std::optional<std::string> symbol_addr;
  std::optional<std::string> image_addr;
  std::optional<bool> in_app;
  std::vector<std::string> pre_context;
  std::optional<std::string> context_line;
  std::vector<std::string> post_context;
  boost::json::object vars;
};

struct Stacktrace {
  std::vector<Frame> frames;
  std::map<std::string, std::string> registers;
};

struct Exception {
  std::string type;
  std::optional<std::string> value;
  std::optional<std::string> module;
  std::optional<boost::json::object> mechanism;
  std::optional<Stacktrace> stacktrace;
  std::optional<Stacktrace> raw_stacktrace;
};

struct Thread {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<Stacktrace> stacktrace;
  std::optional<Stacktrace> raw_stacktrace;
};

struct LogEntry {
  std::string message;
  std::vector<boost::json::value> params;
};

struct Sdk {
  std::string name;
  std::string version;
  std::vector<std::string> integrations;
  std::vector<boost::json::object> packages;
};

// A context is typed ("os", "device", ...); `fields` are its members besides "type".
struct Context {
  std::string type;
  boost::json::object fields;
};

struct Attachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

inline const std::vector<std::string> kDefaultFingerprint = {"{{ default }}"};

struct Event {
  base::Uuid event_id;
  std::chrono::system_clock::time_point timestamp{};
  std::string level = "error";
  std::string platform = "native";
  std::optional<std::string> message;
  std::optional<LogEntry> logentry;
  std::optional<std::string> culprit;
  std::optional<std::string> transaction;
  std::optional<std::string> template_name;
  std::optional<std::string> logger;
  std::optional<std::string> server_name;
  std::optional<std::string> dist;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<boost::json::object> user;
  std::optional<boost::json::object> request;
  std::map<std::string, Context> contexts;
  std::map<std::string, std::string> tags;
  boost::json::object extra;
  std::vector<std::string> fingerprint = kDefaultFingerprint;
  std::vector<boost::json::object> breadcrumbs;
  std::optional<boost::json::object> debug_meta;
  std::map<std::string, std::string> modules;
  std::optional<Sdk> sdk;
  std::vector<Exception> exceptions;
  std::vector<Thread> threads;
  std::optional<Stacktrace> stacktrace;
};

// The event's JSON; members that are absent or empty are left out, and so is the default
// fingerprint.
boost::json::object event_json(const Event& event);
// The event id as the protocol writes it: 32 lower-case hex digits.
std::string event_id_text(const base::Uuid& id);

}  // namespace ow::crash_reporting
