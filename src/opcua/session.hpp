#pragma once
// Internal: the connection, secure channel and session behind a Client, and the state of each
// subscription. Event-loop thread only. Every coroutine started here holds a shared_ptr to the
// object it works on and ends once the connection is closed.
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/blocking.hpp"
#include "opcua/client.hpp"
#include "opcua/publish_policy.hpp"
#include "opcua/secure_channel.hpp"
#include "opcua/session_opening.hpp"
#include "opcua/subscription.hpp"

namespace opcua::detail {

// The decoder may allocate this many times the max message size for one message.
inline constexpr std::size_t DECODE_BUDGET_FACTOR = 4;
// Publishing pauses while the handlers' backlog holds more than either; in bytes, the answers
// asked for and not yet come count as large as the last one was.
inline constexpr std::size_t MAX_BACKLOG_MESSAGES = 64;
inline constexpr std::size_t MAX_BACKLOG_BYTES = 32u << 20;
// Room for a request that carries the password, so that encoding it never reallocates.
inline constexpr std::size_t SECRET_REQUEST_RESERVE = 256u << 10;
void cleanse(std::vector<std::uint8_t>& bytes) noexcept;

struct SubscriptionState {
  explicit SubscriptionState(asio::any_io_executor ex) : wake(ex) {}
  std::weak_ptr<Session> session;
  std::shared_ptr<SubscriptionHandler> handler;
  SubscriptionSettings settings;
  std::uint32_t id = 0;
  double interval_ms = 0;
  std::uint32_t keep_alive_count = 0;
  std::vector<NodeId> nodes;                  // by client handle - 1; a null NodeId marks a failed item
  std::optional<double> revised_sampling_ms;  // the first sampling interval revised away from the request

  struct Item {
    std::optional<NotificationMessage> message;
    std::optional<StatusChangeNotification> status;
    // What the decoded message holds in memory (at least its size on the wire): a change of 7
    // bytes on the wire takes about 200 once decoded.
    std::size_t bytes = 0;
    BudgetCharge charge{nullptr};  // `bytes`, charged to the receive budget until delivered
  };
  std::deque<Item> queue;
  std::size_t queued_bytes = 0;  // of the queue and of the item being delivered
  asio::steady_timer wake;
  bool stopped = false;   // no more handler calls at all
  bool finished = false;  // a final bad status is queued; deliver the queue, then stop

  bool active() const noexcept { return !stopped && !finished; }
  void push(Item item);
  void stop();
  // Queues a bad status change once and ends the subscription after it.
  void end_with(std::uint32_t code);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor ex, ClientSettings settings);
  ~Session();

  ClientSettings& settings() noexcept { return settings_; }
  asio::any_io_executor executor() const { return ex_; }
  bool open() const noexcept { return open_ && session_.activated(); }
  const std::string& endpoint_url() const noexcept { return endpoint_url_; }
  SecureChannelInfo secure_channel() const noexcept {
    return {channel_.channel_id(), channel_.token_id(), channel_.revised_lifetime_ms(), channel_.renewals()};
  }

  awaitable<void> connect(std::string host, std::uint16_t port, std::string path);
  // Opens an unsecured channel, asks for the server's endpoints, and closes the connection (on
  // failure and cancellation too, bounded by the close time-out). A session object serves one
  // such call, or one connect.
  awaitable<std::vector<EndpointDescription>> get_endpoints(std::string host, std::uint16_t port,
                                                            std::string path);
  awaitable<void> close();
  // Immediate end of the connection (no messages): pending waits fail with `code`, live
  // subscriptions get a bad status change when `notify` is set.
  void abort(std::uint32_t code, const std::string& detail, bool notify = true);
  // The same for a connection that went away under us (end of file, reset, failed send, the
  // client closed): waits then fail with ConnectionLost, not with a status a server sent.
  void lose(const std::string& detail, bool notify = true);

  // Encodes `request` with a fresh header, sends it and returns the response body.
  // A `secret` request (one that carries the password) leaves no copy of its bytes behind:
  // every buffer that held them is cleansed before it is freed. With a `grace`, a cancelled call
  // still waits that long for its answer and returns it if it comes (the task's cancellation
  // state left as it is); without one, it throws operation_aborted at once.
  template <class Request>
  awaitable<std::vector<std::uint8_t>> call(Request& request,
                                            std::optional<std::chrono::milliseconds> timeout = {},
                                            bool secret = false, std::chrono::milliseconds grace = {}) {
    auto t = timeout.value_or(settings_.request_timeout);
    std::uint32_t id = prepare_header(request.header, t);
    std::vector<std::uint8_t> body;
    struct Cleanse {
      std::vector<std::uint8_t>& b;
      bool on;
      ~Cleanse() {
        if (on) cleanse(b);
      }
    } cleanse_body{body, secret};
    if (secret) body.reserve(SECRET_REQUEST_RESERVE);
    Writer w(body);
    encode(w, request);
    if (secret && body.size() > SECRET_REQUEST_RESERVE)
      throw StatusError(status::BadEncodingLimitsExceeded, "login request too large");
    co_return co_await transact(id, body, t, secret, grace);
  }
  // Sends without waiting for (or keeping) the answer; nothing happens on a closed connection.
  template <class Request>
  void send_only(Request& request) {
    if (!open_) return;
    std::uint32_t id = prepare_header(request.header, settings_.request_timeout);
    std::vector<std::uint8_t> body;
    Writer w(body);
    encode(w, request);
    try {
      enqueue(channel_.frame(id, body));
      abandon(id);
    } catch (const StatusError&) {
    }
  }
  Reader reader(const std::vector<std::uint8_t>& body) const { return Reader(body, settings_.decode); }
  // Runs `fn` with a Reader over `body` (under a copy of the session's decode limits, so that
  // `fn` needs nothing else of the session) on the settings' decode executor when the body is
  // pool_decode_bytes or more and one is set; on the event loop otherwise. A message of
  // megabytes then takes no step of the loop to decode.
  template <class Decode>
  awaitable<std::invoke_result_t<Decode, Reader&>> decode(const std::vector<std::uint8_t>& body, Decode fn) {
    auto run = [&body, limits = settings_.decode, fn = std::move(fn)]() mutable {
      Reader r(body, limits);
      return fn(r);
    };
    if (settings_.decode_executor && body.size() >= settings_.pool_decode_bytes)
      co_return co_await core::run_blocking_on(settings_.decode_executor, std::move(run));
    co_return run();
  }

  std::unordered_map<NodeId, BuiltinTypeInfo> data_type_cache;
  std::optional<std::uint32_t> max_monitored_items_per_call;
  std::map<std::uint32_t, std::shared_ptr<SubscriptionState>> subscriptions;
  std::uint32_t next_client_handle = 1;

  // Starts the publish slots and the keep-alive watchdog for a new subscription.
  void start_publishing(const SubscriptionState& sub);
  PublishPolicy& publish_policy() noexcept { return policy_; }

 private:
  struct Pending;
  std::uint32_t prepare_header(RequestHeader& h, std::chrono::milliseconds timeout);
  awaitable<std::vector<std::uint8_t>> transact(std::uint32_t request_id,
                                                const std::vector<std::uint8_t>& body,
                                                std::chrono::milliseconds timeout, bool secret = false,
                                                std::chrono::milliseconds grace = {});
  void enqueue(std::vector<std::uint8_t> bytes, bool secret = false);
  void write_next();
  awaitable<void> read_loop(std::shared_ptr<Session> self);
  // Gives the secure channel its clock ticks: the open's deadline and each renewal.
  awaitable<void> channel_loop(std::shared_ptr<Session> self, std::uint64_t generation);
  awaitable<void> publish_loop(std::shared_ptr<Session> self);
  awaitable<void> watchdog_loop(std::shared_ptr<Session> self);
  void carry_out(const PublishPolicy::Decision& d, std::string_view what);
  // Carries out what the secure channel decided.
  void perform(SecureChannel::Actions actions);
  SecureChannel::Settings channel_settings() const;
  // The endpoint, the trust check and the channel's security for a secured connection.
  ChannelSecurity choose_security(const std::vector<EndpointDescription>& endpoints);
  // TCP, Hello and its answer, and the loops that read and renew; the channel's open follows.
  awaitable<void> open_transport(const std::string& host, std::uint16_t port, std::string path);
  awaitable<void> open_channel();
  // Creates and activates the session: carries out what a SessionOpening decides.
  awaitable<void> create_and_activate();
  SessionOpening::Settings opening_settings() const;
  void handle(Assembled&& message);
  // Requests whose answer nobody waits for any more (timed out, cancelled, sent only): their
  // late answers are dropped, not taken for a peer answering what was never asked.
  void abandon(std::uint32_t request_id);
  bool expecting(std::uint32_t request_id) const;
  ReceiveBudget* receive_budget() const noexcept {
    return settings_.receive_budget ? settings_.receive_budget : &ReceiveBudget::process();
  }
  void release();
  void drop_unsent();

  asio::any_io_executor ex_;
  ClientSettings settings_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer renew_timer_;
  std::string host_;
  std::string endpoint_url_;
  bool open_ = false;             // the socket and channel work
  std::uint64_t generation_ = 0;  // one per connection, so a loop of an earlier one stops
  bool closing_ = false;
  std::optional<StatusError> failure_;
  bool failure_lost_ = false;  // failure_ is a lost connection, not a server's status
  std::exception_ptr failure_ptr() const;

  std::optional<Assembler> assembler_;
  SecureChannel channel_;
  SessionState session_;
  std::optional<EndpointDescription> secured_endpoint_;  // of a secured connection
  std::uint32_t open_request_id_ = 0;  // the first OpenSecureChannel request of the connection
  std::unordered_map<std::uint32_t, Pending*> pending_;
  std::deque<std::uint32_t> abandoned_;
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    bool secret = false;
  };
  std::deque<Outgoing> outbox_;
  bool writing_ = false;

  std::vector<SubscriptionAcknowledgement> acks_;
  int publishers_ = 0;
  std::size_t publishes_in_flight_ = 0;            // Publish requests sent and not answered yet
  std::optional<std::size_t> last_message_bytes_;  // what the last Publish answer held decoded
  PublishPolicy policy_;
  asio::steady_timer watchdog_;
  bool watching_ = false;
};

}  // namespace opcua::detail
