#pragma once
// The PLC bridge, worker of plc_service: finds the local subnet once, starts one supervised
// OPC UA device task per host address, and forwards every PLC's value changes and tag list to
// the server over the process's one ServerLink.
//
// Thread: everything runs on the event loop's thread (the host expansion on a pool thread);
// `active_tasks` and the link are touched only there, without locks.
//
// Choices made here:
// - When no subnet is found, the monitor pauses BridgeTimings::no_subnet_pause (5 s) before
//   reading the routing table again, so that other tasks keep running.
// - At most MAX_OPENING_SESSIONS device tasks open a session at the same moment; the others
//   wait their turn inside their attempt. A /24 subnet opens all of its hosts at once, while a
//   large one keeps its sockets (and file descriptors) bounded. The worker also raises the
//   soft limit of open files to the hard limit when it starts.
// - Every device task still exists from the start, one per host address.
// - With plc_live_hosts_first, the hosts that show life take their turns before the silent
//   ones (live_host_watch.hpp): on a /16 a PLC no longer waits for a pass over 65 534 mostly
//   silent addresses.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "services/plc/data_change_handler.hpp"
#include "services/plc/event_sink.hpp"
#include "services/plc/live_host_watch.hpp"
#include "services/plc/opening_gate.hpp"
#include "services/plc/tag_catalogue.hpp"
#include "services/plc/task_clock.hpp"
#include "services/utils/utils.hpp"
#include "sio/server_link.hpp"

namespace services::plc {

inline constexpr std::string_view PLC_SYNC = "ioController:plcSync";

// The most of the server link's queue that one PLC may hold while the link is connected: a PLC
// whose changes come faster than the server takes them then waits (and its subscriptions' own
// backlog holds the rest) while the other PLCs' events go on, each behind at most this much
// of the busy one's. While the server is unreachable, the queue's whole bound applies.
inline constexpr std::size_t LINK_SHARE_PER_PLC = 2u << 20;

// Cap of a device task's back-off wait, in seconds.
inline constexpr int MAX_RETRY_DELAY = 60;
// Sessions being opened at the same moment, over all device tasks.
inline constexpr std::size_t MAX_OPENING_SESSIONS = 256;

// The bridge's timers, and the ceilings of its catalogue walks. The defaults are the service's;
// tests shorten and lower them.
struct BridgeTimings {
  std::chrono::milliseconds sync_period{60'000};        // plcSync repeat, from the completed emit
  std::chrono::milliseconds retry_second{1'000};        // length of one second of the back-off
  std::chrono::milliseconds scan_failure_wait{30'000};  // after a failed host expansion
  std::chrono::milliseconds idle_sleep{5'000};          // the monitor's sleeps after its scan
  std::chrono::milliseconds no_subnet_pause{5'000};     // between subnet reads that found none
  WalkLimits walk;                                      // ceilings of each catalogue walk
  // Set: hosts that show life are opened first, watched with these settings, whatever the
  // configuration says. None: as plc_live_hosts_first configures.
  std::optional<LiveWatchSettings> live_watch;
};

// Host address -> the running device task for it. Entries are added by monitor_network when it
// starts a task and removed by that task as the last thing it does.
inline std::unordered_map<std::string, core::TaskPtr> active_tasks;

// One attempt's session with a device, in the order the task drives it: open(); when that
// succeeded, run() and then close() whatever ended run(); after a cancellation or a failure,
// unsubscribe() when subscribed(). Each step fails with what went wrong and throws
// operation_aborted when the task is cancelled during it.
class DeviceSession {
 public:
  virtual ~DeviceSession() = default;
  virtual boost::asio::awaitable<void> open() = 0;
  // The open session's work up to the reconnect signal: catalogue walk, subscription, plcSync
  // at once and every sync period on the task's clock (keep_in_sync). Returns once the signal
  // is seen.
  virtual boost::asio::awaitable<void> run() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  virtual bool subscribed() const = 0;
  virtual boost::asio::awaitable<void> unsubscribe() = 0;
};

struct DeviceTaskContext;

// Makes the session of each attempt, once the attempt has its turn at the gate. Throws, with
// the text the task prints, when the configuration gives no usable session.
class DeviceSessionFactory {
 public:
  virtual ~DeviceSessionFactory() = default;
  virtual std::unique_ptr<DeviceSession> make(boost::asio::any_io_executor ex, const std::string& ip,
                                              const EventSinkPtr& csio, const BridgeTimings& timings,
                                              const DeviceTaskContext& context) = 0;
};

// Everything a device task uses besides its host, link and timings. All borrowed: each must
// outlive the tasks given it. The default wiring is the process's own: opening_gate(),
// live_host_order(), active_tasks, io_config::config, process_console(), steady_task_clock()
// and OPC UA sessions over TCP. The clock times the back-off and the plcSync period.
struct DeviceTaskContext {
  OpeningGate& gate;
  LiveHostOrder& order;
  std::unordered_map<std::string, core::TaskPtr>& registry;  // the task leaves it as it ends
  const std::optional<core::Json>& config;
  ConsoleSink& console;
  TaskClock& clock;
  DeviceSessionFactory& sessions;
};
const DeviceTaskContext& default_device_task_context();
// The sessions of the default wiring: an OPC UA client per attempt, set up from the context's
// configuration, its lines on the context's console.
DeviceSessionFactory& opcua_device_sessions();

// The journal of the silent addresses under plc_quiet_unreachable, shared by the device tasks
// of one network monitor. A silent address is one whose task has never opened a session and
// has seen only connection failures (nothing listening, no route, time-outs): each text of its
// failure line is printed once (a text that comes back is not shown again), and it stops without its
// "Task cancelled." and "Task removed from registry." lines. Those stops are counted instead,
// and when the last holder lets go (after the last task has ended) one line says how many:
// "N silent addresses stopped." (nothing for none). Loop thread only.
class QuietJournal {
 public:
  explicit QuietJournal(ConsoleSink& console) : console_(console) {}
  ~QuietJournal();
  QuietJournal(const QuietJournal&) = delete;
  QuietJournal& operator=(const QuietJournal&) = delete;
  void silent_stop() noexcept { ++stopped_; }

 private:
  ConsoleSink& console_;
  std::size_t stopped_ = 0;
};
using QuietJournalPtr = std::shared_ptr<QuietJournal>;

// The body of one device task: attempts without end (open the session, browse the catalogue,
// subscribe, send plcSync at once and every sync_period, until the reconnect signal or a
// failure), with a back-off of 5, 10, 20, 40, 60, 60 ... seconds after failures that is reset
// to 5 by every opened session. Ends only through a cancellation, which it passes on after
// removing `ip` from active_tasks and printing "[ip] Task removed from registry.".
// `csio` must outlive the task; the EventSinkPtr form makes no such demand. `context` names
// the gate, registry, configuration, console, clock and sessions used in place of the
// process's own. With `quiet`, a silent address keeps the journal readable (see QuietJournal);
// without it every line is printed.
boost::asio::awaitable<void> connect_and_monitor(std::string ip, sio::ServerLink& csio);
boost::asio::awaitable<void> connect_and_monitor(
    std::string ip, EventSinkPtr csio, BridgeTimings timings = {},
    const DeviceTaskContext& context = default_device_task_context(), QuietJournalPtr quiet = nullptr);

// The plcSync of an open session: sends `payload` (the list of `tags` tags) as
// "ioController:plcSync" at once and again `period` after each completed emit, on `clock`, until
// `reconnect` is set; then prints "[ip] Reconnect signal received, restarting connection..." and
// returns. A sync larger than the server takes (sio::OversizeEvent) is left out with one line per
// call, "[ip] Tag list not sent: ...", and tried again each period. Any other failed emit passes
// to the caller, except once the orderly stop has begun (csio->stopping()), when the session
// stays as it is until the task's cancellation. Throws operation_aborted when cancelled.
boost::asio::awaitable<void> keep_in_sync(const std::string& ip, const EventSinkPtr& csio,
                                          const std::string& payload, std::size_t tags,
                                          core::Event& reconnect, std::chrono::steady_clock::duration period,
                                          TaskClock& clock, ConsoleSink& console);

// What a device task opens for `ip`, from the configuration: the port, the client settings
// (login, time-outs, the client's warning lines) and the session's plant options. Throws when the configured
// port or login is unusable, with the text a device task prints.
struct DeviceConnection {
  std::uint16_t port = 0;
  opcua::ClientSettings settings;
  bool event_plc_id = false;                   // opcua_event_plc_id
  std::optional<double> sampling_interval_ms;  // opcua_sampling_interval_ms
  std::size_t walk_batch = 1;                  // opcua_walk_batch: nodes per request of the walk
};
DeviceConnection device_connection(const std::string& ip);
// The same from the context's configuration, the client's lines on its console.
DeviceConnection device_connection(const std::string& ip, const DeviceTaskContext& context);

// A failed attempt as its line begins: "[ip] Connection error: <text>" (nothing listening, no
// route, a time-out, a lost connection, an unusable setting) or "[ip] OPC UA status error:
// <text>" (a status the PLC answered with). The text is escaped and capped. A password that the
// PLC takes only in clear text names opcua_allow_plaintext_password; a login refused to a host
// that `config`'s opcua_credential_hosts leaves out says that the host is not in the list.
struct AttemptFailure {
  bool is_status = false;
  std::string line;
};
AttemptFailure attempt_failure(const std::string& ip, const std::exception_ptr& failure,
                               const std::optional<core::Json>& config);

// The "ioController:plcSync" payload a device task sends for this catalogue: the tag keys and
// the plcId (the first "urn:" entry of the server's namespace array, ":", `ip`). Throws
// std::out_of_range when the namespace array has no "urn:" entry.
std::string plc_sync_payload(const TagCatalogue& all_variables, const std::vector<std::string>& namespaces,
                             const std::string& ip);

// The "ioController:plcSync" payload of one attempt: {"tags":[<the catalogue's keys in order>],
// "plcId":"<first urn: namespace>:<ip>"}, in JSON text. Fails with std::out_of_range when the
// server's namespace array had no "urn:" entry (`urn_only` empty).
std::string build_sync_payload(const std::vector<TagCatalogue::Entry>& all_variables,
                               const std::vector<std::string>& urn_only, const std::string& ip);

// The local subnet (its CIDR text, and this computer's address on it when known), or none.
// A function that gives the text alone also serves.
using SubnetSource = std::function<std::optional<services::utils::LocalSubnet>()>;

// The host addresses of a subnet, one device task each. Called on a pool thread.
using HostListSource = std::function<std::vector<std::string>(const services::utils::LocalSubnet&)>;
// The process's own: arp_scan of the subnet, at most its WIDEST_SCANNED_PREFIX block.
HostListSource scanned_hosts();

// Reads the subnet (on the loop's own thread), has `hosts` list its addresses on a pool thread,
// and starts and registers one device task (through the runtime's task registry, and in the
// context's registry) for every address without one, all before any of them runs. The tasks
// and the live-host watch get `context`; the monitor's own lines go to its console and its
// pauses run on its clock. One successful scan per run; "Network monitor error: " and a
// scan_failure_wait pause after a failure. Then sleeps idle_sleep after idle_sleep. Never
// returns normally; a cancellation ends it at its current wait without a line. With
// plc_quiet_unreachable true in the context's configuration, the tasks share one QuietJournal
// on the context's console (any other value: every line, as without it).
boost::asio::awaitable<void> monitor_network(sio::ServerLink& csio);
boost::asio::awaitable<void> monitor_network(
    EventSinkPtr csio, BridgeTimings timings, SubnetSource subnet, HostListSource hosts = scanned_hosts(),
    const DeviceTaskContext& context = default_device_task_context());

// The worker of plc_service. Waits for monitor_network; ends only when cancelled. The device
// tasks keep using `csio` until the orderly stop has cancelled them (see event_sink.hpp).
boost::asio::awaitable<void> OPCUAClient(sio::ServerLink& csio);
boost::asio::awaitable<void> OPCUAClient(sio::ServerLink& csio, BridgeTimings timings, SubnetSource subnet);

}  // namespace services::plc
