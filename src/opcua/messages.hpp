#pragma once
// The service messages this client uses, with their binary encodings. Requests are encoded,
// responses decoded (tests/support encodes the responses its tests and benchmarks need). Plain
// values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "opcua/codec.hpp"
#include "opcua/types.hpp"

namespace opcua {

// Ids of the binary encodings of the messages and structures below, named as the standard
// names the types they encode.
namespace enc {
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr std::uint32_t ServiceFault = 397;
inline constexpr std::uint32_t GetEndpointsRequest = 428, GetEndpointsResponse = 431;
inline constexpr std::uint32_t OpenSecureChannelRequest = 446, OpenSecureChannelResponse = 449;
inline constexpr std::uint32_t CloseSecureChannelRequest = 452, CloseSecureChannelResponse = 455;
inline constexpr std::uint32_t CreateSessionRequest = 461, CreateSessionResponse = 464;
inline constexpr std::uint32_t ActivateSessionRequest = 467, ActivateSessionResponse = 470;
inline constexpr std::uint32_t CloseSessionRequest = 473, CloseSessionResponse = 476;
inline constexpr std::uint32_t BrowseRequest = 527, BrowseResponse = 530;
inline constexpr std::uint32_t BrowseNextRequest = 533, BrowseNextResponse = 536;
inline constexpr std::uint32_t ReadRequest = 631, ReadResponse = 634;
inline constexpr std::uint32_t CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754;
inline constexpr std::uint32_t CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790;
inline constexpr std::uint32_t PublishRequest = 826, PublishResponse = 829;
inline constexpr std::uint32_t DeleteSubscriptionsRequest = 847, DeleteSubscriptionsResponse = 850;
inline constexpr std::uint32_t AnonymousIdentityToken = 321, UserNameIdentityToken = 324;
inline constexpr std::uint32_t DataChangeNotification = 811, StatusChangeNotification = 820;
inline constexpr std::uint32_t EventNotificationList = 916;
// NOLINTEND(readability-identifier-naming)
}  // namespace enc

enum class AttributeId : std::uint32_t {
  NodeClass = 2,
  BrowseName = 3,
  DisplayName = 4,
  Value = 13,
  DataType = 14
};

struct RequestHeader {
  NodeId authentication_token;
  DateTime timestamp;
  std::uint32_t request_handle = 0;
  std::uint32_t return_diagnostics = 0;
  std::uint32_t timeout_hint = 0;
};

struct ResponseHeader {
  DateTime timestamp;
  std::uint32_t request_handle = 0;
  StatusCode service_result;
  DiagnosticInfo service_diagnostics;
  std::vector<std::string> string_table;
};

struct ChannelSecurityToken {
  std::uint32_t channel_id = 0, token_id = 0;
  DateTime created_at;
  std::uint32_t revised_lifetime = 0;
};

struct OpenSecureChannelRequest {
  RequestHeader header;
  std::uint32_t request_type = 0;   // 0 issue, 1 renew
  std::uint32_t security_mode = 1;  // None
  ByteString client_nonce;
  std::uint32_t requested_lifetime = 0;
};
struct OpenSecureChannelResponse {
  ResponseHeader header;
  std::uint32_t server_protocol_version = 0;
  ChannelSecurityToken token;
  ByteString server_nonce;
};

struct UserTokenPolicy {
  std::string policy_id;
  std::int32_t token_type = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued
  std::string issued_token_type, issuer_endpoint_url, security_policy_uri;
};

struct ApplicationDescription {
  std::string application_uri, product_uri;
  LocalizedText application_name;
  std::int32_t application_type = 1;  // client
  std::string gateway_server_uri, discovery_profile_uri;
  std::vector<std::string> discovery_urls;
};

struct EndpointDescription {
  std::string endpoint_url;
  ApplicationDescription server;
  ByteString server_certificate;
  std::int32_t security_mode = 0;
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string transport_profile_uri;
  std::uint8_t security_level = 0;
};

struct GetEndpointsRequest {
  RequestHeader header;
  std::string endpoint_url;
};
struct GetEndpointsResponse {
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
};

// A signature with the URI of its algorithm; both empty on an unsecured channel.
struct SignatureData {
  std::string algorithm;
  ByteString signature;
};

struct CreateSessionRequest {
  RequestHeader header;
  ApplicationDescription client_description;
  std::string endpoint_url, session_name;
  ByteString client_nonce;
  ByteString client_certificate;  // empty on an unsecured channel
  double requested_session_timeout = 0;
  std::uint32_t max_response_message_size = 0;
};
struct CreateSessionResponse {
  ResponseHeader header;
  NodeId session_id, authentication_token;
  double revised_session_timeout = 0;
  ByteString server_nonce, server_certificate;
  std::vector<EndpointDescription> server_endpoints;
  SignatureData server_signature;  // over our certificate and nonce, on a secured channel
  std::uint32_t max_request_message_size = 0;
};

struct ActivateSessionRequest {
  RequestHeader header;
  SignatureData client_signature;  // over the server's certificate and nonce, on a secured channel
  ExtensionObject user_identity_token;
};
struct ActivateSessionResponse {
  ResponseHeader header;
  ByteString server_nonce;
  std::vector<StatusCode> results;
};

struct CloseSessionRequest {
  RequestHeader header;
  bool delete_subscriptions = true;
};

struct ReadValueId {
  NodeId node;
  AttributeId attribute = AttributeId::Value;
};
struct ReadRequest {
  RequestHeader header;
  double max_age = 0;
  std::int32_t timestamps_to_return = 3;  // neither
  std::vector<ReadValueId> nodes;
};
struct ReadResponse {
  ResponseHeader header;
  std::vector<DataValue> results;
};

struct BrowseDescription {
  NodeId node;
  std::int32_t direction = 0;  // 0 forward, 1 inverse, 2 both
  NodeId reference_type = NodeId::numeric(ids::HierarchicalReferences);
  bool include_subtypes = true;
  std::uint32_t node_class_mask = 0;
  std::uint32_t result_mask = 0x3F;
};

// One reference of a node, as the server lists it.
struct ReferenceDescription {
  NodeId reference_type;
  bool is_forward = true;
  ExpandedNodeId node_id;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeClass node_class = NodeClass::Unspecified;
  ExpandedNodeId type_definition;
};

struct BrowseResult {
  StatusCode status;
  ByteString continuation_point;
  std::vector<ReferenceDescription> references;
};

struct BrowseRequest {
  RequestHeader header;
  std::uint32_t max_references_per_node = 0;
  std::vector<BrowseDescription> nodes;
};
struct BrowseNextRequest {
  RequestHeader header;
  bool release_continuation_points = false;
  std::vector<ByteString> continuation_points;
};
struct BrowseResponse {  // also the BrowseNext response
  ResponseHeader header;
  std::vector<BrowseResult> results;
};

struct CreateSubscriptionRequest {
  RequestHeader header;
  double publishing_interval = 0;
  std::uint32_t lifetime_count = 0, max_keep_alive_count = 0, max_notifications_per_publish = 0;
  bool publishing_enabled = true;
  std::uint8_t priority = 0;
};
struct CreateSubscriptionResponse {
  ResponseHeader header;
  std::uint32_t subscription_id = 0;
  double revised_publishing_interval = 0;
  std::uint32_t revised_lifetime_count = 0, revised_max_keep_alive_count = 0;
};

struct MonitoredItemCreateRequest {
  ReadValueId item;
  std::int32_t monitoring_mode = 2;  // reporting
  std::uint32_t client_handle = 0;
  double sampling_interval = -1;  // the publishing interval
  std::uint32_t queue_size = 1;
  bool discard_oldest = true;
};
struct CreateMonitoredItemsRequest {
  RequestHeader header;
  std::uint32_t subscription_id = 0;
  std::int32_t timestamps_to_return = 2;  // both
  std::vector<MonitoredItemCreateRequest> items;
};
struct MonitoredItemCreateResult {
  StatusCode status;
  std::uint32_t monitored_item_id = 0;
  double revised_sampling_interval = 0;
  std::uint32_t revised_queue_size = 0;
};
struct CreateMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<MonitoredItemCreateResult> results;
};

struct DeleteSubscriptionsRequest {
  RequestHeader header;
  std::vector<std::uint32_t> subscription_ids;
};
struct DeleteSubscriptionsResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
};

struct SubscriptionAcknowledgement {
  std::uint32_t subscription_id = 0, sequence_number = 0;
};
struct PublishRequest {
  RequestHeader header;
  std::vector<SubscriptionAcknowledgement> acknowledgements;
};

// One data change of one monitored item, as the server sent it.
struct MonitoredItemNotification {
  std::uint32_t client_handle = 0;
  DataValue value;
};
// One event of one monitored item: the selected fields in order.
struct EventFieldList {
  std::uint32_t client_handle = 0;
  std::vector<Variant> fields;
  std::string to_string() const;
};
struct StatusChangeNotification {
  StatusCode status;
  DiagnosticInfo diagnostic_info;
};

struct NotificationMessage {
  std::uint32_t sequence_number = 0;
  DateTime publish_time;
  std::vector<MonitoredItemNotification> data_changes;
  std::vector<EventFieldList> events;
  std::vector<StatusChangeNotification> status_changes;
  std::vector<ExtensionObject> other;  // notification kinds this client does not know
  // Arrival order of the kinds above: each part is the range [begin, end) of one of the lists.
  enum class PartKind : std::uint8_t { data_changes, events, status_change };
  struct Part {
    PartKind kind;
    std::size_t begin, end;
  };
  std::vector<Part> order;
};

struct PublishResponse {
  ResponseHeader header;
  std::uint32_t subscription_id = 0;
  std::vector<std::uint32_t> available_sequence_numbers;
  bool more_notifications = false;
  NotificationMessage message;
  std::vector<StatusCode> results;
};

// Each encoder writes the encoding id (as a NodeId) and the body.
void encode(Writer& w, const OpenSecureChannelRequest& m);
void encode(Writer& w, const GetEndpointsRequest& m);
void encode(Writer& w, const CreateSessionRequest& m);
void encode(Writer& w, const ActivateSessionRequest& m);
void encode(Writer& w, const CloseSessionRequest& m);
void encode(Writer& w, const ReadRequest& m);
void encode(Writer& w, const BrowseRequest& m);
void encode(Writer& w, const BrowseNextRequest& m);
void encode(Writer& w, const CreateSubscriptionRequest& m);
void encode(Writer& w, const CreateMonitoredItemsRequest& m);
void encode(Writer& w, const DeleteSubscriptionsRequest& m);
void encode(Writer& w, const PublishRequest& m);
void encode_close_secure_channel(Writer& w, const RequestHeader& h);

ResponseHeader decode_response_header(Reader& r);
// Decoders read the body after the encoding id.
OpenSecureChannelResponse decode_open_secure_channel_response(Reader& r);
GetEndpointsResponse decode_get_endpoints_response(Reader& r);
CreateSessionResponse decode_create_session_response(Reader& r);
ActivateSessionResponse decode_activate_session_response(Reader& r);
ReadResponse decode_read_response(Reader& r);
BrowseResponse decode_browse_response(Reader& r);
CreateSubscriptionResponse decode_create_subscription_response(Reader& r);
CreateMonitoredItemsResponse decode_create_monitored_items_response(Reader& r);
DeleteSubscriptionsResponse decode_delete_subscriptions_response(Reader& r);
// Protocol faults (BadDecodingError): an EventNotificationList unless `accept_events` (this
// client creates data-change items only), and more than one StatusChangeNotification in one
// message.
PublishResponse decode_publish_response(Reader& r, bool accept_events = false);

// Decodes any service response body: reads the encoding id, throws StatusError with the
// service result for a ServiceFault or a Bad service result, and with BadUnknownResponse
// when the id is not `expected`. Leaves the reader at the response header, where the
// response's decode_*_response function starts.
ResponseHeader begin_response(Reader& r, std::uint32_t expected);

// User identity tokens (the body of ActivateSession's user identity).
ExtensionObject anonymous_identity_token(const std::string& policy_id);
ExtensionObject user_name_identity_token(const std::string& policy_id, const std::string& user,
                                         const ByteString& password, const std::string& algorithm);

}  // namespace opcua
