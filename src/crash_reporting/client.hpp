// The Sentry-protocol client: options, a scope of tags, contexts and attachments, the client
// that prepares an event and hands its envelope to a transport, and the hub a client is bound
// to. The process's main hub holds the crash-reporting client; a feedback report builds a hub
// of its own. Transports are made by a factory, which tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash_reporting/dsn.hpp"
#include "crash_reporting/event.hpp"

namespace ow::crash_reporting {

// What became of one envelope: delivered means the endpoint answered 2xx.
struct DeliveryResult {
  bool delivered = false;
  std::string error;   // the transport's or the endpoint's failure, when not delivered
};

struct Envelope {
  base::Uuid event_id;
  std::string body;    // the serialised envelope
  std::function<void(const DeliveryResult&)> on_done;   // may be empty
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues the envelope; never blocks on the network.
  virtual void send_envelope(Envelope envelope) = 0;
  // Whether everything queued before the call was sent (delivered or failed) within `timeout`.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Flushes for at most `timeout`, then stops; later envelopes are dropped.
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

struct ClientOptions;
using TransportFactory = std::function<std::shared_ptr<Transport>(const ClientOptions&)>;

struct ClientOptions {
  std::optional<Dsn> dsn;   // none: the client sends nothing
  std::string release;
  std::string environment;
  std::vector<std::string> integrations;   // names, for the event's SDK block
  std::function<std::optional<Event>(Event)> before_send;
  std::shared_ptr<TransportFactory> transport;   // none: the HTTP transport
};

// POSTs each envelope to the DSN's envelope endpoint with the X-Sentry-Auth header, from a
// thread of its own.
std::shared_ptr<Transport> make_http_transport(const ClientOptions& options);

class Scope {
 public:
  void set_tag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  void set_context(std::string key, Context context) { contexts_[std::move(key)] = std::move(context); }
  void add_attachment(Attachment attachment) { attachments_.push_back(std::move(attachment)); }
  // Tags and contexts the event does not set itself.
  void apply(Event& event) const;
  const std::vector<Attachment>& attachments() const { return attachments_; }

 private:
  std::map<std::string, std::string> tags_;
  std::map<std::string, Context> contexts_;
  std::vector<Attachment> attachments_;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills in the event (id, time, release, environment, SDK, the scope), runs the before-send
  // hook and queues the envelope with the scope's attachments. The nil UUID when nothing was
  // queued: no DSN, the client closed, or the hook dropped the event. `on_done` hears of the
  // delivery of what was queued.
  base::Uuid capture_event(Event event, const Scope* scope = nullptr,
                           std::function<void(const DeliveryResult&)> on_done = {});
  bool flush(std::chrono::milliseconds timeout);
  // Flushes, then shuts the transport down; afterwards nothing is captured.
  bool close(std::chrono::milliseconds timeout);
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<Transport> transport_;
  std::mutex mutex_;
  bool closed_ = false;
};

class Hub {
 public:
  void bind_client(std::shared_ptr<Client> client);
  std::shared_ptr<Client> client() const;
  void configure_scope(const std::function<void(Scope&)>& configure);
  base::Uuid capture_event(Event event, std::function<void(const DeliveryResult&)> on_done = {});

  // The process's main hub (crash reporting).
  static Hub& main();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
  Scope scope_;
};

// The envelope text: a header line, the event item, then one item per attachment.
std::string envelope_body(const Event& event, const std::optional<Dsn>& dsn, const std::vector<Attachment>& attachments);

// "ostrawind@{version}" and the client name in the auth header.
std::string release_name();
std::string_view program_version();

}  // namespace ow::crash_reporting
