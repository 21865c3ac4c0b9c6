#include "apps/jetson_once.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/runtime.hpp"
#include "services/jetson/jetson_monitor.hpp"
#include "services/startup/io_config.hpp"

namespace apps {

namespace asio = boost::asio;

namespace {

void append_indented(std::string& out, const core::Json& value, std::size_t depth) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    core::append_json_text(out, value);
    return;
  }
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out.append(2 * (depth + 1), ' ');
    if (object) {
      core::append_json_string(out, it.key());
      out += ": ";
    }
    append_indented(out, *it, depth + 1);
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += object ? '}' : ']';
}

// Standard output goes to standard error until the end of the scope; `out` keeps the real one.
class StdoutAside {
 public:
  StdoutAside() : out_(::dup(STDOUT_FILENO)) {
    if (out_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutAside() {
    if (out_ < 0) return;
    ::dup2(out_, STDOUT_FILENO);
    ::close(out_);
  }
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;
  int out() const noexcept { return out_ >= 0 ? out_ : STDOUT_FILENO; }

 private:
  int out_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string indented_json(const core::Json& value) {
  std::string out;
  append_indented(out, value, 0);
  return out;
}

asio::awaitable<int> sample_once(std::string /*unused*/) {
  StdoutAside aside;
  const auto ex = co_await asio::this_coro::executor;
  auto first = std::make_shared<std::optional<core::Json>>();
  auto got = std::make_shared<core::Event>(ex);
  services::jetson::Emitter keep_first = [first, got](std::string_view,
                                                      const core::Json& payload) -> asio::awaitable<void> {
    if (!*first) *first = payload;
    got->set();
    co_return;
  };
  services::jetson::MonitorOptions options;
  // Two CPU readings one interval apart (at most ONCE_MAX_INTERVAL), so that the figure is the
  // current load, not the average since boot.
  options.measure_first_cpu = true;
  options.max_interval = ONCE_MAX_INTERVAL;
  if (const char* root = std::getenv("EDGE_SYSROOT"); root && *root) options.sysroot = root;
  const core::Json* config = io_config::config ? &*io_config::config : nullptr;
  auto& tasks = core::Runtime::current().tasks();
  const core::TaskPtr monitor = tasks.spawn(
      services::jetson::run_jetson_monitor_with(std::move(keep_first), config, std::move(options)),
      "monitor");

  // The first snapshot or the monitor's end, whichever comes first, wakes the wait below.
  const core::TaskPtr watch = tasks.spawn(
      [](core::TaskPtr m, std::shared_ptr<core::Event> wake) -> asio::awaitable<void> {
        co_await m->join();
        wake->set();
      }(monitor, got),
      "monitor end");
  co_await got->wait();
  monitor->cancel();
  watch->cancel();
  if (!*first) {
    // The monitor's failure line is printed by the registry; say why nothing follows.
    core::print_error_line("Error: the collector ended without a sample.");
    co_return 1;
  }
  if (!write_all(aside.out(), indented_json(**first) + "\n")) co_return 1;
  co_return 0;
}

}  // namespace apps
