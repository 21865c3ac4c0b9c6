#pragma once
// Start-up shared by both programs: command line, configuration, the one server link,
// the hand-over to the program's worker and the orderly stop.
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cmdline.hpp"
#include "services/startup/config_keys.hpp"
#include "sio/server_link.hpp"

namespace services::startup {

// A program's worker: borrows the connected link until it returns, fails or is cancelled.
using Worker = std::function<boost::asio::awaitable<void>(sio::ServerLink& csio)>;

struct StartupOptions {
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(5);
  sio::LinkOptions link;
  // The program whose plant keys are checked once the configuration is loaded (a malformed
  // value ends start-up with status 1; a member that looks like a mistyped key is warned of).
  // None: no check beyond the server link's own keys.
  std::optional<io_config::Program> program;
};

// The top-level operation: connects `link` with the controller identifier (retrying every
// retry_pause until the first success), runs the worker, prints the closing line and
// closes the link on every way out. A cancellation passes through without a failure line.
// The link object itself must outlive every task that may still emit: service_main keeps it
// until the orderly stop has drained the event loop, so a late emit fails cleanly.
boost::asio::awaitable<void> run_top_level(sio::ServerLink& link, Worker worker, StartupOptions options = {});

// The whole program: returns the process exit status (0, 2 on a usage error, 1 when the
// configuration file cannot be read or a key holds a value it cannot take, 130 after an
// interrupt).
int service_main(int argc, char** argv, Worker worker, StartupOptions options = {});

// A one-shot command of a program, run instead of the service when its option is given: it
// gets the option's value once the configuration is loaded, needs no server and returns the
// exit status. An interrupt still ends it with 130.
struct Command {
  core::ExtraOption option;
  std::function<boost::asio::awaitable<int>(std::string value)> run;
};
int service_main(int argc, char** argv, Worker worker, std::vector<Command> commands,
                 StartupOptions options = {});

}  // namespace services::startup
