// jetson_service: sends a sample of the board's resources to the server at a fixed interval.
#include "service_main.hpp"
#include "services/jetson/jetson_monitor.hpp"

int main(int argc, char** argv) {
  return service::service_main(argc, argv, [](sio::ServerLink& csio) { return jetson::run_jetson_monitor(csio); });
}
