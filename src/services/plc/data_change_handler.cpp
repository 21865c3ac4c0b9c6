#include "services/plc/data_change_handler.hpp"

#include <charconv>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "core/console.hpp"
#include "core/json_text.hpp"

namespace services::plc {

namespace asio = boost::asio;

namespace {

unsigned kind_of(const opcua::Scalar& s) noexcept {
  return std::visit(
      [](const auto& v) -> unsigned {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          return KIND_BOOLEAN;
        else if constexpr (std::is_integral_v<T>)
          return KIND_INTEGER;
        else if constexpr (std::is_floating_point_v<T>)
          return KIND_FLOAT;
        else if constexpr (std::is_same_v<T, std::string>)
          return KIND_TEXT;
        else
          return 0;
      },
      s);
}

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(buf, end);
}

std::string hex8(std::uint32_t code) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(code));
  return buf;
}

// Scratch buffers of the forwarding path. A notification moves them out while it uses them,
// so notifications that run at the same time never share one, and the steady state allocates
// nothing per event.
thread_local std::string t_payload;
thread_local std::string t_key;

// One borrowed scratch buffer, empty; given back when the scope ends, also on a failure.
struct Scratch {
  explicit Scratch(std::string& from) : slot(from), text(std::move(from)) { text.clear(); }
  ~Scratch() { slot = std::move(text); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string& slot;
  std::string text;
};

}  // namespace

bool validate_type(const opcua::Variant& value, unsigned kinds) noexcept {
  if (!value.is_scalar()) return false;
  return (kind_of(value.scalar()) & kinds) != 0;
}

bool append_value_json(std::string& out, const opcua::Variant& value) {
  if (!validate_type(value, ADMITTED_KINDS)) return false;
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          out += v ? "true" : "false";
        else if constexpr (std::is_integral_v<T>)
          append_integer(out, v);
        else if constexpr (std::is_floating_point_v<T>)
          core::append_double(out, static_cast<double>(v));
        else if constexpr (std::is_same_v<T, std::string>)
          core::append_json_string(out, v);
      },
      value.scalar());
  return true;
}

namespace {

// {"key":<NodeId text>,"value":
void append_key_prefix(std::string& out, const opcua::NodeId& node) {
  Scratch scratch(t_key);
  std::string& key = scratch.text;
  if (node.kind() == opcua::IdKind::String) {
    // The catalogued form, ns=<index>;s=<identifier>, written without a temporary.
    if (node.ns != 0) {
      key += "ns=";
      append_integer(key, node.ns);
      key += ';';
    }
    key += "s=";
    key += std::get<std::string>(node.id);
  } else {
    key = node.to_string();
  }
  out += "{\"key\":";
  core::append_json_string(out, key);
  out += ",\"value\":";
}

// The fewest bytes the JSON text of an admitted value takes: its characters, unescaped.
std::size_t least_value_bytes(const opcua::Variant& value) {
  if (const auto* text = std::get_if<std::string>(&value.scalar())) return text->size() + 2;
  return 1;
}

}  // namespace

bool append_plc_event(std::string& out, const opcua::NodeId& node, const opcua::Variant& value,
                      std::string_view extra_members) {
  if (!validate_type(value, ADMITTED_KINDS)) return false;
  append_key_prefix(out, node);
  append_value_json(out, value);
  out += extra_members;
  out += '}';
  return true;
}

std::string plc_id_member(std::string_view plc_id) {
  std::string out = ",\"plcId\":";
  core::append_json_string(out, plc_id);
  return out;
}

DataChangeHandler::DataChangeHandler(std::string ip_, EventSinkPtr csio_,
                                     std::shared_ptr<core::Event> reconnect_event_,
                                     std::string_view event_plc_id, ConsoleSink& console_, TaskClock& clock)
    : ip(std::move(ip_)),
      csio(std::move(csio_)),
      reconnect_event(std::move(reconnect_event_)),
      event_extra(event_plc_id.empty() ? std::string() : plc_id_member(event_plc_id)),
      console(console_),
      clock_(clock) {}

DataChangeHandler::~DataChangeHandler() { note_status_lines_left_out(); }

const std::string& DataChangeHandler::key_prefix(const opcua::NodeId& node, std::uint32_t client_handle) {
  if (client_handle == 0) {
    uncached_prefix_.clear();
    append_key_prefix(uncached_prefix_, node);
    return uncached_prefix_;
  }
  // Handles count up from 1 over the subscription's items, so the table is as long as the
  // catalogue at most.
  if (client_handle > prefixes_.size()) prefixes_.resize(client_handle);
  std::string& prefix = prefixes_[client_handle - 1];
  if (prefix.empty()) append_key_prefix(prefix, node);
  return prefix;
}

bool DataChangeHandler::build_event(std::string& out, const opcua::NodeId& node, const opcua::Variant& val,
                                    std::uint32_t client_handle) {
  if (!validate_type(val, ADMITTED_KINDS)) return false;
  const std::string& prefix = key_prefix(node, client_handle);
  const std::size_t limit = csio->max_payload_bytes(PLC_EVENT);
  // Checked before the value is written: text that cannot fit even unescaped is not copied.
  const std::size_t least = prefix.size() + least_value_bytes(val) + event_extra.size() + 1;
  if (least > limit) {
    note_oversize(node, least, true, limit);
    return false;
  }
  out += prefix;
  append_value_json(out, val);
  out += event_extra;
  out += '}';
  if (out.size() > limit) {
    note_oversize(node, out.size(), false, limit);
    return false;
  }
  return true;
}

void DataChangeHandler::note_oversize(const opcua::NodeId& node, std::size_t size, bool at_least,
                                      std::size_t limit) {
  if (oversize_shown_) return;
  oversize_shown_ = true;
  console.line("[" + ip + "] Value of " + core::peer_text(node.to_string()) + " dropped: its event of " +
               (at_least ? "at least " : "") + std::to_string(size) + " bytes is larger than the " +
               std::to_string(limit) +
               " bytes the server takes (further ones of this session are not shown)");
}

asio::awaitable<void> DataChangeHandler::datachange_notification(
    const opcua::NodeId& node, const opcua::Variant& val, const opcua::MonitoredItemNotification& data) {
  Scratch payload(t_payload);
  if (build_event(payload.text, node, val, data.client_handle))
    co_await csio->emit_text_from(ip, PLC_EVENT, payload.text);
}

bool DataChangeHandler::datachange_now(const opcua::NodeId& node, const opcua::Variant& val,
                                       std::uint32_t client_handle) {
  Scratch payload(t_payload);
  return !build_event(payload.text, node, val, client_handle) ||
         csio->try_emit_text_from(ip, PLC_EVENT, payload.text);
}

void DataChangeHandler::event_notification(const opcua::EventFieldList& event) {
  console.line("[" + ip + "] New event notification: " + core::peer_text(event.to_string()));
}

void DataChangeHandler::note_status_lines_left_out() {
  if (status_lines_left_out_ == 0) return;
  console.line("[" + ip + "] " + std::to_string(status_lines_left_out_) +
               " StatusChangeNotification line(s) left out (at most one a second).");
  status_lines_left_out_ = 0;
}

void DataChangeHandler::status_change_notification(const opcua::StatusChangeNotification& status) {
  const std::uint32_t code = status.status.value;
  const bool bad = (code & 0x80000000u) != 0;
  const TaskClock::time_point now = clock_.now();
  if (!bad && last_status_line_ && now - *last_status_line_ < STATUS_LINE_PERIOD) {
    ++status_lines_left_out_;
    return;
  }
  note_status_lines_left_out();
  last_status_line_ = now;
  const std::string prefix = "[" + ip + "] ";
  if (code == BAD_TIMEOUT) {
    console.line(prefix +
                 "Session timed out on the server (BadTimeout). Subscriptions have been dropped \u2014 "
                 "triggering reconnect.");
  } else if (code == BAD_NO_SUBSCRIPTION) {
    console.line(prefix +
                 "Subscription no longer exists on server (BadNoSubscription) \u2014 triggering reconnect.");
  } else if (bad) {
    console.line(prefix + "Received bad StatusChangeNotification (code=0x" + hex8(code) +
                 ") \u2014 triggering reconnect.");
  } else {
    console.line(prefix + "StatusChangeNotification: code=0x" + hex8(code));
    return;
  }
  reconnect_event->set();
}

asio::awaitable<void> HandlerBinding::datachange_notification(const opcua::NodeId& node,
                                                              const opcua::Variant& value,
                                                              const opcua::MonitoredItemNotification& data) {
  // Held in this frame: the subscription may drop the binding while the emit is under way.
  std::shared_ptr<DataChangeHandler> handler = handler_;
  co_await handler->datachange_notification(node, value, data);
}

bool HandlerBinding::datachange_now(const opcua::NodeId& node, const opcua::Variant& value,
                                    const opcua::MonitoredItemNotification& data) {
  return handler_->datachange_now(node, value, data.client_handle);
}

void HandlerBinding::event_notification(const opcua::EventFieldList& event) {
  handler_->event_notification(event);
}

void HandlerBinding::status_change_notification(const opcua::StatusChangeNotification& status) {
  handler_->status_change_notification(status);
}

}  // namespace services::plc
