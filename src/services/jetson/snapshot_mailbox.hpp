#pragma once
// Hands snapshots from the sampling thread to the event loop through an eventfd that the loop
// waits on like any other descriptor.
//
// Why not a post to the loop: a post from another thread wakes the loop while it still holds
// the loop's queue lock, so the loop thread wakes only to block on that lock once more (an
// extra switch and three futex calls for every sample). Here the sampling thread makes one
// write and never touches the loop's lock; the loop reads the eventfd and takes every
// snapshot put so far, in the order they were put.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "services/jetson/metrics_snapshot.hpp"
#include "services/jetson/sampling_loops.hpp"

namespace services::jetson {

class SnapshotMailbox {
 public:
  // Snapshots put and not yet taken by the loop; a further put fails, so that a loop that has
  // stopped taking them cannot make memory grow.
  static constexpr std::size_t MAX_WAITING = 64;

  SnapshotMailbox();  // fails with std::system_error when no eventfd can be made
  ~SnapshotMailbox();
  SnapshotMailbox(const SnapshotMailbox&) = delete;
  SnapshotMailbox& operator=(const SnapshotMailbox&) = delete;

  // Any thread; never waits (one lock-free push and one write). Fails when MAX_WAITING
  // snapshots are waiting or the eventfd cannot be written.
  void put(MetricsSnapshot snapshot);
  // Every snapshot put so far, oldest first. One taking thread (the loop).
  std::vector<MetricsSnapshot> take();
  int descriptor() const noexcept { return fd_; }

 private:
  struct Node {
    MetricsSnapshot snapshot;
    Node* next = nullptr;
  };
  std::atomic<Node*> head_{nullptr};  // newest first
  std::atomic<std::size_t> waiting_{0};
  int fd_ = -1;
};

// Runs on the loop until cancelled: calls `on_metrics_cb` with every snapshot put into
// `mailbox`, in order.
boost::asio::awaitable<void> deliver_snapshots(std::shared_ptr<SnapshotMailbox> mailbox,
                                               MetricsCallback on_metrics_cb);

}  // namespace services::jetson
