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

// A ServiceFault: the response header alone, its service result saying why.
inline void encode_service_fault(opcua::Writer& w, const opcua::ResponseHeader& h) {
  w.node_id(opcua::NodeId::numeric(opcua::enc::ServiceFault));
  encode_response_header(w, h);
}

inline void encode_application_description(opcua::Writer& w, const opcua::ApplicationDescription& a) {
  w.string(a.application_uri);
  w.string(a.product_uri);
  w.localized_text(a.application_name);
  w.i32(a.application_type);
  w.string(a.gateway_server_uri);
  w.string(a.discovery_profile_uri);
  w.array(a.discovery_urls, [](opcua::Writer& ww, const std::string& s) { ww.string(s); });
}

inline void encode_endpoint(opcua::Writer& w, const opcua::EndpointDescription& e) {
  w.string(e.endpoint_url);
  encode_application_description(w, e.server);
  w.byte_string(e.server_certificate);
  w.i32(e.security_mode);
  w.string(e.security_policy_uri);
  w.array(e.user_identity_tokens, [](opcua::Writer& ww, const opcua::UserTokenPolicy& p) {
    ww.string(p.policy_id);
    ww.i32(p.token_type);
    ww.string(p.issued_token_type);
    ww.string(p.issuer_endpoint_url);
    ww.string(p.security_policy_uri);
  });
  w.string(e.transport_profile_uri);
  w.u8(e.security_level);
}

inline void encode_get_endpoints_response(opcua::Writer& w, const opcua::GetEndpointsResponse& m) {
  w.node_id(opcua::NodeId::numeric(opcua::enc::GetEndpointsResponse));
  encode_response_header(w, m.header);
  w.array(m.endpoints, encode_endpoint);
}

inline void encode_create_session_response(opcua::Writer& w, const opcua::CreateSessionResponse& m) {
  w.node_id(opcua::NodeId::numeric(opcua::enc::CreateSessionResponse));
  encode_response_header(w, m.header);
  w.node_id(m.session_id);
  w.node_id(m.authentication_token);
  w.f64(m.revised_session_timeout);
  w.byte_string(m.server_nonce);
  w.byte_string(m.server_certificate);
  w.array(m.server_endpoints, encode_endpoint);
  w.i32(0);         // software certificates
  w.null_string();  // server signature: algorithm
  w.null_string();  //                   signature
  w.u32(m.max_request_message_size);
}

inline void encode_activate_session_response(opcua::Writer& w, const opcua::ActivateSessionResponse& m) {
  w.node_id(opcua::NodeId::numeric(opcua::enc::ActivateSessionResponse));
  encode_response_header(w, m.header);
  w.byte_string(m.server_nonce);
  w.array(m.results, [](opcua::Writer& ww, opcua::StatusCode s) { ww.status(s); });
  w.i32(0);  // diagnostic infos
}

}  // namespace edge_test
