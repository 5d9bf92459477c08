// The client of one language server: the child process in its own group speaking LSP over its
// standard input and output, the initialize handshake, requests with time-outs, cancellation and
// the one content-modified retry, document cycles, and the shutdown that never leaves the server
// running. Calls block their thread (run them on the blocking pool); one reader thread per
// client routes what the server sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "lsp/diagnostics_store.hpp"
#include "lsp/error.hpp"
#include "proc/child.hpp"
#include "proc/process_group.hpp"
#include "lsp/trace.hpp"

namespace ow::lsp {

struct ClientSpawnSpec {
  std::string server_id;
  std::string command;
  std::vector<std::string> args;
  std::filesystem::path root;
  std::optional<std::string> language_id;
  std::optional<std::filesystem::path> stderr_log;
  std::optional<boost::json::value> initialization_options;
  std::chrono::milliseconds initialize_timeout{30000};
  std::chrono::milliseconds shutdown_timeout{5000};
  std::optional<ProtocolTraceHandle> trace;
  std::map<std::string, boost::json::value> settings;
  std::map<std::string, std::string> env;
};

struct RawError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
};

struct RawResponse {
  std::optional<boost::json::value> result;   // absent for none or null
  std::optional<RawError> error;
  bool server_gone = false;
};

struct RequestSpec {
  std::string action_label;
  std::string method;
  boost::json::value params;
  std::chrono::nanoseconds timeout{};
};

struct CallResponse {
  std::vector<PublishedDiagnostics> diagnostics;   // the client's diagnostics log when the answer came
  RawResponse response;
  bool retried_after_content_modified = false;
  bool nonempty_result_seen = false;
};

// How a blocked call learns that its caller gave up: `cancelled` when the turn was cancelled
// (the server is told), `abandoned` when the caller simply went away (nothing is sent).
struct CallWatch {
  std::function<bool()> cancelled;
  std::function<bool()> abandoned;
  bool is_cancelled() const { return cancelled && cancelled(); }
  bool is_abandoned() const { return abandoned && abandoned(); }
};

// The method table every outgoing request is checked against.
bool is_supported_method(std::string_view method);

// Null device when no path; else the log opened for appending, created or switched to 0600.
// -1 when no file could be opened (stderr is then discarded).
int open_stderr_log(const std::optional<std::filesystem::path>& path);
std::string spawn_failure_text(std::string_view detail, const std::optional<std::filesystem::path>& log);
std::string workspace_folder_name(const std::filesystem::path& root);
// The last (at most) 4096 bytes of the log, trimmed; nothing when empty or unreadable.
std::optional<std::string> stderr_tail(const std::filesystem::path& log);
// file:// URL of an absolute path, percent-encoded.
std::string file_uri(const std::filesystem::path& path);
// Absent when the text is not a file URI.
std::optional<std::filesystem::path> uri_to_path(std::string_view uri);

class Client;
using ClientHandle = std::shared_ptr<Client>;

// One document held open in its server (didOpen ... didClose), with the client's document lock:
// what the server publishes for it meanwhile is kept. Dropped without `close`, the document is
// forgotten by the store but the server is not told.
class DocumentCycle {
 public:
  ~DocumentCycle();
  DocumentCycle(const DocumentCycle&) = delete;
  DocumentCycle& operator=(const DocumentCycle&) = delete;

  const std::string& uri() const { return uri_; }
  // The batches published since the didOpen, in arrival order.
  std::vector<PublishedDiagnostics> diagnostics() const;
  // didClose. When it cannot be handed over, the server is shut down and the client's clean-up
  // hook runs before the error is returned.
  std::expected<void, LspError> close();

 private:
  friend class Client;
  DocumentCycle(Client& client, std::string uri, std::uint64_t baseline, std::unique_lock<std::timed_mutex> lock)
      : client_(client), uri_(std::move(uri)), baseline_(baseline), lock_(std::move(lock)) {}
  Client& client_;
  std::string uri_;
  std::uint64_t baseline_ = 0;
  bool open_ = true;
  std::unique_lock<std::timed_mutex> lock_;
};

class Client {
 public:
  // Starts the server and runs the handshake. A failure after the start shuts the server down.
  static std::expected<ClientHandle, LspError> spawn(ClientSpawnSpec spec, const CallWatch& watch = {});

  // Kills the process group of a server that was not shut down.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // shutdown, exit, a bounded wait for the exit, then SIGKILL and the group. Never fails.
  void shutdown();
  // The same, with every wait also ended by `bound`.
  void shutdown_by(std::optional<std::chrono::steady_clock::time_point> bound);
  // Called once when a document could not be closed (the server was shut down for it).
  void set_cleanup_hook(std::function<void()> hook);
  // SIGKILL for the server and its group, unless it is already gone.
  void kill_now();

  std::expected<CallResponse, LspError> call_with_content_modified_retry(const RequestSpec& spec,
                                                                         const CallWatch& watch = {});
  // The request inside its own document cycle (didOpen ... didClose); a content-modified answer
  // is retried once in a second cycle opened with version 2.
  std::expected<CallResponse, LspError> call_with_document(const RequestSpec& spec, const std::string& uri,
                                                           const std::string& text,
                                                           const std::optional<std::string>& language_id,
                                                           const CallWatch& watch = {});
  // The same with further documents open beside the request's own for the cycle, in the server's
  // language: a server that answers from its index sees their text as it is now (a rename of a
  // symbol other files hold). Opened after the request's document and each settled by a
  // document-symbol request before the request goes; closed before it.
  struct BesideDocument {
    std::string uri;
    std::string text;
  };
  std::expected<CallResponse, LspError> call_with_documents(const RequestSpec& spec, const std::string& uri,
                                                            const std::string& text,
                                                            const std::vector<BesideDocument>& beside,
                                                            const CallWatch& watch = {});

  // Opens the document for as long as the cycle lives; waits for the document lock (the watch
  // ends the wait with Cancelled).
  std::expected<std::unique_ptr<DocumentCycle>, LspError> open_document(const std::string& uri, const std::string& text,
                                                                        const std::optional<std::string>& language_id,
                                                                        const CallWatch& watch = {});
  // Every batch of the diagnostics log.
  std::vector<PublishedDiagnostics> diagnostics_snapshot() const { return diagnostics_.snapshot(); }
  // True when the initialize result advertises pull diagnostics (a "diagnosticProvider" object).
  bool advertises_pull_diagnostics() const;
  // The notification "workspace/didRenameFiles" for one renamed file (not traced).
  std::expected<void, LspError> did_rename_files(const std::string& old_uri, const std::string& new_uri);

  LspError decorate_server_death(LspError error) const;
  std::optional<boost::json::value> initialize_capabilities() const;
  bool nonempty_result_seen() const;
  bool transport_closed() const;
  const ClientSpawnSpec& spec() const { return spec_; }
  pid_t pid() const { return pid_; }
  // The identifier the next request will take.
  std::uint32_t next_request_id() const { return next_id_.load(); }

  // One attempt, without the retry (the handshake, the shutdown and tests).
  std::expected<RawResponse, LspError> attempt_call(const RequestSpec& spec, std::chrono::steady_clock::time_point started,
                                                    const CallWatch& watch);

  explicit Client(ClientSpawnSpec spec);   // use spawn

 private:
  friend class DocumentCycle;
  struct Pending;
  struct Outcome;

  std::expected<void, LspError> start_process();
  std::expected<void, LspError> handshake(const CallWatch& watch);
  void reader_loop();
  void handle_message(boost::json::value message);
  void handle_server_request(const std::string& method, const boost::json::value& id, const boost::json::value* params);
  void handle_notification(const std::string& method, const boost::json::value* params);
  bool write_raw(const std::string& bytes);
  bool send_json(const boost::json::value& message);
  bool notify(std::string_view method, const boost::json::value& params);
  void send_cancel_request(std::int64_t id);
  std::expected<std::pair<std::shared_ptr<Pending>, std::int64_t>, LspError> start_call(std::string_view method,
                                                                                     const boost::json::value& params);
  // Waits for the answer until the deadline or the watch; nothing on time-out, cancellation or abandonment.
  std::optional<Outcome> wait_answer(const std::shared_ptr<Pending>& pending, std::chrono::steady_clock::time_point deadline,
                                     const CallWatch* watch, bool* cancelled, bool* abandoned);
  std::expected<CallResponse, LspError> finalize_call_response(std::string_view method,
                                                              std::expected<RawResponse, LspError> outcome, bool retried);
  std::expected<CallResponse, LspError> call_in_cycle(const RequestSpec& spec, const std::string& uri,
                                                      const std::string& text,
                                                      const std::optional<std::string>& language_id,
                                                      const std::vector<BesideDocument>& beside,
                                                      const CallWatch& watch);
  // The cycle's baseline in the diagnostics log.
  std::expected<std::uint64_t, LspError> did_open(const std::string& uri, const std::string& text,
                                                  const std::optional<std::string>& language_id, std::int32_t version);
  std::expected<void, LspError> did_close(const std::string& uri);
  bool lock_document(const CallWatch& watch);
  // A document the server could not be told to close: the server goes and the hook runs.
  void cleanup_after_failed_close();
  void stop_reader();
  void reap_or_kill();

  ClientSpawnSpec spec_;
  pid_t pid_ = 0;
  std::optional<proc::Child> child_;
  std::optional<proc::PipeWriter> stdin_pipe_;   // both non-blocking; the raw descriptors below are theirs
  std::optional<proc::PipeReader> stdout_pipe_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::optional<proc::ProcessGroupGuard> guard_;
  bool reaped_ = false;
  std::mutex child_mutex_;

  std::mutex send_mutex_;
  std::mutex write_mutex_;
  std::atomic<std::uint32_t> next_id_{0};

  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  std::optional<std::string> close_failure_;   // transport failure text that ended the loop
  bool nonempty_seen_ = false;
  std::optional<boost::json::value> capabilities_;
  std::function<void()> cleanup_hook_;

  DiagnosticsStore diagnostics_;
  std::timed_mutex document_mutex_;
  std::thread reader_;
};

}  // namespace ow::lsp
