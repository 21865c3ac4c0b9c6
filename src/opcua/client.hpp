#pragma once
// OPC UA client: one object per session to one server (UA TCP, security policy None).
//
// Thread: every member is called on the thread that runs the executor given to the
// constructor (the event loop); nothing here locks. Ownership: the Client owns its connection;
// destroying it closes the socket at once (no messages) and fails every pending wait with
// BadConnectionClosed. Cancellation: a terminal cancellation of a waiting coroutine makes that
// wait throw operation_aborted; the request is abandoned (its late answer is dropped) and the
// session stays usable. Every wait is bounded: requests by the request time-out (BadTimeout),
// connecting by the same time-out, closing by the close time-out.
// Failures: StatusError for OPC UA status failures (see status.hpp), std::system_error for
// socket failures such as a refused connection.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/crypto.hpp"
#include "opcua/data_type.hpp"
#include "opcua/framing.hpp"
#include "opcua/identity.hpp"
#include "opcua/messages.hpp"
#include "opcua/security_mode.hpp"
#include "opcua/status.hpp"
#include "opcua/types.hpp"

namespace opcua {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// This application's instance certificate (DER) and its private key, for secured channels.
struct ApplicationCertificate {
  std::vector<std::uint8_t> der;
  crypto::PrivateKey key;
  std::string application_uri;  // the URI in the certificate; sessions name it as theirs
};

// How a connection is secured. Mode None: as before, no certificate involved. A secured mode
// reads the server's endpoints first (on an unsecured channel), takes the endpoint
// choose_endpoint picks (never a weaker mode), has `check_server` judge that endpoint's
// certificate, and only then opens the secured channel.
struct ClientSecurity {
  SecurityMode mode = SecurityMode::None;
  std::string policy;  // short name or URI; empty: the strongest offered for the mode
  std::shared_ptr<const ApplicationCertificate> certificate;
  // Throws (a StatusError saying why) when the endpoint's certificate is not to be trusted.
  // Without one, a secured connection fails: nothing unchecked is trusted.
  std::function<void(const EndpointDescription& endpoint)> check_server;
};

// An answer at least this large is decoded on ClientSettings::decode_executor, when set.
inline constexpr std::size_t POOL_DECODE_BYTES = 64u << 10;

struct ClientSettings {
  std::chrono::milliseconds session_timeout{3'600'000};
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds close_timeout{2'000};
  Identity identity;  // empty user name: anonymous
  ClientSecurity security;
  bool allow_plaintext_password = true;
  std::string application_uri = "urn:edge:opcua:client";
  std::string application_name = "edge OPC UA client";
  std::string session_name = "edge session";
  // Requested token lifetime; the token is renewed once 75 % of what the server grants has
  // passed since the request was sent.
  std::uint32_t secure_channel_lifetime_ms = 600'000;
  std::uint32_t browse_max_references = 0;       // per Browse call; 0: the server decides
  std::size_t max_browse_references = 1u << 20;  // total per listing, against endless paging
  TransportLimits transport;                     // our side of the Hello
  DecodeLimits decode;
  // What the sessions of the process hold of received messages together (see framing.hpp);
  // null: ReceiveBudget::process(), 256 MiB. A session that would go past it fails with
  // BadResourceUnavailable; the others go on. Must outlive the client.
  ReceiveBudget* receive_budget = nullptr;
  // Per listing, against huge names and endless paging: the memory it may hold (names
  // included) and the BrowseNext calls it may take.
  std::size_t max_browse_bytes = 64u << 20;
  std::size_t max_browse_continuations = 10'000;
  // (allow_plaintext_password, above: when false and the server takes the user name only with
  // the password unencrypted, connect fails with PlaintextPasswordRefused before sending it.)
  // Where answers (Publish, Read, Browse and BrowseNext) of at least `pool_decode_bytes` are
  // decoded: an executor of a thread pool, so that decoding a message of megabytes, or of
  // hundreds of thousands of changes, does not hold the event loop. None: on the event loop.
  asio::any_io_executor decode_executor;
  std::size_t pool_decode_bytes = POOL_DECODE_BYTES;
  // Warning lines of the client (such as a password sent in clear). Never given secrets.
  std::function<void(std::string_view)> log;
};

// The secure channel as it stands: the current token and how often it was renewed.
struct SecureChannelInfo {
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;
  std::uint32_t revised_lifetime_ms = 0;  // as granted by the server
  std::uint64_t renewals = 0;             // successful renewals since connect
};

// Limits the server states in its ServerCapabilities; 0 where it states none.
struct OperationLimits {
  std::uint32_t max_nodes_per_read = 0;
  std::uint32_t max_nodes_per_browse = 0;
  std::uint32_t max_browse_continuation_points = 0;  // held at once by one session
};

// One node's listing in a grouped browse: its references, or why it could not be listed.
struct Listing {
  std::vector<ReferenceDescription> references;
  std::exception_ptr failure;
  std::size_t bytes = 0;  // the memory the references hold, as the listing bounds count it
};

// An attribute value as a single-attribute read hands it out; each throws what the matching
// Client::read_* throws (StatusError with the value's Bad status, or BadTypeMismatch).
NodeClass node_class_of(const DataValue& value);
LocalizedText display_name_of(const DataValue& value);
NodeId data_type_of(const DataValue& value);

namespace detail {
class Session;
}

class Client {
 public:
  explicit Client(asio::any_io_executor ex, ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientSettings& settings();

  // Opens TCP to host:port (always that address, whatever the server advertises), the secure
  // channel and the session (CreateSession, ActivateSession). On failure nothing stays open: a
  // session that the server created but that was not activated (a refused login, a failed or
  // timed-out call, a cancellation) is closed first (CloseSession, bounded by the close
  // time-out, its own outcome ignored), then the opening's failure is thrown. In a cancelled
  // task that close still runs, the task's cancellation state left as it is; a second
  // cancellation interrupts it.
  awaitable<void> connect(std::string host, std::uint16_t port, std::string path = "/");
  // The server's endpoints (GetEndpoints on an unsecured channel of its own, closed before it
  // returns), for a choice of security before connecting. The login of `settings` is not used.
  static awaitable<std::vector<EndpointDescription>> get_endpoints(asio::any_io_executor ex,
                                                                   ClientSettings settings, std::string host,
                                                                   std::uint16_t port,
                                                                   std::string path = "/");
  // CloseSession, CloseSecureChannel and the socket, each bounded in time. Safe on a broken
  // or closed connection (then it only releases); rethrows a failure of CloseSession after
  // everything is released. No handler is called after it has begun.
  awaitable<void> disconnect();
  bool connected() const noexcept;
  std::string endpoint_url() const;
  SecureChannelInfo secure_channel() const noexcept;

  static NodeId objects_folder() { return NodeId::numeric(ids::ObjectsFolder); }

  awaitable<std::vector<std::string>> read_namespace_array();
  // Forward hierarchical references (i=33 with subtypes), complete, in the server's order;
  // continuation points are followed with BrowseNext and released when the listing is abandoned.
  awaitable<std::vector<ReferenceDescription>> browse_children(const NodeId& node);
  awaitable<std::vector<ReferenceDescription>> browse(const BrowseDescription& what);
  awaitable<NodeClass> read_node_class(const NodeId& node);
  awaitable<LocalizedText> read_display_name(const NodeId& node);
  awaitable<NodeId> read_data_type(const NodeId& node);
  // The built-in type of the node's DataType (see data_type.hpp); cached per session.
  awaitable<BuiltinTypeInfo> read_data_type_builtin(const NodeId& node);
  // The built-in type of a DataType node: the second half of read_data_type_builtin.
  awaitable<BuiltinTypeInfo> builtin_type_of(const NodeId& data_type);
  // The server's stated operation limits, in Reads of at most `max_nodes` values (one at a
  // time after a BadTooManyOperations). A Read that fails otherwise, for any reason but a lost
  // connection or a cancellation, gives no limits (all 0).
  awaitable<OperationLimits> read_operation_limits(std::size_t max_nodes = 3);
  // browse_children of every node in one Browse request; the continuation points of all
  // listings go out together in each BrowseNext, so no request holds more than nodes.size()
  // nodes. Each listing keeps browse_children's bounds and fails alone (in its Listing) on a
  // Bad status or a bound. A request that fails as a whole fails the call; points still held
  // are then released. Answers in the order of `nodes`. The listings but the first share one
  // budget of `group_bytes` (0: the max message size of the transport settings): a listing that
  // would take the group past it fails alone with BadEncodingLimitsExceeded, its point released,
  // so the caller asks for it alone. The first one has only its own bound.
  awaitable<std::vector<Listing>> browse_children_many(const std::vector<NodeId>& nodes,
                                                       std::size_t group_bytes = 0);
  // One attribute; a Bad status of the value throws StatusError with that status.
  awaitable<DataValue> read_attribute(const NodeId& node, AttributeId attribute);
  // Several at once; statuses are left to the caller.
  awaitable<std::vector<DataValue>> read(std::vector<ReadValueId> nodes);

  std::shared_ptr<detail::Session> session() const noexcept { return impl_; }

 private:
  std::shared_ptr<detail::Session> impl_;
};

}  // namespace opcua
