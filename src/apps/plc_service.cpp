// plc_service: forwards the value changes of every PLC on the local subnet to the server.
#include "core/runtime.hpp"
#include "service_main.hpp"

namespace {

// Stands in for the PLC bridge until it is wired in: waits until cancelled, prints nothing.
boost::asio::awaitable<void> OPCUAClient(sio::ServerLink& /*csio*/) {
  for (;;) co_await core::sleep_for(std::chrono::hours(24));
}

}  // namespace

int main(int argc, char** argv) { return service::service_main(argc, argv, OPCUAClient); }
