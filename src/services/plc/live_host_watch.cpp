#include "services/plc/live_host_watch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "services/plc/opcua_client.hpp"

namespace services::plc {

namespace asio = boost::asio;

OpeningGate& opening_gate() {
  // Never destroyed: device tasks may still hold turns while static objects are torn down.
  static OpeningGate& gate = *new OpeningGate(MAX_OPENING_SESSIONS);
  return gate;
}

LiveHostOrder& live_host_order() {
  static LiveHostOrder& order = *new LiveHostOrder();
  return order;
}

LiveHostOrder::LiveHostOrder() : gate_(&opening_gate()), clock_(&steady_task_clock()) {}

OpeningGate::Place LiveHostOrder::place_for(std::uint32_t address) const {
  OpeningGate::Place place;
  if (!live_) return place;
  place.key = address;
  place.keyed = true;
  place.first = live_->is_live(address, clock_->now());
  return place;
}

void LiveHostOrder::show_life(std::uint32_t address, bool announcement) {
  if (!live_ || !live_->note(address, clock_->now(), announcement)) return;
  if (gate_->promote(address)) return;
  if (auto it = backing_off_.find(address); it != backing_off_.end()) {
    BackOffWake* wake = it->second;
    backing_off_.erase(it);
    wake->woken = true;
    wake->timer->cancel();
  }
}

void LiveHostOrder::start(services::utils::Ipv4Network subnet, std::uint32_t own_address,
                          std::size_t capacity, LiveHosts::Clock::duration ttl) {
  live_ = std::make_unique<LiveHosts>(subnet, own_address, capacity, ttl);
}

void LiveHostOrder::stop() {
  live_.reset();
  backing_off_.clear();
}

LiveHostOrder::BackOffGuard::BackOffGuard(LiveHostOrder& order, std::uint32_t address, BackOffWake* wake) {
  if (!order.active()) return;
  if (order.backing_off_.try_emplace(address, wake).second) {
    order_ = &order;
    address_ = address;
    wake_ = wake;
  }
}

LiveHostOrder::BackOffGuard::~BackOffGuard() {
  if (!order_) return;
  auto it = order_->backing_off_.find(address_);
  if (it != order_->backing_off_.end() && it->second == wake_) order_->backing_off_.erase(it);
}

namespace {

// A neighbour table holds at most a few thousand entries (the kernel's garbage-collection
// ceiling); anything beyond this is not read.
constexpr std::size_t MAX_NEIGHBOUR_LISTING = 512 * 1024;
// Packets taken from the socket in one step of the loop before giving way.
constexpr int PACKETS_PER_STEP = 64;

std::optional<std::string> read_bounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 16384> buf;
  while (text.size() < MAX_NEIGHBOUR_LISTING) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

LiveHostWatch::LiveHostWatch(const services::utils::LocalSubnet& subnet, LiveWatchSettings settings,
                             LiveHostOrder& order, ConsoleSink& console, TaskClock& clock)
    : settings_(std::move(settings)), order_(order), clock_(clock) {
  services::utils::Ipv4Network network = services::utils::parse_ipv4_network(subnet.cidr);
  // The watched block is the one that was expanded into device tasks.
  if (network.prefix < services::utils::WIDEST_SCANNED_PREFIX) {
    const std::optional<std::uint32_t> own = services::utils::parse_ipv4_address(subnet.local_address);
    if (own && network.contains(*own)) network.address = *own;
    network.prefix = services::utils::WIDEST_SCANNED_PREFIX;
  }
  const std::uint32_t own = services::utils::parse_ipv4_address(subnet.local_address).value_or(0);
  order_.start(network, own, settings_.capacity, settings_.ttl);

  std::string arp_state;
  if (settings_.packet_socket) {
    packet_fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (packet_fd_ < 0) {
      const int err = errno;
      arp_state = err == EPERM || err == EACCES ? "not watched: the service lacks CAP_NET_RAW"
                                                : std::string("not watched: ") + std::strerror(err);
    } else {
      // The queue of unread packets stays small: a flood is dropped by the kernel.
      const int rcvbuf = 256 * 1024;
      ::setsockopt(packet_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
  } else {
    arp_state = "not watched";
  }
  const bool neighbours = read_neighbours();
  std::string line = "Hosts that show life are opened first: ";
  if (neighbours)
    line += "neighbour table read";
  else
    line += "neighbour table unreadable";
  line += hears_arp() ? ", ARP traffic watched." : ", ARP traffic " + arp_state + ".";
  console.line(line);
}

LiveHostWatch::~LiveHostWatch() {
  // Whether it ran or not (a scan that failed after preparing it): back to the plain order.
  order_.stop();
  if (packet_fd_ >= 0) ::close(packet_fd_);
}

bool LiveHostWatch::read_neighbours() {
  const std::optional<std::string> listing = read_bounded(settings_.neighbour_table);
  if (!listing) return false;
  for (std::uint32_t address : complete_neighbours(*listing, settings_.capacity)) order_.show_life(address);
  return true;
}

asio::awaitable<void> LiveHostWatch::poll_neighbours() {
  for (;;) {
    co_await sleep_on(clock_, settings_.neighbour_period);
    read_neighbours();
  }
}

asio::awaitable<void> LiveHostWatch::listen_arp() {
  if (packet_fd_ < 0) co_return;
  // The descriptor stays ours; the stream_descriptor only waits on it.
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, ::dup(packet_fd_));
  std::array<std::uint8_t, 64> frame;  // an ARP packet for IPv4 is 28 bytes; the rest is cut
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    // A socket that fails leaves the neighbour table as the only source; a cancellation
    // reaches the other half of the watch as well.
    if (ec) co_return;
    for (int i = 0; i < PACKETS_PER_STEP; ++i) {
      sockaddr_ll from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(socket.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own requests
      const auto length = std::min(static_cast<std::size_t>(n), frame.size());
      const std::span<const std::uint8_t> packet(frame.data(), length);
      if (const std::optional<std::uint32_t> sender = arp_sender(packet))
        order_.show_life(*sender, arp_announcement(packet));
    }
  }
}

asio::awaitable<void> LiveHostWatch::run(std::shared_ptr<LiveHostWatch> self) {
  using namespace asio::experimental::awaitable_operators;
  if (self->hears_arp())
    co_await (self->poll_neighbours() && self->listen_arp());
  else
    co_await self->poll_neighbours();
}

}  // namespace services::plc
