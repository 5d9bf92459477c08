#include "base/try.hpp"
#include "proc/pipe.hpp"

#include "proc/borrowed_descriptor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

namespace asio = boost::asio;

namespace ow::proc {
namespace {

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct Endpoint {
  int fd = -1;

  void close() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  bool open() const { return fd >= 0; }
};

// Cancellation must unwind the task, not look like an I/O error.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

struct PipeReader::Impl : Endpoint {};
struct PipeWriter::Impl : Endpoint {};

PipeReader::PipeReader(int fd) : impl_(std::make_unique<Impl>()) {
  set_nonblocking(fd);
  impl_->fd = fd;
}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() {
  if (impl_) impl_->close();
}

void PipeReader::close() {
  if (impl_) impl_->close();
}

int PipeReader::native_handle() const { return impl_ ? impl_->fd : -1; }
int PipeWriter::native_handle() const { return impl_ ? impl_->fd : -1; }

Task<std::expected<std::size_t, std::error_code>> PipeReader::read_some(std::span<char> buffer) {
  if (!impl_ || !impl_->open()) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  detail::BorrowedDescriptor stream(co_await asio::this_coro::executor, impl_->fd);
  auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  rethrow_if_aborted(ec);
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  co_return n;
}

Task<std::expected<std::string, std::error_code>> PipeReader::read_to_end() {
  std::string out;
  char chunk[65536];
  for (;;) {
    OW_CO_TRY(auto n, co_await read_some(chunk));
    if (n == 0) co_return out;
    out.append(chunk, n);
  }
}

PipeWriter::PipeWriter(int fd) : impl_(std::make_unique<Impl>()) {
  set_nonblocking(fd);
  impl_->fd = fd;
}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() {
  if (impl_) impl_->close();
}

void PipeWriter::close() {
  if (impl_) impl_->close();
}

Task<std::expected<void, std::error_code>> PipeWriter::write_all(std::string_view bytes) {
  if (!impl_ || !impl_->open()) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  detail::BorrowedDescriptor stream(co_await asio::this_coro::executor, impl_->fd);
  auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  rethrow_if_aborted(ec);
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  co_return std::expected<void, std::error_code>{};
}

}  // namespace ow::proc
