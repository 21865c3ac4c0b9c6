// The network monitor and the worker of plc_service.
#include <sys/resource.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <unordered_set>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/utils.hpp"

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
asio::awaitable<std::vector<std::string>> expand_hosts(std::string range) {
  co_return services::utils::arp_scan(range);
}

}  // namespace

asio::awaitable<void> monitor_network(sio::ServerLink& csio) {
  co_await monitor_network(std::make_shared<LinkSink>(csio), BridgeTimings{},
                           [] { return services::utils::get_local_subnet(); });
}

asio::awaitable<void> monitor_network(EventSinkPtr csio, BridgeTimings timings, SubnetSource subnet_source) {
  for (;;) {
    // Blocks the loop: the routing-table listing is a short child process.
    const std::optional<std::string> subnet = subnet_source();
    if (!subnet) {
      co_await core::sleep_for(timings.no_subnet_pause);
      continue;
    }
    std::exception_ptr failure;
    try {
      const std::vector<std::string> hosts = co_await core::on_pool(expand_hosts(*subnet));
      const std::unordered_set<std::string> unique(hosts.begin(), hosts.end());
      core::TaskRegistry& registry = core::Runtime::current().tasks();
      // No co_await in this loop: every task is registered before any of them runs.
      for (const std::string& ip : unique) {
        auto [entry, added] = active_tasks.try_emplace(ip);
        if (!added) continue;
        try {
          entry->second = registry.spawn(connect_and_monitor(ip, csio, timings), ip);
        } catch (...) {
          active_tasks.erase(entry);
          throw;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
    core::print_line("Network monitor error: " + core::failure_text(failure));
    co_await core::sleep_for(timings.scan_failure_wait);
  }
  for (;;) co_await core::sleep_for(timings.idle_sleep);
}

asio::awaitable<void> OPCUAClient(sio::ServerLink& csio) {
  co_await OPCUAClient(csio, BridgeTimings{}, [] { return services::utils::get_local_subnet(); });
}

asio::awaitable<void> OPCUAClient(sio::ServerLink& csio, BridgeTimings timings, SubnetSource subnet) {
  raise_open_file_limit();
  co_await monitor_network(std::make_shared<LinkSink>(csio), timings, std::move(subnet));
}

}  // namespace services::plc
