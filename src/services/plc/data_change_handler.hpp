#pragma once
// The callback object of one attempt of a device session: forwards value changes of the PLC's
// variables to the server as "ioController:plcEvent" and turns a bad subscription status into
// the attempt's reconnect signal.
//
// Thread: the OPC UA client calls every operation on the event loop's thread. Ownership: the
// handler shares its link lease and its reconnect signal, and is itself held through a
// shared_ptr by the subscription binding, so it and its signal stay valid for as long as the
// OPC UA client can still call it, also after the attempt that made it has ended (a signal
// that nobody waits on any more has no effect).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "opcua/subscription.hpp"
#include "opcua/types.hpp"
#include "services/plc/event_sink.hpp"
#include "services/plc/task_clock.hpp"

namespace services::plc {

inline constexpr std::string_view PLC_EVENT = "ioController:plcEvent";

// Status codes the handler tells apart.
inline constexpr std::uint32_t BAD_TIMEOUT = 0x800A0000;
inline constexpr std::uint32_t BAD_NO_SUBSCRIPTION = 0x80790000;

// Kinds of value, as a set of bits.
enum ValueKind : unsigned {
  KIND_BOOLEAN = 1u << 0,  // Boolean
  KIND_INTEGER = 1u << 1,  // SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64
  KIND_FLOAT = 1u << 2,    // Float, Double
  KIND_TEXT = 1u << 3,     // String
};
inline constexpr unsigned ADMITTED_KINDS = KIND_BOOLEAN | KIND_INTEGER | KIND_FLOAT | KIND_TEXT;

// True when `value` is a single value (not an array, not null) of one of `kinds`.
bool validate_type(const opcua::Variant& value, unsigned kinds) noexcept;

// Appends the JSON text of an admitted value: true/false, integers exact in plain decimal,
// Float widened exactly to double and every double in shortest round-trip form with a
// fraction or exponent (a value that is not finite is written null, as JSON has no number
// for it), text as a JSON string. Returns false, appending nothing, for any other value.
bool append_value_json(std::string& out, const opcua::Variant& value);

// Appends the "ioController:plcEvent" payload {"key":<NodeId text>,"value":<value>}; false,
// appending nothing, when the value is not admitted. `extra_members`, ready-made JSON text
// beginning with a comma (see plc_id_member), goes in after the value.
bool append_plc_event(std::string& out, const opcua::NodeId& node, const opcua::Variant& value,
                      std::string_view extra_members = {});

// The third member of a plcEvent that names its PLC: ,"plcId":<plc_id as a JSON string>.
std::string plc_id_member(std::string_view plc_id);

// Status-change lines of one handler (one session): at most one a second. Bad codes are always
// shown, since each one ends the subscription (the client hands over at most one).
inline constexpr std::chrono::seconds STATUS_LINE_PERIOD{1};

class DataChangeHandler {
 public:
  // `event_plc_id`: empty, or the PLC's plcId that every plcEvent of this attempt then carries.
  // `console` takes the handler's lines and must outlive it; `clock` paces the status lines.
  DataChangeHandler(std::string ip, EventSinkPtr csio, std::shared_ptr<core::Event> reconnect_event,
                    std::string_view event_plc_id = {}, ConsoleSink& console = process_console(),
                    TaskClock& clock = steady_task_clock());
  // Prints the count of status-change lines left out since the last one shown, if any.
  ~DataChangeHandler();
  DataChangeHandler(const DataChangeHandler&) = delete;
  DataChangeHandler& operator=(const DataChangeHandler&) = delete;

  // Host address of the device; prefix of the console lines.
  const std::string ip;
  // The process's link to the server; shared, not owned.
  const EventSinkPtr csio;
  // The reconnect signal of the attempt that made this handler.
  const std::shared_ptr<core::Event> reconnect_event;
  // Appended to every plcEvent payload: empty, or plc_id_member(event_plc_id), made once.
  const std::string event_extra;
  // Where the event and status lines go.
  ConsoleSink& console;

  // Sends an admitted value as "ioController:plcEvent" and completes when the emit has; an
  // emit failure passes to the caller (the value is lost). Other values: nothing, no line.
  // A value whose event is larger than the link takes (EventSink::max_payload_bytes) is
  // dropped before the event is built whole, with one line per handler for the first one.
  // The key text of a notification with a client handle (not 0) is built once per handle: a
  // client handle names one node for the life of the subscription.
  boost::asio::awaitable<void> datachange_notification(const opcua::NodeId& node, const opcua::Variant& val,
                                                       const opcua::MonitoredItemNotification& data);
  // datachange_notification without suspending, when the link takes the event at once: true
  // when done (sent, not admitted or dropped), false when datachange_notification must send it.
  bool datachange_now(const opcua::NodeId& node, const opcua::Variant& val, std::uint32_t client_handle = 0);
  // Prints "[ip] New event notification: <event>", the event's text escaped and capped.
  void event_notification(const opcua::EventFieldList& event);
  // Prints one line for the status code and sets the reconnect signal for every bad code
  // (bit 31 set), after the line. Lines of codes that are not bad come at most once per
  // STATUS_LINE_PERIOD; the ones left out are counted in a line before the next one shown.
  // Never fails.
  void status_change_notification(const opcua::StatusChangeNotification& status);

 private:
  // Writes the plcEvent payload of an admitted value into `out`; false when there is nothing
  // to send (not admitted, or too large for the link).
  bool build_event(std::string& out, const opcua::NodeId& node, const opcua::Variant& val,
                   std::uint32_t client_handle);
  // {"key":<NodeId text>,"value": of the node, kept per client handle.
  const std::string& key_prefix(const opcua::NodeId& node, std::uint32_t client_handle);
  void note_oversize(const opcua::NodeId& node, std::size_t size, bool at_least, std::size_t limit);
  void note_status_lines_left_out();

  TaskClock& clock_;
  std::vector<std::string> prefixes_;  // by client handle - 1; empty: not built yet
  std::string uncached_prefix_;        // for notifications without a client handle
  bool oversize_shown_ = false;
  std::optional<TaskClock::time_point> last_status_line_;
  std::size_t status_lines_left_out_ = 0;
};

// The OPC UA client's view of a DataChangeHandler: forwards the three notifications to it and
// keeps it alive for as long as the subscription holds the binding.
class HandlerBinding final : public opcua::SubscriptionHandler {
 public:
  explicit HandlerBinding(std::shared_ptr<DataChangeHandler> handler) : handler_(std::move(handler)) {}
  boost::asio::awaitable<void> datachange_notification(const opcua::NodeId& node, const opcua::Variant& value,
                                                       const opcua::MonitoredItemNotification& data) override;
  bool datachange_now(const opcua::NodeId& node, const opcua::Variant& value,
                      const opcua::MonitoredItemNotification& data) override;
  void event_notification(const opcua::EventFieldList& event) override;
  void status_change_notification(const opcua::StatusChangeNotification& status) override;

 private:
  std::shared_ptr<DataChangeHandler> handler_;
};

}  // namespace services::plc
