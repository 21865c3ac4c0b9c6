// jetson_service's start-up with the board monitor as its worker, measured by measure.py.
#include "service_main.hpp"
#include "services/jetson/jetson_monitor.hpp"

int main(int argc, char** argv) { return service::service_main(argc, argv, jetson::run_jetson_monitor); }
