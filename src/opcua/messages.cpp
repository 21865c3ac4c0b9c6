#include "opcua/messages.hpp"

#include <openssl/crypto.h>

#include "core/console.hpp"
#include "opcua/identity.hpp"

namespace opcua {

namespace {

void type_id(Writer& w, std::uint32_t id) { w.node_id(NodeId::numeric(id)); }

// Fields that an unsecured channel leaves empty go out as null, as they always have.
void optional_string(Writer& w, std::string_view s) {
  if (s.empty())
    w.null_string();
  else
    w.string(s);
}
void optional_byte_string(Writer& w, const ByteString& b) { optional_string(w, b.data); }

void request_header(Writer& w, const RequestHeader& h) {
  w.node_id(h.authentication_token);
  w.datetime(h.timestamp);
  w.u32(h.request_handle);
  w.u32(h.return_diagnostics);
  w.null_string();  // audit entry id
  w.u32(h.timeout_hint);
  w.extension_object({});  // additional header
}

void application_description(Writer& w, const ApplicationDescription& a) {
  w.string(a.application_uri);
  w.string(a.product_uri);
  w.localized_text(a.application_name);
  w.i32(a.application_type);
  w.null_string();
  w.null_string();
  w.array(a.discovery_urls, [](Writer& ww, const std::string& s) { ww.string(s); });
}

ApplicationDescription read_application_description(Reader& r) {
  ApplicationDescription a;
  a.application_uri = r.string();
  a.product_uri = r.string();
  a.application_name = r.localized_text();
  a.application_type = r.i32();
  a.gateway_server_uri = r.string();
  a.discovery_profile_uri = r.string();
  a.discovery_urls = r.array<std::string>([](Reader& rr) { return rr.string(); }, 4);
  return a;
}

UserTokenPolicy read_user_token_policy(Reader& r) {
  UserTokenPolicy p;
  p.policy_id = r.string();
  p.token_type = r.i32();
  p.issued_token_type = r.string();
  p.issuer_endpoint_url = r.string();
  p.security_policy_uri = r.string();
  return p;
}

EndpointDescription read_endpoint(Reader& r) {
  EndpointDescription e;
  e.endpoint_url = r.string();
  e.server = read_application_description(r);
  e.server_certificate = r.byte_string();
  e.security_mode = r.i32();
  e.security_policy_uri = r.string();
  e.user_identity_tokens = r.array<UserTokenPolicy>(read_user_token_policy, 20);
  e.transport_profile_uri = r.string();
  e.security_level = r.u8();
  return e;
}

std::vector<DiagnosticInfo> read_diagnostics(Reader& r) {
  return r.array<DiagnosticInfo>([](Reader& rr) { return rr.diagnostic_info(); }, 1);
}

std::vector<StatusCode> read_status_codes(Reader& r) {
  return r.array<StatusCode>([](Reader& rr) { return rr.status(); }, 4);
}

ReferenceDescription read_reference(Reader& r) {
  ReferenceDescription d;
  d.reference_type = r.node_id();
  d.is_forward = r.boolean();
  d.node_id = r.expanded_node_id();
  d.browse_name = r.qualified_name();
  d.display_name = r.localized_text();
  d.node_class = static_cast<NodeClass>(r.i32());
  d.type_definition = r.expanded_node_id();
  return d;
}

BrowseResult read_browse_result(Reader& r) {
  BrowseResult b;
  b.status = r.status();
  b.continuation_point = r.byte_string();
  b.references = r.array<ReferenceDescription>(read_reference, 16);
  return b;
}

void write_read_value_id(Writer& w, const ReadValueId& v) {
  w.node_id(v.node);
  w.u32(static_cast<std::uint32_t>(v.attribute));
  w.null_string();  // index range
  w.u16(0);         // data encoding: none (a QualifiedName with a null name)
  w.null_string();
}

}  // namespace

void encode(Writer& w, const OpenSecureChannelRequest& m) {
  type_id(w, enc::OpenSecureChannelRequest);
  request_header(w, m.header);
  w.u32(0);  // client protocol version
  w.u32(m.request_type);
  w.u32(m.security_mode);
  w.byte_string(m.client_nonce);
  w.u32(m.requested_lifetime);
}

void encode(Writer& w, const GetEndpointsRequest& m) {
  type_id(w, enc::GetEndpointsRequest);
  request_header(w, m.header);
  w.string(m.endpoint_url);
  w.i32(0);  // locale ids
  w.i32(0);  // profile uris
}

void encode(Writer& w, const CreateSessionRequest& m) {
  type_id(w, enc::CreateSessionRequest);
  request_header(w, m.header);
  application_description(w, m.client_description);
  w.null_string();  // server uri
  w.string(m.endpoint_url);
  w.string(m.session_name);
  w.byte_string(m.client_nonce);
  optional_byte_string(w, m.client_certificate);
  w.f64(m.requested_session_timeout);
  w.u32(m.max_response_message_size);
}

void encode(Writer& w, const ActivateSessionRequest& m) {
  type_id(w, enc::ActivateSessionRequest);
  request_header(w, m.header);
  optional_string(w, m.client_signature.algorithm);
  optional_byte_string(w, m.client_signature.signature);
  w.i32(0);  // client software certificates
  w.i32(0);  // locale ids
  w.extension_object(m.user_identity_token);
  w.null_string();  // user token signature: algorithm
  w.null_string();  //                       signature
}

void encode(Writer& w, const CloseSessionRequest& m) {
  type_id(w, enc::CloseSessionRequest);
  request_header(w, m.header);
  w.boolean(m.delete_subscriptions);
}

void encode(Writer& w, const ReadRequest& m) {
  type_id(w, enc::ReadRequest);
  request_header(w, m.header);
  w.f64(m.max_age);
  w.i32(m.timestamps_to_return);
  w.array(m.nodes, write_read_value_id);
}

void encode(Writer& w, const BrowseRequest& m) {
  type_id(w, enc::BrowseRequest);
  request_header(w, m.header);
  w.node_id({});  // view: whole address space
  w.datetime({});
  w.u32(0);
  w.u32(m.max_references_per_node);
  w.array(m.nodes, [](Writer& ww, const BrowseDescription& d) {
    ww.node_id(d.node);
    ww.i32(d.direction);
    ww.node_id(d.reference_type);
    ww.boolean(d.include_subtypes);
    ww.u32(d.node_class_mask);
    ww.u32(d.result_mask);
  });
}

void encode(Writer& w, const BrowseNextRequest& m) {
  type_id(w, enc::BrowseNextRequest);
  request_header(w, m.header);
  w.boolean(m.release_continuation_points);
  w.array(m.continuation_points, [](Writer& ww, const ByteString& b) { ww.byte_string(b); });
}

void encode(Writer& w, const CreateSubscriptionRequest& m) {
  type_id(w, enc::CreateSubscriptionRequest);
  request_header(w, m.header);
  w.f64(m.publishing_interval);
  w.u32(m.lifetime_count);
  w.u32(m.max_keep_alive_count);
  w.u32(m.max_notifications_per_publish);
  w.boolean(m.publishing_enabled);
  w.u8(m.priority);
}

void encode(Writer& w, const CreateMonitoredItemsRequest& m) {
  type_id(w, enc::CreateMonitoredItemsRequest);
  request_header(w, m.header);
  w.u32(m.subscription_id);
  w.i32(m.timestamps_to_return);
  w.array(m.items, [](Writer& ww, const MonitoredItemCreateRequest& it) {
    write_read_value_id(ww, it.item);
    ww.i32(it.monitoring_mode);
    ww.u32(it.client_handle);
    ww.f64(it.sampling_interval);
    ww.extension_object({});  // no filter: the default data-change filter
    ww.u32(it.queue_size);
    ww.boolean(it.discard_oldest);
  });
}

void encode(Writer& w, const DeleteSubscriptionsRequest& m) {
  type_id(w, enc::DeleteSubscriptionsRequest);
  request_header(w, m.header);
  w.array(m.subscription_ids, [](Writer& ww, std::uint32_t id) { ww.u32(id); });
}

void encode(Writer& w, const PublishRequest& m) {
  type_id(w, enc::PublishRequest);
  request_header(w, m.header);
  w.array(m.acknowledgements, [](Writer& ww, const SubscriptionAcknowledgement& a) {
    ww.u32(a.subscription_id);
    ww.u32(a.sequence_number);
  });
}

void encode_close_secure_channel(Writer& w, const RequestHeader& h) {
  type_id(w, enc::CloseSecureChannelRequest);
  request_header(w, h);
}

ResponseHeader decode_response_header(Reader& r) {
  ResponseHeader h;
  h.timestamp = r.datetime();
  h.request_handle = r.u32();
  h.service_result = r.status();
  h.service_diagnostics = r.diagnostic_info();
  h.string_table = r.array<std::string>([](Reader& rr) { return rr.string(); }, 4);
  r.extension_object();  // additional header, unused
  return h;
}

ResponseHeader begin_response(Reader& r, std::uint32_t expected) {
  NodeId id = r.node_id();
  if (id.is_ns0(enc::ServiceFault)) {
    ResponseHeader h = decode_response_header(r);
    std::uint32_t code = h.service_result.value;
    if (!h.service_result.is_bad()) code = status::BadUnexpectedError;
    throw StatusError(code);
  }
  if (!id.is_ns0(expected))
    throw StatusError(status::BadUnknownResponse,
                      "unexpected response type " + core::peer_text(id.to_string()));
  // The header is read from a copy: the response's own decoder starts with it.
  Reader header_reader = r;
  ResponseHeader h = decode_response_header(header_reader);
  if (h.service_result.is_bad()) throw StatusError(h.service_result.value);
  return h;
}

OpenSecureChannelResponse decode_open_secure_channel_response(Reader& r) {
  OpenSecureChannelResponse m;
  m.header = decode_response_header(r);
  m.server_protocol_version = r.u32();
  m.token.channel_id = r.u32();
  m.token.token_id = r.u32();
  m.token.created_at = r.datetime();
  m.token.revised_lifetime = r.u32();
  m.server_nonce = r.byte_string_at_most(MAX_SERVER_NONCE, status::BadNonceInvalid, "server nonce");
  return m;
}

GetEndpointsResponse decode_get_endpoints_response(Reader& r) {
  GetEndpointsResponse m;
  m.header = decode_response_header(r);
  m.endpoints = r.array<EndpointDescription>(read_endpoint, 40);
  return m;
}

CreateSessionResponse decode_create_session_response(Reader& r) {
  CreateSessionResponse m;
  m.header = decode_response_header(r);
  m.session_id = r.node_id();
  m.authentication_token = r.node_id();
  m.revised_session_timeout = r.f64();
  // Refused from their length prefix, before their bytes are copied.
  m.server_nonce = r.byte_string_at_most(MAX_SERVER_NONCE, status::BadNonceInvalid, "server nonce");
  m.server_certificate =
      r.byte_string_at_most(MAX_CERTIFICATE_SIZE, status::BadCertificateInvalid, "server certificate");
  m.server_endpoints = r.array<EndpointDescription>(read_endpoint, 40);
  // Software certificates: pairs of byte strings, unused.
  std::size_t n = r.array_length(8, 0);
  for (std::size_t i = 0; i < n; ++i) {
    r.byte_string();
    r.byte_string();
  }
  m.server_signature.algorithm = r.string();
  // An RSA signature is as long as the key, 4096 bits at most.
  m.server_signature.signature =
      r.byte_string_at_most(MAX_RSA_BITS / 8, status::BadApplicationSignatureInvalid, "server signature");
  m.max_request_message_size = r.u32();
  return m;
}

ActivateSessionResponse decode_activate_session_response(Reader& r) {
  ActivateSessionResponse m;
  m.header = decode_response_header(r);
  m.server_nonce = r.byte_string_at_most(MAX_SERVER_NONCE, status::BadNonceInvalid, "server nonce");
  m.results = read_status_codes(r);
  read_diagnostics(r);
  return m;
}

ReadResponse decode_read_response(Reader& r) {
  ReadResponse m;
  m.header = decode_response_header(r);
  m.results = r.array<DataValue>([](Reader& rr) { return rr.data_value(); }, 1);
  read_diagnostics(r);
  return m;
}

BrowseResponse decode_browse_response(Reader& r) {
  BrowseResponse m;
  m.header = decode_response_header(r);
  m.results = r.array<BrowseResult>(read_browse_result, 12);
  read_diagnostics(r);
  return m;
}

CreateSubscriptionResponse decode_create_subscription_response(Reader& r) {
  CreateSubscriptionResponse m;
  m.header = decode_response_header(r);
  m.subscription_id = r.u32();
  m.revised_publishing_interval = r.f64();
  m.revised_lifetime_count = r.u32();
  m.revised_max_keep_alive_count = r.u32();
  return m;
}

CreateMonitoredItemsResponse decode_create_monitored_items_response(Reader& r) {
  CreateMonitoredItemsResponse m;
  m.header = decode_response_header(r);
  m.results = r.array<MonitoredItemCreateResult>(
      [](Reader& rr) {
        MonitoredItemCreateResult x;
        x.status = rr.status();
        x.monitored_item_id = rr.u32();
        x.revised_sampling_interval = rr.f64();
        x.revised_queue_size = rr.u32();
        rr.extension_object();  // filter result
        return x;
      },
      23);
  read_diagnostics(r);
  return m;
}

DeleteSubscriptionsResponse decode_delete_subscriptions_response(Reader& r) {
  DeleteSubscriptionsResponse m;
  m.header = decode_response_header(r);
  m.results = read_status_codes(r);
  read_diagnostics(r);
  return m;
}

namespace {
// Decodes one notification ExtensionObject in place (no copy of its body). Every element kept
// is charged at its size in memory, the part's entry in the arrival order included: a list of
// small elements must not hold many times its size on the wire.
void read_notification(Reader& r, NotificationMessage& msg, bool accept_events) {
  NodeId type = r.node_id();
  std::uint8_t encoding = r.u8();
  if (encoding == 0) return;
  if (encoding > 2) r.fail("unknown ExtensionObject encoding");
  std::int32_t len = r.i32();
  if (len < 0 || static_cast<std::size_t>(len) > r.remaining())
    r.fail("notification body length exceeds the bytes left");
  std::size_t end = r.position() + static_cast<std::size_t>(len);
  auto known = [&](std::uint32_t id) { return encoding == 1 && type.is_ns0(id); };
  if (known(enc::DataChangeNotification)) {
    r.charge(sizeof(NotificationMessage::Part));
    std::size_t n = r.array_length(5, sizeof(MonitoredItemNotification));
    std::size_t begin = msg.data_changes.size();
    msg.data_changes.reserve(begin + n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& item = msg.data_changes.emplace_back();
      item.client_handle = r.u32();
      item.value = r.data_value();
    }
    read_diagnostics(r);
    msg.order.push_back({NotificationMessage::PartKind::data_changes, begin, msg.data_changes.size()});
  } else if (known(enc::EventNotificationList)) {
    if (!accept_events) r.fail("event notifications for a subscription without event items");
    r.charge(sizeof(NotificationMessage::Part));
    std::size_t n = r.array_length(8, sizeof(EventFieldList));
    std::size_t begin = msg.events.size();
    msg.events.reserve(begin + n);
    for (std::size_t i = 0; i < n; ++i) {
      EventFieldList e;
      e.client_handle = r.u32();
      e.fields = r.array<Variant>([](Reader& rr) { return rr.variant(); }, 1);
      msg.events.push_back(std::move(e));
    }
    msg.order.push_back({NotificationMessage::PartKind::events, begin, msg.events.size()});
  } else if (known(enc::StatusChangeNotification)) {
    // A subscription changes its status once; a second change in the same message is no state
    // a server can be in.
    if (!msg.status_changes.empty()) r.fail("more than one status change in one notification message");
    r.charge(sizeof(StatusChangeNotification) + sizeof(NotificationMessage::Part));
    StatusChangeNotification s;
    s.status = r.status();
    s.diagnostic_info = r.diagnostic_info();
    msg.status_changes.push_back(std::move(s));
    msg.order.push_back({NotificationMessage::PartKind::status_change, msg.status_changes.size() - 1,
                         msg.status_changes.size()});
  } else {
    auto body = r.raw(static_cast<std::size_t>(len));
    r.charge(sizeof(ExtensionObject) + body.size());
    msg.other.push_back(ExtensionObject{
        type, encoding, std::string(reinterpret_cast<const char*>(body.data()), body.size())});
    return;
  }
  if (r.position() != end) r.fail("notification body length does not match its content");
}
}  // namespace

PublishResponse decode_publish_response(Reader& r, bool accept_events) {
  PublishResponse m;
  m.header = decode_response_header(r);
  m.subscription_id = r.u32();
  m.available_sequence_numbers = r.array<std::uint32_t>([](Reader& rr) { return rr.u32(); }, 4);
  m.more_notifications = r.boolean();
  m.message.sequence_number = r.u32();
  m.message.publish_time = r.datetime();
  std::size_t n = r.array_length(3, 0);
  for (std::size_t i = 0; i < n; ++i) read_notification(r, m.message, accept_events);
  m.results = read_status_codes(r);
  read_diagnostics(r);
  return m;
}

ExtensionObject anonymous_identity_token(const std::string& policy_id) {
  std::vector<std::uint8_t> body;
  Writer w(body);
  w.string(policy_id);
  return {NodeId::numeric(enc::AnonymousIdentityToken), 1, std::string(body.begin(), body.end())};
}

ExtensionObject user_name_identity_token(const std::string& policy_id, const std::string& user,
                                         const ByteString& password, const std::string& algorithm) {
  std::vector<std::uint8_t> body;
  // Sized once, so that no copy of the password is left behind in a freed buffer.
  body.reserve(16 + policy_id.size() + user.size() + password.data.size() + algorithm.size());
  Writer w(body);
  w.string(policy_id);
  w.string(user);
  w.byte_string(password);
  if (algorithm.empty())
    w.null_string();
  else
    w.string(algorithm);
  ExtensionObject token{NodeId::numeric(enc::UserNameIdentityToken), 1,
                        std::string(body.begin(), body.end())};
  OPENSSL_cleanse(body.data(), body.size());
  return token;
}

std::string EventFieldList::to_string() const {
  std::string out = "EventFieldList(handle=" + std::to_string(client_handle) + ", fields=[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    const auto& f = fields[i];
    if (f.is_null()) {
      out += "null";
    } else if (f.is_array()) {
      out += std::string(builtin_type_name(f.type())) + "[" + std::to_string(f.elements().size()) + "]";
    } else if (auto s = f.get_if<std::string>()) {
      out += '"' + *s + '"';
    } else if (auto t = f.get_if<LocalizedText>()) {
      out += '"' + t->text + '"';
    } else if (auto n = f.get_if<NodeId>()) {
      out += n->to_string();
    } else {
      out += std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>)
              return x ? "true" : "false";
            else if constexpr (std::is_arithmetic_v<T>)
              return std::to_string(x);
            else if constexpr (std::is_same_v<T, StatusCode>)
              return status_text(x.value);
            else if constexpr (std::is_same_v<T, DateTime>)
              return "DateTime(" + std::to_string(x.ticks) + ")";
            else
              return "<value>";
          },
          f.scalar());
    }
  }
  return out + "])";
}

}  // namespace opcua
