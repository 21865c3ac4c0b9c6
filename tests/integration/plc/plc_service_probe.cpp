// plc_service for the tests: the same start-up and bridge, with the bridge's timers and the
// subnet taken from the environment so that tests can shorten them and stay on loopback.
//   EDGE_PLC_SUBNET            CIDR text used instead of the routing table (e.g. 127.0.0.1/32)
//   EDGE_PLC_SYNC_MS           plcSync period
//   EDGE_PLC_RETRY_SECOND_MS   length of one second of the back-off
//   EDGE_PLC_SCAN_FAILURE_MS, EDGE_PLC_IDLE_MS, EDGE_PLC_NO_SUBNET_MS
//   EDGE_PLC_MAX_TAGS, EDGE_PLC_MAX_KEY_BYTES, EDGE_PLC_MAX_OBJECTS, EDGE_PLC_MAX_DEPTH
//                              ceilings of the catalogue walk
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "services/plc/opcua_client.hpp"
#include "services/startup/service_main.hpp"
#include "services/utils/utils.hpp"

namespace {

void from_env(const char* name, std::chrono::milliseconds& value) {
  if (const char* v = std::getenv(name); v && *v)
    value = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
}

void from_env(const char* name, std::size_t& value) {
  if (const char* v = std::getenv(name); v && *v) value = std::strtoull(v, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  services::plc::BridgeTimings timings;
  from_env("EDGE_PLC_SYNC_MS", timings.sync_period);
  from_env("EDGE_PLC_RETRY_SECOND_MS", timings.retry_second);
  from_env("EDGE_PLC_SCAN_FAILURE_MS", timings.scan_failure_wait);
  from_env("EDGE_PLC_IDLE_MS", timings.idle_sleep);
  from_env("EDGE_PLC_NO_SUBNET_MS", timings.no_subnet_pause);
  from_env("EDGE_PLC_MAX_TAGS", timings.walk.max_tags);
  from_env("EDGE_PLC_MAX_KEY_BYTES", timings.walk.max_key_bytes);
  from_env("EDGE_PLC_MAX_OBJECTS", timings.walk.max_objects);
  from_env("EDGE_PLC_MAX_DEPTH", timings.walk.max_depth);
  std::optional<std::string> fixed_subnet;
  if (const char* s = std::getenv("EDGE_PLC_SUBNET"); s && *s) fixed_subnet = s;
  services::plc::SubnetSource subnet = [fixed_subnet]() -> std::optional<services::utils::LocalSubnet> {
    if (fixed_subnet) return services::utils::LocalSubnet(*fixed_subnet);
    return services::utils::find_local_subnet();
  };
  services::startup::StartupOptions options;
  options.retry_pause = std::chrono::milliseconds(500);
  options.link.source_max_bytes = services::plc::LINK_SHARE_PER_PLC;
  return services::startup::service_main(
      argc, argv,
      [timings, subnet](sio::ServerLink& csio) { return services::plc::OPCUAClient(csio, timings, subnet); },
      options);
}
