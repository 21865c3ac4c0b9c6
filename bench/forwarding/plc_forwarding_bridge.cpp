// plc_service as the forwarding benchmark runs it: the shared start-up with the PLC bridge as
// worker. Without OPCUA_ENDPOINT it scans its subnet like the service (in the benchmark's
// network namespace it finds the load server by itself among 253 silent addresses); with
// OPCUA_ENDPOINT=opc.tcp://<ipv4>:<port> (set by measure.sh) the scan covers only that host, so
// the figures show the forwarding path alone, like the baseline bridge that has no scan.
// The port comes from the configuration file as in the service.
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "services/plc/opcua_client.hpp"
#include "services/startup/service_main.hpp"
#include "services/utils/utils.hpp"

int main(int argc, char** argv) {
  std::optional<std::string> single_host;
  const char* endpoint = std::getenv("OPCUA_ENDPOINT");
  const char* scan = std::getenv("PLC_BENCH_SCAN_SUBNET");
  std::smatch m;
  const std::string text = endpoint ? endpoint : "";
  if (!(scan && std::string(scan) == "1") &&
      std::regex_match(text, m, std::regex(R"(opc\.tcp://(\d+\.\d+\.\d+\.\d+):\d+/?)")))
    single_host = m[1].str() + "/32";
  services::plc::SubnetSource subnet = [single_host]() -> std::optional<std::string> {
    return single_host ? single_host : services::utils::get_local_subnet();
  };
  services::startup::StartupOptions options;
  options.link.source_max_bytes = services::plc::LINK_SHARE_PER_PLC;
  return services::startup::service_main(
      argc, argv,
      [subnet](sio::ServerLink& csio) {
        return services::plc::OPCUAClient(csio, services::plc::BridgeTimings{}, subnet);
      },
      options);
}
