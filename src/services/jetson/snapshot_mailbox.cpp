#include "services/jetson/snapshot_mailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/runtime.hpp"

namespace services::jetson {

namespace asio = boost::asio;

SnapshotMailbox::SnapshotMailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SnapshotMailbox::~SnapshotMailbox() {
  Node* n = head_.exchange(nullptr);
  while (n) delete std::exchange(n, n->next);
  ::close(fd_);
}

void SnapshotMailbox::put(MetricsSnapshot snapshot) {
  if (waiting_.fetch_add(1) >= MAX_WAITING) {
    waiting_.fetch_sub(1);
    throw std::runtime_error("the event loop has not taken the last " + std::to_string(MAX_WAITING) +
                             " snapshots; sample dropped");
  }
  auto* node = new Node{std::move(snapshot)};
  node->next = head_.load(std::memory_order_relaxed);
  while (
      !head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
  const std::uint64_t one = 1;
  // The counter of an eventfd cannot reach its limit here: the loop reads it back to zero.
  if (::write(fd_, &one, sizeof one) < 0 && errno != EAGAIN)
    throw std::system_error(errno, std::generic_category(), "eventfd write");
}

std::vector<MetricsSnapshot> SnapshotMailbox::take() {
  Node* n = head_.exchange(nullptr, std::memory_order_acquire);
  std::vector<MetricsSnapshot> out;
  for (Node* p = n; p; p = p->next) out.emplace_back();
  std::size_t i = out.size();
  while (n) {
    out[--i] = std::move(n->snapshot);  // newest first in the list, oldest first out
    delete std::exchange(n, n->next);
  }
  waiting_.fetch_sub(out.size());
  return out;
}

asio::awaitable<void> deliver_snapshots(std::shared_ptr<SnapshotMailbox> mailbox,
                                        MetricsCallback on_metrics_cb) {
  const int fd = ::dup(mailbox->descriptor());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  asio::posix::stream_descriptor events(co_await asio::this_coro::executor, fd);
  for (;;) {
    // A read, not a wait for readiness: the read is tried before the wait is armed, so a put
    // made while the snapshots were being delivered is never missed.
    std::uint64_t count = 0;
    auto [ec, n] = co_await events.async_read_some(asio::buffer(&count, sizeof count),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      throw std::system_error(ec, "snapshot eventfd");
    }
    for (auto& snapshot : mailbox->take()) on_metrics_cb(std::move(snapshot));
  }
}

}  // namespace services::jetson
