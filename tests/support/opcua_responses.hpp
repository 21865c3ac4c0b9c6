#pragma once
// The server side of the OPC UA responses that the tests and benchmarks play to the client: the
// client itself only decodes responses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/codec.hpp"
#include "opcua/messages.hpp"

namespace edge_test {

inline void encode_response_header(opcua::Writer& w, const opcua::ResponseHeader& h) {
  w.datetime(h.timestamp);
  w.u32(h.request_handle);
  w.status(h.service_result);
  w.diagnostic_info(h.service_diagnostics);
  w.array(h.string_table, [](opcua::Writer& ww, const std::string& s) { ww.string(s); });
  w.extension_object({});
}

// A PublishResponse with its notifications in the recorded order (message.order), or, when no
// order is recorded, data changes, then events, then each status change.
inline void encode_publish_response(opcua::Writer& w, const opcua::PublishResponse& m) {
  w.node_id(opcua::NodeId::numeric(opcua::enc::PublishResponse));
  encode_response_header(w, m.header);
  w.u32(m.subscription_id);
  w.array(m.available_sequence_numbers, [](opcua::Writer& ww, std::uint32_t s) { ww.u32(s); });
  w.boolean(m.more_notifications);
  w.u32(m.message.sequence_number);
  w.datetime(m.message.publish_time);
  // Each part becomes one ExtensionObject, in the recorded order.
  std::vector<opcua::NotificationMessage::Part> order = m.message.order;
  if (order.empty()) {
    if (!m.message.data_changes.empty())
      order.push_back({opcua::NotificationMessage::PartKind::data_changes, 0, m.message.data_changes.size()});
    if (!m.message.events.empty())
      order.push_back({opcua::NotificationMessage::PartKind::events, 0, m.message.events.size()});
    for (std::size_t i = 0; i < m.message.status_changes.size(); ++i)
      order.push_back({opcua::NotificationMessage::PartKind::status_change, i, i + 1});
  }
  w.i32(static_cast<std::int32_t>(order.size()));
  for (const auto& part : order) {
    std::vector<std::uint8_t> body;
    opcua::Writer b(body);
    std::uint32_t id = 0;
    if (part.kind == opcua::NotificationMessage::PartKind::data_changes) {
      id = opcua::enc::DataChangeNotification;
      b.i32(static_cast<std::int32_t>(part.end - part.begin));
      for (std::size_t i = part.begin; i < part.end; ++i) {
        b.u32(m.message.data_changes[i].client_handle);
        b.data_value(m.message.data_changes[i].value);
      }
      b.i32(0);
    } else if (part.kind == opcua::NotificationMessage::PartKind::events) {
      id = opcua::enc::EventNotificationList;
      b.i32(static_cast<std::int32_t>(part.end - part.begin));
      for (std::size_t i = part.begin; i < part.end; ++i) {
        b.u32(m.message.events[i].client_handle);
        b.array(m.message.events[i].fields,
                [](opcua::Writer& ww, const opcua::Variant& v) { ww.variant(v); });
      }
    } else {
      id = opcua::enc::StatusChangeNotification;
      b.status(m.message.status_changes[part.begin].status);
      b.diagnostic_info(m.message.status_changes[part.begin].diagnostic_info);
    }
    w.node_id(opcua::NodeId::numeric(id));
    w.u8(1);
    w.string(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  w.array(m.results, [](opcua::Writer& ww, opcua::StatusCode s) { ww.status(s); });
  w.i32(0);
}

}  // namespace edge_test
