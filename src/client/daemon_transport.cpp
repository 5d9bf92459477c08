// The transport's errors, its construction and event streams, its feedback calls, and the lease
// and lifetime calls it bounds in time.
#include "client/daemon_transport.hpp"

#include <fmt/format.h>

#include "client/daemon_transport_lift.hpp"
#include "rt/timeout.hpp"

namespace ow::client {
namespace {

template <class T>
using Result = ProductionDaemonTransport::Result<T>;

// The call bounded to 10 s; at the bound it is dropped, which removes its transfer.
template <class T, class E>
Result<T> bounded(std::string_view label, rt::Task<std::expected<T, E>> call) {
  Result<T> lifted = lift(std::move(call));
  const auto bound = std::chrono::duration_cast<rt::Duration>(kTransportBound);
  auto outcome = co_await rt::timeout_joined(bound, std::move(lifted));
  if (!outcome) co_return std::unexpected(TuiTransportError{TuiTransportError::Timeout{
      label, std::chrono::duration_cast<std::chrono::milliseconds>(kTransportBound)}});
  co_return std::move(*outcome);
}

Result<std::string> artifact(rt::Task<std::expected<std::string, FeedbackArtifactRetrieveError>> call) {
  auto bytes = co_await std::move(call);
  if (bytes) co_return std::move(*bytes);
  FeedbackArtifactRetrieveError& error = bytes.error();
  if (auto* t = std::get_if<FeedbackArtifactRetrieveError::Transport>(&error.v))
    co_return std::unexpected(wrap(ClientError{ClientError::Request{std::move(t->error)}}));
  if (error.is_invalid_retrieval_mode())
    co_return std::unexpected(TuiTransportError{TuiTransportError::Stream{"feedback_invalid_retrieval_mode"}});
  co_return std::unexpected(TuiTransportError{TuiTransportError::Stream{error.display()}});
}

Result<ProductionEventStream> open_ready(EventStream stream) {
  auto opened = co_await stream.wait_until_open();
  if (!opened) co_return std::unexpected(TuiTransportError::from(std::move(opened.error())));
  co_return ProductionEventStream(std::move(stream));
}

}  // namespace

TuiTransportError TuiTransportError::from(StreamError error) { return {Stream{error.display()}}; }

std::string TuiTransportError::display() const {
  if (const auto* e = std::get_if<Http>(&v)) return e->error.display();
  if (const auto* e = std::get_if<Client>(&v)) return e->error.display();
  if (const auto* e = std::get_if<Stream>(&v)) return "event stream error: " + e->text;
  const auto& t = std::get<Timeout>(v);
  return fmt::format("{} timed out after {}s", t.label, std::chrono::duration_cast<std::chrono::seconds>(t.limit).count());
}

bool TuiTransportError::is_missing_job() const {
  const auto* http = std::get_if<Http>(&v);
  if (!http) return false;
  const auto* missing = std::get_if<HttpError::NotFound>(&http->error.v);
  return missing && missing->code == "job_not_found";
}

bool TuiTransportError::is_missing_jobs_anchor() const {
  const auto* http = std::get_if<Http>(&v);
  if (!http) return false;
  const auto* refused = std::get_if<HttpError::Unprocessable>(&http->error.v);
  return refused && refused->code == "anchor_not_found";
}

ProductionEventStream::ProductionEventStream(EventStream stream) : stream_(std::make_unique<EventStream>(std::move(stream))) {}

rt::Task<std::optional<TuiStreamItem>> ProductionEventStream::next() {
  auto item = co_await stream_->next();
  if (!item) co_return std::nullopt;
  if (!*item) co_return std::optional<TuiStreamItem>(std::unexpected(item->error().display()));
  co_return std::optional<TuiStreamItem>(std::move(**item));
}

ProductionDaemonTransport::ProductionDaemonTransport(std::shared_ptr<const HttpClient> client) : client_(std::move(client)) {}

std::expected<ProductionDaemonTransport, std::string> ProductionDaemonTransport::from_base_url(std::string base_url,
                                                                                                std::string_view token) {
  auto client = HttpClient::with_bearer_token(std::move(base_url), token);
  if (!client) return std::unexpected("failed to build daemon transport: " + client.error());
  return ProductionDaemonTransport(std::make_shared<const HttpClient>(std::move(*client)));
}

Result<core::FeedbackReportResponseV1> ProductionDaemonTransport::report_feedback(
    core::FeedbackReportRequestV1 request) const {
  return lift(client_->report_feedback(std::move(request)));
}
Result<core::FeedbackDaemonLogMetaV1> ProductionDaemonTransport::get_feedback_daemon_log_meta() const {
  return lift(client_->get_feedback_daemon_log_meta());
}
Result<core::FeedbackArtifactManifest> ProductionDaemonTransport::get_feedback_artifact_manifest() const {
  return lift(client_->get_feedback_artifact_manifest());
}
Result<std::string> ProductionDaemonTransport::get_feedback_artifact(std::string artifact_id, std::string version_token,
                                                                     core::FeedbackArtifactKind kind,
                                                                     ArtifactRetrievalMode mode,
                                                                     std::optional<std::string> correlation_id) const {
  return artifact(client_->get_feedback_artifact(std::move(artifact_id), std::move(version_token), std::move(kind), mode,
                                                 std::move(correlation_id)));
}

Result<core::TuiAttachHeartbeatResponse> ProductionDaemonTransport::heartbeat_tui_attachment(
    core::TuiAttachHeartbeatRequest request) const {
  return bounded("TUI lease heartbeat", client_->heartbeat_tui_attachment(std::move(request)));
}
Result<void> ProductionDaemonTransport::release_tui_attachment(core::TuiAttachmentLeaseId lease_id) const {
  return bounded("TUI lease release", client_->release_tui_attachment(lease_id));
}
Result<void> ProductionDaemonTransport::terminate() const { return bounded("daemon terminate", client_->terminate_ignoring_body()); }

std::expected<ProductionEventStream, TuiTransportError> ProductionDaemonTransport::open_event_stream() const {
  auto stream = EventStream::connect(client_->connection(), event_stream_url(client_->base_url()));
  if (!stream) return std::unexpected(TuiTransportError::from(std::move(stream.error())));
  return ProductionEventStream(std::move(*stream));
}

Result<ProductionEventStream> ProductionDaemonTransport::open_event_stream_ready() const {
  auto stream = EventStream::connect(client_->connection(), event_stream_url(client_->base_url()));
  if (!stream) return [](TuiTransportError error) -> Result<ProductionEventStream> {
    co_return std::unexpected(std::move(error));
  }(TuiTransportError::from(std::move(stream.error())));
  return open_ready(std::move(*stream));
}

}  // namespace ow::client
