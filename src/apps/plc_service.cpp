// plc_service: forwards the value changes of every PLC on the local subnet to the server.
#include "service_main.hpp"
#include "services/plc/opcua_client.hpp"

int main(int argc, char** argv) {
  return service::service_main(argc, argv, [](sio::ServerLink& csio) { return services::plc::OPCUAClient(csio); });
}
