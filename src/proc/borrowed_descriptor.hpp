// Internal: an Asio descriptor for the length of one operation on a descriptor we keep owning.
// An Asio I/O object belongs to the io_context of the task that created it, and a child or a
// pipe end may outlive that runtime (or move to another), so none is kept between operations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace ow::proc::detail {

class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const boost::asio::any_io_executor& executor, int fd) : stream_(executor, fd) {}
  // Hands the descriptor back (cancelling what is still pending) instead of closing it.
  ~BorrowedDescriptor() { stream_.release(); }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;

  boost::asio::posix::stream_descriptor& operator*() { return stream_; }
  boost::asio::posix::stream_descriptor* operator->() { return &stream_; }

 private:
  boost::asio::posix::stream_descriptor stream_;
};

}  // namespace ow::proc::detail
