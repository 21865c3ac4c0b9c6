// plc_service: forwards the value changes of every PLC on the local subnet to the server.
#include "apps/plc_probe.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/startup/service_main.hpp"

int main(int argc, char** argv) {
  std::vector<services::startup::Command> commands{
      {{"probe", "HOST[:PORT]",
        "connect to this one PLC (also given as opc.tcp://HOST[:PORT]/), print its catalogue with the "
        "current values and its plcId, and exit"},
       apps::probe_plc}};
  services::startup::StartupOptions options;
  options.program = io_config::Program::plc_service;
  options.link.source_max_bytes = services::plc::LINK_SHARE_PER_PLC;
  return services::startup::service_main(
      argc, argv, [](sio::ServerLink& csio) { return services::plc::OPCUAClient(csio); }, std::move(commands),
      options);
}
