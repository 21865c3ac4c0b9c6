// jetson_service: sends a sample of the board's resources to the server at a fixed interval.
#include "apps/jetson_once.hpp"
#include "service_main.hpp"
#include "services/jetson/jetson_monitor.hpp"

int main(int argc, char** argv) {
  std::vector<service::Command> commands{
      {{"once", "", "take one sample, print the metrics payload as indented JSON, and exit"},
       apps::sample_once}};
  return service::service_main(
      argc, argv, [](sio::ServerLink& csio) { return jetson::run_jetson_monitor(csio); },
      std::move(commands));
}
