// run_jetson_monitor bound to the process's configuration and server link. Kept apart from
// the rest of the monitor so that tests of the monitor need not link the link library.
#include <cstdlib>

#include "services/jetson/jetson_monitor.hpp"
#include "services/startup/io_config.hpp"

namespace services::jetson {

boost::asio::awaitable<void> run_jetson_monitor(sio::ServerLink& csio) {
  MonitorOptions options;
  if (const char* root = std::getenv("EDGE_SYSROOT"); root && *root) options.sysroot = root;
  Emitter emit = [&csio](std::string_view event, const core::Json& payload) {
    return csio.emit(event, payload, "JetsonMonitor");
  };
  const core::Json* config = io_config::config ? &*io_config::config : nullptr;
  co_await run_jetson_monitor_with(std::move(emit), config, std::move(options));
}

}  // namespace services::jetson
