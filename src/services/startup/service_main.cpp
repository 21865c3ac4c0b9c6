#include "services/startup/service_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cmdline.hpp"
#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/runtime.hpp"
#include "services/startup/config_keys.hpp"
#include "services/startup/io_config.hpp"

namespace services::startup {
namespace asio = boost::asio;

namespace {

// Looks a required key up in the configuration; the failure's text is the key in quotes.
const core::Json& required_key(const core::Json& cfg, const char* key) {
  if (!cfg.is_object()) throw std::runtime_error("the configuration is not a JSON object");
  auto it = cfg.find(key);
  if (it == cfg.end()) throw std::runtime_error(std::string("'") + key + "'");
  return *it;
}

// {"ioControllerId": <id>}, the id with the digits of the file when it is beyond 64 bits.
std::string auth_payload(const core::Json& controller_id) {
  std::string out = "{";
  core::append_json_string(out, "ioControllerId");
  out += ':';
  out += io_config::controller_id_text(controller_id, io_config::controller_id_digits);
  out += '}';
  return out;
}

asio::awaitable<void> connect_then_work(sio::ServerLink& link, const Worker& worker,
                                        const StartupOptions& options) {
  const core::Json& cfg = *io_config::config;
  for (;;) {
    core::print_line("Attempting initial connection...");
    std::exception_ptr failure;
    try {
      const core::Json& url = required_key(cfg, "server_url");
      const core::Json& id = required_key(cfg, "ioControllerId");
      if (!url.is_string()) throw std::runtime_error("server_url is not text");
      co_await link.connect_written(url.get<std::string>(), auth_payload(id));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      core::print_line("Connected! SID: " + core::peer_text(link.sid()));
      break;
    }
    if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
    core::print_line("Initial connection failed: " + core::failure_text(failure) + ". Retrying in 5s...");
    co_await core::sleep_for(options.retry_pause);
  }

  std::exception_ptr cancelled;
  if (link.connected() && !link.sid().empty()) {
    std::exception_ptr failure;
    try {
      co_await worker(link);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state))
        cancelled = failure;
      else
        core::print_line("Process interrupted: " + core::failure_text(failure));
    }
  }
  core::print_line("Disconnected. Stopping all processes...");
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

asio::awaitable<void> run_top_level(sio::ServerLink& link, Worker worker, StartupOptions options) {
  if (!io_config::config) {
    co_await link.close();
    co_return;
  }
  std::exception_ptr outcome;
  try {
    co_await connect_then_work(link, worker, options);
  } catch (...) {
    outcome = std::current_exception();
  }
  // Leaving the scope closes the link, also after a cancellation: clear it so that the
  // close can still wait (a second cancellation cuts it short).
  co_await asio::this_coro::reset_cancellation_state();
  co_await link.close();
  if (outcome) std::rethrow_exception(outcome);
}

namespace {

asio::awaitable<void> run_command(const Command& command, std::string value, int& status) {
  status = co_await command.run(std::move(value));
}

}  // namespace

int service_main(int argc, char** argv, Worker worker, StartupOptions options) {
  return service_main(argc, argv, std::move(worker), {}, std::move(options));
}

int service_main(int argc, char** argv, Worker worker, std::vector<Command> commands,
                 StartupOptions options) {
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "service").filename().string();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<core::ExtraOption> extra;
  extra.reserve(commands.size());
  for (const auto& c : commands) extra.push_back(c.option);
  const core::CommandLine cl = core::parse_command_line(args, extra);
  if (cl.outcome == core::CommandLine::Outcome::usage_error) {
    core::print_error_line(core::usage_line(program, extra));
    core::print_error_line(program + ": error: " + cl.error);
    return 2;
  }
  if (cl.outcome == core::CommandLine::Outcome::help) {
    std::string help = core::help_text(program, extra);
    if (!help.empty() && help.back() == '\n') help.pop_back();
    core::print_line(help);
    return 0;
  }
  if (cl.config && !cl.config->empty()) {
    const std::string absolute =
        core::absolute_normalised(*cl.config, std::filesystem::current_path().string());
    ::setenv("IOCONFIG_PATH", absolute.c_str(), 1);
  }
  try {
    io_config::initialise();
  } catch (const io_config::ConfigReadError& e) {
    core::print_error_line(e.what());
    return 1;
  } catch (const std::exception& e) {
    core::print_error_line(std::string("Error: cannot load the configuration: ") + e.what());
    return 1;
  }

  // The program's own keys are checked before anything runs, a command too: the probe reads the
  // same keys as the service. A command's standard output is its result, so its warnings go aside.
  if (io_config::config && options.program) {
    const bool command_given = std::any_of(commands.begin(), commands.end(), [&](const Command& c) {
      return cl.extra.count(c.option.name) > 0;
    });
    const io_config::KeyCheck check =
        io_config::check_keys(*io_config::config, *options.program, io_config::json_file_path);
    for (const std::string& warning : check.warnings)
      command_given ? core::print_error_line(warning) : core::print_line(warning);
    if (!check.error.empty()) {
      core::print_error_line("Error: " + check.error);
      return 1;
    }
  }

  for (const auto& command : commands) {
    auto given = cl.extra.find(command.option.name);
    if (given == cl.extra.end()) continue;
    if (!io_config::config) {
      core::print_error_line("Error: no configuration was loaded from '" + io_config::json_file_path + "'.");
      return 1;
    }
    core::Runtime runtime;
    int status = 0;
    const int run_status = runtime.run([&]() { return run_command(command, given->second, status); });
    return run_status != 0 ? run_status : status;
  }

  sio::LinkOptions link_options = options.link;
  if (io_config::config) {
    try {
      link_options.queue_max_bytes =
          io_config::upstream_queue_bytes(*io_config::config, link_options.queue_max_bytes);
      if (const std::size_t limit = io_config::upstream_max_event_bytes(*io_config::config); limit > 0)
        link_options.max_event_bytes = limit;
    } catch (const std::invalid_argument& e) {
      core::print_error_line(std::string("Error: ") + e.what());
      return 1;
    }
  }

  // The service manager counts the service as started once its configuration is in.
  core::notify_service_manager("READY=1");
  core::Runtime runtime;
  // Created here rather than in the top-level operation: tasks that the orderly stop cancels
  // after the operation has ended may still hold it (their emits then fail as closed).
  sio::ServerLink link(runtime.executor(), link_options);
  return runtime.run([&]() { return run_top_level(link, worker, options); });
}

}  // namespace services::startup
