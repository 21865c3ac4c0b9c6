// The network monitor and the worker of plc_service.
#include <sys/resource.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <unordered_set>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "services/plc/live_host_watch.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/utils/utils.hpp"

namespace services::plc {

namespace asio = boost::asio;

namespace {

// Every host of the subnet gets a task with its own socket; let the process use all the
// descriptors it is allowed.
void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Runs on a pool thread. A free coroutine: core::run_blocking with a capturing callable crashes
// under GCC 12 (the callable is destroyed twice when the pool-side frame ends).
asio::awaitable<std::vector<std::string>> expand_hosts(HostListSource hosts,
                                                       services::utils::LocalSubnet subnet) {
  co_return hosts(subnet);
}

// Marks the sink as stopping when the worker's frame ends, however it ends.
class MarkStopping {
 public:
  explicit MarkStopping(EventSinkPtr sink) : sink_(std::move(sink)) {}
  ~MarkStopping() { sink_->set_stopping(); }
  MarkStopping(const MarkStopping&) = delete;
  MarkStopping& operator=(const MarkStopping&) = delete;

 private:
  EventSinkPtr sink_;
};

// `plc_live_hosts_first`: true opens the hosts that show life first (see live_host_watch.hpp).
// Missing, null or false: the plain order. Any other value is reported once and read as false,
// so that a typing error costs only the order, never the device tasks.
bool configured_live_hosts_first(const DeviceTaskContext& context) {
  const auto& cfg = context.config;
  if (!cfg || !cfg->is_object()) return false;
  auto it = cfg->find("plc_live_hosts_first");
  if (it == cfg->end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  context.console.line(
      "The configured plc_live_hosts_first is not true or false: hosts are opened in the plain order.");
  return false;
}

// `plc_quiet_unreachable`: true keeps the silent addresses' lines to one per failure text and
// their stops to one count (QuietJournal). The start-up refuses any other value than true,
// false and null; one that reaches here anyway is read as false, every line printed.
bool configured_quiet_unreachable(const DeviceTaskContext& context) {
  const auto& cfg = context.config;
  if (!cfg || !cfg->is_object()) return false;
  auto it = cfg->find("plc_quiet_unreachable");
  return it != cfg->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<void> monitor_network(sio::ServerLink& csio) {
  co_await monitor_network(std::make_shared<LinkSink>(csio), BridgeTimings{},
                           [] { return services::utils::find_local_subnet(); });
}

HostListSource scanned_hosts() {
  return [](const services::utils::LocalSubnet& subnet) {
    return services::utils::arp_scan(subnet.cidr, services::utils::WIDEST_SCANNED_PREFIX,
                                     subnet.local_address);
  };
}

asio::awaitable<void> monitor_network(EventSinkPtr csio, BridgeTimings timings, SubnetSource subnet_source,
                                      HostListSource hosts_source, const DeviceTaskContext& context) {
  for (;;) {
    // Blocks the loop: the routing-table listing is a short child process.
    const std::optional<services::utils::LocalSubnet> subnet = subnet_source();
    if (!subnet) {
      co_await sleep_on(context.clock, timings.no_subnet_pause);
      continue;
    }
    std::exception_ptr failure;
    try {
      const std::vector<std::string> hosts = co_await core::on_pool(expand_hosts(hosts_source, *subnet));
      const std::unordered_set<std::string> unique(hosts.begin(), hosts.end());
      core::TaskRegistry& registry = core::Runtime::current().tasks();
      // The watch is ready before the tasks are: their first turns already go to the hosts
      // that the neighbour table knows.
      std::shared_ptr<LiveHostWatch> watch;
      const bool live_first = timings.live_watch ? true : configured_live_hosts_first(context);
      if (live_first && !hosts.empty() && !context.order.active())
        watch = std::make_shared<LiveHostWatch>(*subnet, timings.live_watch.value_or(LiveWatchSettings{}),
                                                context.order, context.console, context.clock);
      // Held by the tasks: its line comes once the last of them has ended.
      QuietJournalPtr quiet;
      if (configured_quiet_unreachable(context)) quiet = std::make_shared<QuietJournal>(context.console);
      // No co_await in this loop: every task is registered before any of them runs.
      for (const std::string& ip : unique) {
        auto [entry, added] = context.registry.try_emplace(ip);
        if (!added) continue;
        try {
          entry->second = registry.spawn(connect_and_monitor(ip, csio, timings, context, quiet), ip);
        } catch (...) {
          context.registry.erase(entry);
          throw;
        }
      }
      if (watch) registry.spawn(LiveHostWatch::run(std::move(watch)), "live hosts");
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
    context.console.line("Network monitor error: " + core::failure_text(failure));
    co_await sleep_on(context.clock, timings.scan_failure_wait);
  }
  for (;;) co_await sleep_on(context.clock, timings.idle_sleep);
}

asio::awaitable<void> OPCUAClient(sio::ServerLink& csio) {
  co_await OPCUAClient(csio, BridgeTimings{}, [] { return services::utils::find_local_subnet(); });
}

asio::awaitable<void> OPCUAClient(sio::ServerLink& csio, BridgeTimings timings, SubnetSource subnet) {
  raise_open_file_limit();
  // However the worker ends, the start-up closes the link next: from then on the device tasks'
  // failed emits are the stop's doing, not a fault to report.
  const EventSinkPtr sink = std::make_shared<LinkSink>(csio);
  const MarkStopping mark(sink);
  co_await monitor_network(sink, timings, std::move(subnet));
}

}  // namespace services::plc
