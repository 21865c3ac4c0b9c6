// jetson_service: sends a sample of the board's resources to the server at a fixed interval.
#include "core/runtime.hpp"
#include "service_main.hpp"

namespace {

// Stands in for the board monitor until it is wired in: waits until cancelled, prints nothing.
boost::asio::awaitable<void> run_jetson_monitor(sio::ServerLink& /*csio*/) {
  for (;;) co_await core::sleep_for(std::chrono::hours(24));
}

}  // namespace

int main(int argc, char** argv) { return service::service_main(argc, argv, run_jetson_monitor); }
