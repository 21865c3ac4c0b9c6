#pragma once
// Opening turns first for the hosts that show life. On a large subnet most addresses are
// silent, and each silent one holds its turn at the opening gate until ARP gives up; a PLC
// found in the plain order can wait a whole pass over the subnet. The watch reads the signs of
// life of the subnet's hosts (the kernel's neighbour table, and the ARP packets other hosts
// send when the process may open a packet socket, CAP_NET_RAW) and the device tasks of those
// hosts go first: at the gate, and out of their back-off when a host shows life anew. The watch
// only listens; it sends nothing.
//
// Thread: event loop only. Until a watch is started, every place is the plain arrival order
// and no back-off is cut short.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "services/plc/live_hosts.hpp"
#include "services/plc/opening_gate.hpp"
#include "services/plc/task_clock.hpp"
#include "services/utils/utils.hpp"

namespace services::plc {

// The gate of every device task's opening (MAX_OPENING_SESSIONS turns). Never destroyed.
OpeningGate& opening_gate();

// A device task's back-off wait, which a new sign of life of its host ends early.
struct BackOffWake {
  boost::asio::steady_timer* timer = nullptr;
  bool woken = false;
};

class LiveHostOrder {
 public:
  // Promotes the waiters of `gate`; by default the process's opening_gate(). Signs of life are
  // dated, and expire, on `clock`.
  LiveHostOrder();
  explicit LiveHostOrder(OpeningGate& gate, const TaskClock& clock = steady_task_clock()) noexcept
      : gate_(&gate), clock_(&clock) {}

  // The place at the gate of the device task of `address`.
  OpeningGate::Place place_for(std::uint32_t address) const;
  // A sign of life of `address`. When it is news (the host was not live until now, or it
  // announced its address anew: LiveHosts::note), its task leaves the plain queue for the first
  // one, or its back-off ends now.
  void show_life(std::uint32_t address, bool announcement = false);

  // Registers a back-off for the time the guard lives (nothing while no watch runs).
  class BackOffGuard {
   public:
    BackOffGuard(LiveHostOrder& order, std::uint32_t address, BackOffWake* wake);
    ~BackOffGuard();
    BackOffGuard(const BackOffGuard&) = delete;
    BackOffGuard& operator=(const BackOffGuard&) = delete;

   private:
    LiveHostOrder* order_ = nullptr;
    std::uint32_t address_ = 0;
    BackOffWake* wake_ = nullptr;
  };

  bool active() const noexcept { return live_ != nullptr; }
  // Starts (or restarts) ordering by life for `subnet`; `own_address` 0 when not known.
  void start(services::utils::Ipv4Network subnet, std::uint32_t own_address, std::size_t capacity,
             LiveHosts::Clock::duration ttl);
  // Back to the plain order (the gate's queues stay as they are).
  void stop();
  const LiveHosts* live() const noexcept { return live_.get(); }

 private:
  OpeningGate* gate_;
  const TaskClock* clock_;
  std::unique_ptr<LiveHosts> live_;
  std::unordered_map<std::uint32_t, BackOffWake*> backing_off_;
};

LiveHostOrder& live_host_order();

struct LiveWatchSettings {
  std::string neighbour_table = "/proc/net/arp";
  std::chrono::milliseconds neighbour_period{2'000};
  bool packet_socket = true;  // false: the neighbour table alone
  std::size_t capacity = 4096;
  std::chrono::milliseconds ttl{600'000};
};

// The watch of one subnet: prepared before the device tasks are started (it reads the
// neighbour table once, opens the packet socket when it may and prints one line that says what
// it watches), then run as a task of its own until cancelled. It feeds `order` (started here,
// stopped when the watch is gone), prints on `console` and waits out the neighbour period on
// `clock`; all three must outlive it.
class LiveHostWatch {
 public:
  LiveHostWatch(const services::utils::LocalSubnet& subnet, LiveWatchSettings settings,
                LiveHostOrder& order = live_host_order(), ConsoleSink& console = process_console(),
                TaskClock& clock = steady_task_clock());
  ~LiveHostWatch();
  LiveHostWatch(const LiveHostWatch&) = delete;
  LiveHostWatch& operator=(const LiveHostWatch&) = delete;

  // True when ARP traffic is watched (the packet socket is open).
  bool hears_arp() const noexcept { return packet_fd_ >= 0; }
  // Reads the neighbour table now; false when it cannot be read.
  bool read_neighbours();

  // Runs until cancelled; `self` keeps the watch alive meanwhile. The order is plain again once
  // the watch is gone.
  static boost::asio::awaitable<void> run(std::shared_ptr<LiveHostWatch> self);

 private:
  boost::asio::awaitable<void> poll_neighbours();
  boost::asio::awaitable<void> listen_arp();

  LiveWatchSettings settings_;
  LiveHostOrder& order_;
  TaskClock& clock_;
  int packet_fd_ = -1;
};

}  // namespace services::plc
