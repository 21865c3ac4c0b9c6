// The device session supervisor: one device task per host, attempts without end.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "opcua/client.hpp"
#include "opcua/status.hpp"
#include "opcua/subscription.hpp"
#include "services/plc/live_host_watch.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/plc/opening_gate.hpp"
#include "services/plc/plc_security.hpp"
#include "services/startup/io_config.hpp"
#include "services/utils/utils.hpp"

namespace services::plc {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t DEFAULT_PORT = 4840;
constexpr auto REQUEST_TIMEOUT = 10s;
constexpr auto SESSION_TIMEOUT = 3'600'000ms;
constexpr auto PUBLISHING_INTERVAL = 550ms;

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

using Config = std::optional<core::Json>;

const core::Json* config_value(const Config& cfg, const char* key) {
  if (!cfg || !cfg->is_object()) return nullptr;
  auto it = cfg->find(key);
  return it == cfg->end() ? nullptr : &*it;
}

// `port`, default 4840: a whole number 1..65535, or its decimal text.
std::uint16_t configured_port(const Config& cfg) {
  const core::Json* v = config_value(cfg, "port");
  if (!v) return DEFAULT_PORT;
  std::uint64_t port = 0;
  bool ok = false;
  if (v->is_number_unsigned()) {
    port = v->get<std::uint64_t>();
    ok = true;
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    ok = !s.empty() && ec == std::errc() && end == s.data() + s.size();
  }
  if (!ok || port == 0 || port > 65535)
    throw std::invalid_argument("the configured port " + core::to_json_text(*v) +
                                " is not a TCP port number");
  return static_cast<std::uint16_t>(port);
}

// JSON values that count as "not set" for the user name.
bool is_unset(const core::Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return v->empty();
  return false;
}

// `opcua_credential_hosts`: the hosts that may be sent the user name and password, as a list
// of IPv4 addresses and CIDR blocks. Missing or null: every host. Every entry is checked, so a
// malformed one fails each attempt with its own text rather than quietly narrowing the list.
bool credentials_allowed_for(const Config& cfg, const std::string& ip) {
  const core::Json* hosts = config_value(cfg, "opcua_credential_hosts");
  if (!hosts || hosts->is_null()) return true;
  if (!hosts->is_array())
    throw std::invalid_argument(
        "the configured opcua_credential_hosts is not a list of IPv4 addresses and CIDR blocks");
  const std::optional<std::uint32_t> own = services::utils::parse_ipv4_address(ip);
  bool allowed = false;
  for (const core::Json& entry : *hosts) {
    if (!entry.is_string())
      throw std::invalid_argument("the configured opcua_credential_hosts entry " + core::to_json_text(entry) +
                                  " is not text (an IPv4 address or CIDR block)");
    services::utils::Ipv4Network block;
    try {
      block = services::utils::parse_ipv4_network(entry.get_ref<const std::string&>(), true);
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("the configured opcua_credential_hosts entry ") + e.what());
    }
    if (own && block.contains(*own)) allowed = true;
  }
  return allowed;
}

// `opcua_allow_plaintext_password`: true lets the password travel unencrypted to a server whose
// only user-name policy asks for that. Missing or null: false.
bool configured_allow_plaintext(const Config& cfg) {
  const core::Json* v = config_value(cfg, "opcua_allow_plaintext_password");
  if (!v || v->is_null()) return false;
  if (!v->is_boolean())
    throw std::invalid_argument("the configured opcua_allow_plaintext_password is not true or false");
  return v->get<bool>();
}

// `opcua_event_plc_id`: true puts the PLC's plcId into every plcEvent, for plants whose
// identical machines send the same keys. Missing or null: false.
bool configured_event_plc_id(const Config& cfg) {
  const core::Json* v = config_value(cfg, "opcua_event_plc_id");
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) throw std::invalid_argument("the configured opcua_event_plc_id is not true or false");
  return v->get<bool>();
}

// `opcua_sampling_interval_ms`: the sampling interval asked for every monitored item, for
// values that change faster than the publishing interval. Missing or null: none (the items are
// sampled at the publishing interval). 0 asks for the fastest the PLC offers.
std::optional<double> configured_sampling_interval(const Config& cfg) {
  const core::Json* v = config_value(cfg, "opcua_sampling_interval_ms");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0)
    throw std::invalid_argument("the configured opcua_sampling_interval_ms " + core::to_json_text(*v) +
                                " is not a number of milliseconds (0 or more)");
  return v->get<double>();
}

// `opcua_walk_batch`: how many nodes one request of the catalogue walk may carry. Missing or
// null: 1, one request per question. Worth raising (to some hundreds) for PLCs that answer
// slowly, where a large catalogue otherwise takes minutes of round trips.
std::size_t configured_walk_batch(const Config& cfg) {
  const core::Json* v = config_value(cfg, "opcua_walk_batch");
  if (!v || v->is_null()) return 1;
  constexpr std::uint64_t most = 100'000;
  if (v->is_number_unsigned()) {
    const std::uint64_t n = v->get<std::uint64_t>();
    if (n >= 1 && n <= most) return static_cast<std::size_t>(n);
  } else if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 1 && d <= static_cast<double>(most) && d == std::floor(d)) return static_cast<std::size_t>(d);
  }
  throw std::invalid_argument("the configured opcua_walk_batch " + core::to_json_text(*v) +
                              " is not a whole number from 1 to 100000");
}

// A number of milliseconds as the console shows it: 100, 62.5.
std::string ms_text(double ms) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// `opcua_user` and `opcua_password`: a user-name identity when the user name is non-empty text
// and `ip` may be sent it, otherwise anonymous (the password is then not read).
opcua::Identity configured_identity(const Config& cfg, const std::string& ip) {
  opcua::Identity id;
  const core::Json* user = config_value(cfg, "opcua_user");
  if (is_unset(user)) return id;
  if (!user->is_string()) throw std::invalid_argument("the configured opcua_user is not text");
  if (!credentials_allowed_for(cfg, ip)) return id;
  id.user = user->get<std::string>();
  const core::Json* password = config_value(cfg, "opcua_password");
  if (password && password->is_string())
    id.password = password->get<std::string>();
  else if (!is_unset(password))
    throw std::invalid_argument("the configured opcua_password is not text");
  return id;
}

// The OPC UA client's own notices that a plant engineer needs: its warnings (such as a password
// that the server's policy sends in clear), with the device prefix. A failed forwarding (an emit
// that failed) is shown once per session, not once per value. Connection-loss notices are left
// out: the subscription's bad status line and the supervisor's lines already tell it. The notices
// can carry the server's own texts.
std::function<void(std::string_view)> client_log(const std::string& ip, const EventSinkPtr& csio,
                                                 ConsoleSink& console) {
  auto handler_failure_shown = std::make_shared<bool>(false);
  return [prefix = "[" + ip + "] ", handler_failure_shown, sink = std::weak_ptr<EventSink>(csio),
          &console](std::string_view message) {
    if (message.starts_with("data change handler failed")) {
      // An emit cut short by the orderly stop is no failure to show.
      if (auto s = sink.lock(); !s || s->stopping()) return;
      if (*handler_failure_shown) return;
      *handler_failure_shown = true;
      console.line(prefix + core::peer_text(message) + " (further failures of this session are not shown)");
    } else if (message.starts_with("warning")) {
      console.line(prefix + core::peer_text(message));
    }
  };
}

// True when the configuration has a user name for the PLCs but opcua_credential_hosts leaves
// `ip` out, so that its sessions are anonymous.
bool credentials_withheld(const Config& cfg, const std::string& ip) {
  const core::Json* user = config_value(cfg, "opcua_user");
  if (is_unset(user) || !user->is_string()) return false;
  try {
    return !credentials_allowed_for(cfg, ip);
  } catch (const std::exception&) {
    return false;  // an unusable list fails the attempt with its own text
  }
}

// Steps of an open session up to the reconnect signal: namespace array, browse, subscription,
// then plcSync at once and every sync_period until the signal. Returns once the signal is seen;
// fails with whatever fails.
asio::awaitable<void> run_session(const std::string& ip, const EventSinkPtr& csio,
                                  const BridgeTimings& timings, ConsoleSink& console, TaskClock& clock,
                                  opcua::Client& client, TagCatalogue& all_variables,
                                  std::shared_ptr<opcua::Subscription>& subscription,
                                  const std::shared_ptr<core::Event>& reconnect_event,
                                  const bool event_plc_id_wanted, const std::optional<double> sampling,
                                  const std::size_t walk_batch) {
  const std::string prefix = "[" + ip + "] ";
  const std::vector<std::string> namespaces = co_await client.read_namespace_array();
  std::vector<std::string> urn_only;
  for (const auto& uri : namespaces)
    if (uri.starts_with("urn:")) urn_only.push_back(uri);
  const opcua::NodeId objects = opcua::Client::objects_folder();

  console.line(prefix + "Browsing address space for variables...");
  WalkLimits walk = timings.walk;
  walk.batch = walk_batch;
  co_await browse_variables_recursive(client, objects, all_variables, prefix, walk);
  console.line(prefix + "Found " + std::to_string(all_variables.size()) + " variable(s).");

  // The plcSync's plcId, for the events too when so configured. Without a "urn:" namespace the
  // first plcSync fails the attempt; until then the events go out without it.
  std::string event_plc_id;
  if (event_plc_id_wanted && !urn_only.empty()) event_plc_id = urn_only.front() + ":" + ip;
  auto handler = std::make_shared<DataChangeHandler>(ip, csio, reconnect_event, event_plc_id, console);
  opcua::SubscriptionSettings subscription_settings;
  if (sampling) {
    // Every sample between two publishes is kept: the queue is sized from the intervals.
    subscription_settings.sampling_interval_ms = *sampling;
    subscription_settings.queue_size = 0;
  }
  subscription = co_await opcua::Subscription::create(
      client, PUBLISHING_INTERVAL, std::make_shared<HandlerBinding>(handler), subscription_settings);
  const std::vector<opcua::StatusCode> item_results =
      co_await subscription->subscribe_data_changes(all_variables.nodes());
  (void)item_results;  // items that the server refused only miss their changes
  // 0 asks for the fastest the PLC offers: whatever it grants is what was asked for.
  if (sampling && *sampling > 0)
    if (const std::optional<double> revised = subscription->revised_sampling_interval())
      console.line(prefix + "The PLC revised the sampling interval from " + ms_text(*sampling) + " ms to " +
                   ms_text(*revised) + " ms.");
  console.line(prefix + "Subscription active. Monitoring...");

  // The same payload for every sync of this attempt.
  const std::string sync_payload = build_sync_payload(all_variables.entries(), urn_only, ip);
  co_await keep_in_sync(ip, csio, sync_payload, all_variables.size(), *reconnect_event, timings.sync_period,
                        clock, console);
}

// How an attempt ended, for the task's loop of attempts.
enum class AttemptEnd {
  signal,     // the reconnect signal: the next attempt at once
  failure,    // reported; the back-off wait follows
  cancelled,  // the task ends (any "Task cancelled." line is already printed)
};

// The session of the default wiring: an OPC UA client with its catalogue, subscription and
// reconnect signal, all of them made for one attempt and gone with it.
class OpcuaDeviceSession final : public DeviceSession {
 public:
  OpcuaDeviceSession(asio::any_io_executor ex, const std::string& ip, const EventSinkPtr& csio,
                     const BridgeTimings& timings, const DeviceTaskContext& context)
      : ip_(ip), csio_(csio), timings_(timings), console_(context.console), clock_(context.clock) {
    DeviceConnection connection = device_connection(ip, context);
    event_plc_id_wanted_ = connection.event_plc_id;
    sampling_ = connection.sampling_interval_ms;
    walk_batch_ = connection.walk_batch;
    port_ = connection.port;
    connection.settings.log = client_log(ip, csio, console_);
    if (core::Runtime* runtime = core::Runtime::running())
      connection.settings.decode_executor = runtime->pool().get_executor();
    client_ = std::make_unique<opcua::Client>(std::move(ex), std::move(connection.settings));
  }

  // Endpoint opc.tcp://<ip>:<port>/.
  asio::awaitable<void> open() override { co_await client_->connect(ip_, port_, "/"); }

  asio::awaitable<void> run() override {
    reconnect_event_ = std::make_shared<core::Event>(co_await asio::this_coro::executor);
    co_await run_session(ip_, csio_, timings_, console_, clock_, *client_, all_variables_, subscription_,
                         reconnect_event_, event_plc_id_wanted_, sampling_, walk_batch_);
  }

  asio::awaitable<void> close() override { co_await client_->disconnect(); }
  bool subscribed() const override { return subscription_ != nullptr; }
  asio::awaitable<void> unsubscribe() override { co_await subscription_->delete_subscription(); }

 private:
  const std::string& ip_;
  const EventSinkPtr& csio_;
  const BridgeTimings& timings_;
  ConsoleSink& console_;
  TaskClock& clock_;
  bool event_plc_id_wanted_ = false;
  std::optional<double> sampling_;
  std::size_t walk_batch_ = 1;
  std::uint16_t port_ = 0;
  // Gone in the reverse order: the client first, the catalogue last.
  TagCatalogue all_variables_;
  std::shared_ptr<opcua::Subscription> subscription_;
  std::shared_ptr<core::Event> reconnect_event_;
  std::unique_ptr<opcua::Client> client_;
};

class OpcuaDeviceSessions final : public DeviceSessionFactory {
 public:
  std::unique_ptr<DeviceSession> make(asio::any_io_executor ex, const std::string& ip,
                                      const EventSinkPtr& csio, const BridgeTimings& timings,
                                      const DeviceTaskContext& context) override {
    return std::make_unique<OpcuaDeviceSession>(std::move(ex), ip, csio, timings, context);
  }
};

// What a task keeps of its lines across attempts, for plc_quiet_unreachable: whether it still
// counts as silent, and which failure texts it has shown (as hashes, the last three: a task of a
// /16 keeps this for months). The kernel's answer for an empty address changes with its
// neighbour entry (a time-out while the address is being resolved, "No route to host" once it
// has failed), so a text that comes back is not shown again.
class TaskJournal {
 public:
  explicit TaskJournal(bool quiet) : quiet_(quiet) {}
  // No session opened yet, and no status answered.
  bool silent() const noexcept { return silent_; }
  void heard_from() noexcept { silent_ = false; }
  // Whether a task line is to be printed: always, unless quiet and silent.
  bool prints() const noexcept { return !quiet_ || !silent_; }
  // Whether a failure line starting with `line` is to be printed: a quiet silent address prints
  // only texts it has not shown before.
  bool prints_failure(std::string_view line) noexcept {
    if (prints()) return true;
    const std::size_t h = std::hash<std::string_view>{}(line);
    if (std::find(shown_.begin(), shown_.begin() + shown_count_, h) != shown_.begin() + shown_count_)
      return false;
    shown_[next_] = h;  // the oldest goes when all are taken
    next_ = static_cast<std::uint8_t>((next_ + 1) % shown_.size());
    if (shown_count_ < shown_.size()) ++shown_count_;
    return true;
  }

 private:
  // 32 bytes in every task's frame, with the key or without.
  std::array<std::size_t, 3> shown_{};
  std::uint8_t shown_count_ = 0, next_ = 0;
  bool quiet_;
  bool silent_ = true;
};
static_assert(sizeof(TaskJournal) <= 32, "every task of a /16 holds one");

// One attempt from the opening of its session: `turn` is the attempt's place at the opening
// gate, held until the opening is over. Everything the attempt makes (the session with its
// client, catalogue, subscription, signal) lives in this frame and is gone when it returns, so a
// task that backs off or waits for its next turn keeps only its small loop frame.
asio::awaitable<AttemptEnd> run_attempt(const std::string& ip, const EventSinkPtr& csio,
                                        const BridgeTimings& timings, const DeviceTaskContext& context,
                                        OpeningGate::Turn turn, int& retry_delay, TaskJournal& journal) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string prefix = "[" + ip + "] ";
  std::unique_ptr<DeviceSession> session;
  std::exception_ptr failure;
  bool cancelled = false;
  bool signalled = false;
  bool session_open = false;

  try {
    // Preparing: the session and its settings are made only now that the attempt has its turn.
    session = context.sessions.make(ex, ip, csio, timings, context);
    // Opening.
    co_await session->open();
    session_open = true;
  } catch (...) {
    failure = std::current_exception();
  }
  turn.reset();
  if (failure) cancelled = core::is_cancelled(co_await asio::this_coro::cancellation_state);

  if (session_open) {
    journal.heard_from();
    context.console.line(prefix + "Connected successfully.");
    retry_delay = 5;
    try {
      co_await session->run();
      signalled = true;
    } catch (...) {
      failure = std::current_exception();
    }
    // Closing comes before any handling, whatever ended the session scope. A cancellation
    // that is passing is set aside so that the closing can still wait.
    if (failure) cancelled = core::is_cancelled(co_await asio::this_coro::cancellation_state);
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    std::exception_ptr close_failure;
    try {
      co_await session->close();
    } catch (...) {
      close_failure = std::current_exception();
    }
    if (!cancelled && core::is_cancelled(co_await asio::this_coro::cancellation_state)) cancelled = true;
    if (!cancelled && close_failure) {
      failure = close_failure;  // takes the place of the signal or the earlier failure
      signalled = false;
    }
  }

  if (cancelled) {
    // Cancelling: the cancellation found the task inside this attempt.
    if (journal.prints()) context.console.line(prefix + "Task cancelled.");
    if (session && session->subscribed()) {
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state))
        co_await asio::this_coro::reset_cancellation_state();
      try {
        co_await session->unsubscribe();
      } catch (...) {  // abandoned or failed: the task ends either way
      }
    }
    co_return AttemptEnd::cancelled;
  }
  if (signalled) co_return AttemptEnd::signal;

  // Backing off. A silent address under plc_quiet_unreachable shows each failure text once.
  const AttemptFailure told = attempt_failure(ip, failure, context.config);
  if (told.is_status) journal.heard_from();
  if (journal.prints_failure(told.line))
    context.console.line(told.line + ". Reconnecting in " + std::to_string(retry_delay) + "s...");
  if (session && session->subscribed()) {
    bool delete_failed = false;
    try {
      co_await session->unsubscribe();
    } catch (...) {
      delete_failed = true;
    }
    if (delete_failed && core::is_cancelled(co_await asio::this_coro::cancellation_state))
      co_return AttemptEnd::cancelled;
  }
  co_return AttemptEnd::failure;
}

// The back-off wait, which ends early when the host shows life anew. False when the task was
// cancelled during it; a cancellation is not thrown here, a task has thousands of siblings
// ending with it.
asio::awaitable<bool> back_off(std::chrono::steady_clock::duration d, std::uint32_t address,
                               const DeviceTaskContext& context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  context.clock.arm(timer, d);
  BackOffWake wake{&timer};
  const LiveHostOrder::BackOffGuard guard(context.order, address, &wake);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const bool elapsed = context.clock.elapsed(timer, ec);
  co_return elapsed || wake.woken;
}

// Asio keeps the last freed coroutine frames of this thread (any size up to about 2 KB) and
// hands them out again for later frames of any smaller size. A task that goes into a long wait
// right after its attempt would then sit in the gate's queue, or in its back-off, on a block left
// by some attempt's large frame: on a /16 that is about 1 KB more per task, tens of MB in all.
// A frame too large to be kept takes such a cached block's place and is not kept when freed,
// so two of them leave the cache empty and the wait that follows gets a block of its own size.
asio::awaitable<void> frame_beyond_cache() {
  std::array<unsigned char, 4096> pad;  // only its size matters
  pad[0] = 0;
  co_await asio::this_coro::executor;
  (void)pad;
}

asio::awaitable<void> drop_cached_frames() {
  co_await frame_beyond_cache();
  co_await frame_beyond_cache();
}

}  // namespace

asio::awaitable<void> connect_and_monitor(std::string ip, sio::ServerLink& csio) {
  co_await connect_and_monitor(std::move(ip), std::make_shared<LinkSink>(csio), BridgeTimings{});
}

// The task's own frame stays small (address, link, timings, context, retry delay, journal): it is what
// each of the thousands of tasks of a large subnet holds while it waits at the gate or backs off.
asio::awaitable<void> connect_and_monitor(std::string ip, EventSinkPtr csio, BridgeTimings timings,
                                          const DeviceTaskContext& context, QuietJournalPtr quiet) {
  int retry_delay = 5;
  TaskJournal journal(quiet != nullptr);
  bool cancelled = false;
  std::exception_ptr ending;
  const std::uint32_t address = services::utils::parse_ipv4_address(ip).value_or(0);
  try {
    for (;;) {
      // Opening starts with the wait for a turn at the gate. A cancellation found here (or
      // already pending as the attempt begins) is inside the attempt; nothing to close.
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        if (journal.prints()) context.console.line("[" + ip + "] Task cancelled.");
        cancelled = true;
        break;
      }
      co_await drop_cached_frames();
      auto [ec, turn] = co_await context.gate.async_acquire(context.order.place_for(address),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec || core::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        turn.reset();  // a turn handed over just as the cancellation came goes on to the next
        if (journal.prints()) context.console.line("[" + ip + "] Task cancelled.");
        cancelled = true;
        break;
      }
      const AttemptEnd end =
          co_await run_attempt(ip, csio, timings, context, std::move(turn), retry_delay, journal);
      if (end == AttemptEnd::cancelled) {
        cancelled = true;
        break;
      }
      if (end == AttemptEnd::signal) continue;  // the next attempt at once, retry_delay unchanged
      co_await drop_cached_frames();
      const bool slept = co_await back_off(retry_delay * timings.retry_second, address, context);
      if (!slept || core::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        cancelled = true;
        break;
      }
      retry_delay = std::min(retry_delay * 2, MAX_RETRY_DELAY);
    }
  } catch (...) {
    ending = std::current_exception();
  }

  // Ended: leave the registry, last line (a silent address's stop is only counted), and let the
  // ending continue.
  context.registry.erase(ip);
  const bool by_cancellation =
      cancelled || !ending || core::is_cancelled(co_await asio::this_coro::cancellation_state);
  if (quiet && journal.silent() && by_cancellation)
    quiet->silent_stop();
  else
    context.console.line("[" + ip + "] Task removed from registry.");
  if (by_cancellation) throw_cancelled();
  std::rethrow_exception(ending);
}

QuietJournal::~QuietJournal() {
  if (stopped_ == 0) return;
  try {
    console_.line(std::to_string(stopped_) +
                  (stopped_ == 1 ? " silent address stopped." : " silent addresses stopped."));
  } catch (...) {  // a console that fails takes the line with it
  }
}

AttemptFailure attempt_failure(const std::string& ip, const std::exception_ptr& failure,
                               const Config& config) {
  // A request that timed out is the client's verdict on a silent or lost PLC, and a lost
  // connection is no status the PLC answered with: both are connection errors like a refused
  // connection.
  AttemptFailure told;
  std::string text = core::peer_text(core::failure_text(failure));
  try {
    std::rethrow_exception(failure);
  } catch (const opcua::RequestTimeout&) {
  } catch (const opcua::ConnectionLost&) {
  } catch (const PlcCertificateRefused&) {
    told.is_status = true;
  } catch (const opcua::PlaintextPasswordRefused&) {
    told.is_status = true;
    text += " (set opcua_allow_plaintext_password to true to allow it)";
  } catch (const opcua::StatusError& e) {
    told.is_status = true;
    const std::uint32_t code = e.code();
    if ((code == opcua::status::BadIdentityTokenInvalid || code == opcua::status::BadIdentityTokenRejected ||
         code == opcua::status::BadUserAccessDenied) &&
        credentials_withheld(config, ip))
      text += " (" + ip + " is not in opcua_credential_hosts, so it is not sent opcua_user)";
    if (const std::string hint = refused_by_plc_hint(config, io_config::json_file_path, code); !hint.empty())
      text += " (" + core::peer_text(hint) + ")";
  } catch (...) {
  }
  told.line = "[" + ip + "] " + (told.is_status ? "OPC UA status error: " : "Connection error: ") + text;
  return told;
}

namespace {

// The line of a plcSync larger than the server takes: the PLC, the sizes, and what raises the
// limit.
std::string sync_refused_line(const std::string& ip, std::size_t tags, const sio::OversizeEvent& refusal) {
  using Source = sio::OversizeEvent::Source;
  std::string line = "[" + ip + "] Tag list not sent: " + std::to_string(tags) + " tags make " +
                     std::to_string(refusal.size()) + " bytes, more than ";
  const std::string limit = std::to_string(refusal.limit());
  switch (refusal.source()) {
    case Source::announced:
      line += "the server's limit of " + limit + " bytes; raise maxHttpBufferSize on the Socket.IO server.";
      break;
    case Source::assumed:
      line += "the " + limit +
              " bytes assumed for a server that announces no limit; raise the server's limit "
              "(maxHttpBufferSize on a Socket.IO server) and set upstream_max_event_bytes to match.";
      break;
    case Source::configured:
      line += "the limit of " + limit +
              " bytes set by upstream_max_event_bytes; raise it with the server's limit "
              "(maxHttpBufferSize on a Socket.IO server).";
      break;
  }
  return line;
}

}  // namespace

asio::awaitable<void> keep_in_sync(const std::string& ip, const EventSinkPtr& csio,
                                   const std::string& payload, std::size_t tags, core::Event& reconnect,
                                   std::chrono::steady_clock::duration period, TaskClock& clock,
                                   ConsoleSink& console) {
  bool refusal_shown = false;
  for (;;) {
    std::exception_ptr emit_failure;
    try {
      co_await csio->emit_text_from(ip, PLC_SYNC, payload);
    } catch (const sio::OversizeEvent& refusal) {
      // Larger than the server takes: sending it would get the connection dropped, and a new
      // attempt would build the same list. The values flow on without it; the next period tries
      // again, since a reconnection may bring a larger limit.
      if (!refusal_shown) console.line(sync_refused_line(ip, tags, refusal));
      refusal_shown = true;
    } catch (...) {
      emit_failure = std::current_exception();
    }
    if (emit_failure) {
      if (!csio->stopping() || core::is_cancelled(co_await asio::this_coro::cancellation_state))
        std::rethrow_exception(emit_failure);
      // The orderly stop closed the link under this emit. Nothing to report: the session stays
      // as it is until the task's cancellation, which follows, ends the attempt.
      for (;;) co_await core::sleep_for(std::chrono::hours(1));
    }
    const bool signalled = co_await wait_on(clock, reconnect, period);
    if (signalled) {
      console.line("[" + ip + "] Reconnect signal received, restarting connection...");
      co_return;
    }
  }
}

const DeviceTaskContext& default_device_task_context() {
  // Never destroyed, like the gate: device tasks may still run while static objects are torn down.
  static const DeviceTaskContext& context = *new DeviceTaskContext{
      opening_gate(),    live_host_order(),   active_tasks,           io_config::config,
      process_console(), steady_task_clock(), opcua_device_sessions()};
  return context;
}

DeviceSessionFactory& opcua_device_sessions() {
  static DeviceSessionFactory& sessions = *new OpcuaDeviceSessions();
  return sessions;
}

DeviceConnection device_connection(const std::string& ip) {
  return device_connection(ip, default_device_task_context());
}

DeviceConnection device_connection(const std::string& ip, const DeviceTaskContext& context) {
  const Config& cfg = context.config;
  DeviceConnection c;
  c.port = configured_port(cfg);
  c.settings.request_timeout = REQUEST_TIMEOUT;
  c.settings.session_timeout = SESSION_TIMEOUT;
  c.settings.identity = configured_identity(cfg, ip);
  c.settings.allow_plaintext_password = configured_allow_plaintext(cfg);
  c.settings.security = configured_security(cfg, io_config::json_file_path, ip);
  if (c.settings.security.certificate) {
    // A secured session names the application its certificate is for.
    c.settings.application_uri = c.settings.security.certificate->application_uri;
    c.settings.application_name = std::string(APPLICATION_NAME);
  }
  c.settings.log = client_log(ip, nullptr, context.console);
  c.event_plc_id = configured_event_plc_id(cfg);
  c.sampling_interval_ms = configured_sampling_interval(cfg);
  c.walk_batch = configured_walk_batch(cfg);
  return c;
}

std::string plc_sync_payload(const TagCatalogue& all_variables, const std::vector<std::string>& namespaces,
                             const std::string& ip) {
  std::vector<std::string> urn_only;
  for (const auto& uri : namespaces)
    if (uri.starts_with("urn:")) urn_only.push_back(uri);
  return build_sync_payload(all_variables.entries(), urn_only, ip);
}

}  // namespace services::plc
