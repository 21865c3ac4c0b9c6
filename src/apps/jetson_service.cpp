// jetson_service: sends a sample of the board's resources to the server at a fixed interval.
#include "apps/jetson_once.hpp"
#include "services/jetson/jetson_monitor.hpp"
#include "services/startup/service_main.hpp"

int main(int argc, char** argv) {
  std::vector<services::startup::Command> commands{
      {{"once", "", "take one sample, print the metrics payload as indented JSON, and exit"},
       apps::sample_once}};
  services::startup::StartupOptions options;
  options.program = io_config::Program::jetson_service;
  return services::startup::service_main(
      argc, argv, [](sio::ServerLink& csio) { return services::jetson::run_jetson_monitor(csio); },
      std::move(commands), options);
}
