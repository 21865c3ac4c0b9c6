// jetson_service as the tests run it: the shared start-up with the board monitor as worker.
#include "service_main.hpp"
#include "services/jetson/jetson_monitor.hpp"

int main(int argc, char** argv) { return service::service_main(argc, argv, jetson::run_jetson_monitor); }
