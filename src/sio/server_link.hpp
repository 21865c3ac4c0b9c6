#pragma once
// ServerLink: a Socket.IO (protocol 5) client over Engine.IO 4 on a WebSocket, plain or TLS.
//
// Ownership and thread: one object per process, used only on the event loop's thread.
// Many coroutines may emit at once; every event is written whole, in the order emit() was
// called. After the first successful connect() the link keeps itself connected: on a drop
// it reconnects by itself with the same auth payload (back-off from 1 s doubling to 5 s,
// each wait shortened by up to half at random), and events emitted meanwhile wait in a queue
// bounded by bytes. Each event names its source (a PLC, a monitor; one shared source when the
// caller names none): when the queue is full, the oldest event of the source that holds the
// most bytes is dropped, so one flooding source loses its own events before others lose any;
// one line per outage says how many events and how many seconds of data that was, and from
// which sources. emit() fails before the first connect,
// once the link is closed, and for an event the server could never take (larger than its
// limit, with OversizeEvent; larger than the queue; or emit_text() with invalid JSON); never
// for a drop.
// close() is bounded in time and safe on a broken connection; it is idempotent. A connection
// is dropped (and rebuilt) when the server sends no ping for its ping interval plus timeout, or
// when a socket write moves no data for that long; at most one pong waits to be written.
//
// Delivery guarantee (Socket.IO events carry no acknowledgement here): an event counts as
// sent once its whole WebSocket frame has been handed to the socket. Events still queued,
// or whose frame the socket had not taken whole when a connection dropped, are sent again
// after the reconnection, first and in order; none is sent twice. Events the socket had
// taken but the server never read (lost in flight with the connection) cannot be told
// apart without acknowledgements and are not repeated. close() first sends what is queued
// (within close_timeout); events still queued after that are counted in one line.
//
// Cancellation: a terminal cancellation of connect() abandons the attempt at once and is
// rethrown; of an emit() waiting for room, ends the wait (the event is not queued); of
// close(), stops the link at once. The object may be destroyed without close(), also while
// the io_context is stopped; the background work then ends when the context next runs.
//
// What to do next (connect, run, wait, stop) is decided by RunFsm (run_fsm.hpp) and a
// connection's Engine.IO/Socket.IO packet sequence by SioProtocol (sio_protocol.hpp); this class
// carries out their answers with the sockets, TLS, the WebSocket upgrade and framing, and timers.
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sio {

namespace asio = boost::asio;

// A connection or emit failure; what() is a readable text (refused, DNS, TLS verification,
// the server's CONNECT_ERROR message, an unusable URL, the link closed).
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The limit a Socket.IO server puts on one message when it announces none: the default of
// maxHttpBufferSize on Socket.IO servers.
inline constexpr std::size_t ASSUMED_SERVER_LIMIT = 1'000'000;

// An event refused because its message is larger than the server takes (the server would drop
// the connection on it): `size` is the whole message, `limit` the server's limit. The refusal
// holds for as long as that limit does; a reconnection may bring another one.
class OversizeEvent : public LinkError {
 public:
  // Where the limit comes from.
  enum class Source {
    announced,   // the server's maxPayload, from the Engine.IO open packet
    assumed,     // none announced: ASSUMED_SERVER_LIMIT
    configured,  // LinkOptions::max_event_bytes
  };
  OversizeEvent(std::string_view event, std::size_t size, std::size_t limit, Source source);
  std::size_t size() const noexcept { return size_; }
  std::size_t limit() const noexcept { return limit_; }
  Source source() const noexcept { return source_; }

 private:
  std::size_t size_;
  std::size_t limit_;
  Source source_;
};

struct LinkOptions {
  std::chrono::milliseconds connect_timeout{10'000};  // one whole connection attempt
  std::chrono::milliseconds close_timeout{2'000};
  std::chrono::milliseconds reconnect_initial{1'000};
  std::chrono::milliseconds reconnect_max{5'000};
  double reconnect_jitter = 0.5;  // each delay shortened by up to this share
  // The queue's bound: each event counts its packet plus 12 bytes. While connected, emit()
  // waits until its event fits; while disconnected, events are dropped instead (the oldest of
  // the source holding the most bytes).
  std::size_t queue_max_bytes = 64u << 20;
  // While connected, the most that one source may hold of the queue (0: the whole bound). Its
  // further emits wait until the server has taken some of them, while other sources' events
  // go on: an event then waits behind at most this much of another source's. A source that
  // holds nothing may queue one event of any size.
  std::size_t source_max_bytes = 0;
  std::size_t max_frame_bytes = 16u << 20;  // larger frames from the server drop the connection
  // The largest message the server takes, for a server that states none or states more than it
  // takes. 0: the server's announced maxPayload, or ASSUMED_SERVER_LIMIT when it announces none.
  // Set: used in place of ASSUMED_SERVER_LIMIT, and of an announced limit that is larger (an
  // announced limit is what the server enforces, so a larger setting would only get the
  // connection dropped).
  std::size_t max_event_bytes = 0;
  // Receives the link's own notices (a dropped connection, a reconnection, queue drops).
  // Defaults to one line on standard output.
  std::function<void(std::string_view)> log;
};

class ServerLink {
 public:
  explicit ServerLink(asio::any_io_executor ex, LinkOptions options = {});
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Opens the connection (http, https, ws or wss URL; Engine.IO path /socket.io/ under the
  // URL's own path) and sends `auth` in the Socket.IO CONNECT packet. Returns once the
  // server has accepted the connection; throws LinkError otherwise. Bounded by
  // connect_timeout. A cancellation abandons the attempt and is rethrown.
  asio::awaitable<void> connect(std::string url, nlohmann::ordered_json auth);
  // The same with the auth payload already in JSON text form (one object, or empty for
  // none), sent as given: numbers keep the digits they were written with.
  asio::awaitable<void> connect_written(std::string url, std::string auth_json);

  bool connected() const noexcept;
  // The Socket.IO session id of the current connection; empty while there is none.
  const std::string& sid() const noexcept;

  // Sends one EVENT packet ["event", payload] without asking for an acknowledgement, on behalf
  // of `source` (any text that names where the event comes from, as the drop line shows it;
  // empty: the shared source). The caller resumes once the link has taken the event into its
  // queue; events leave in call order, many per socket write. While connected, an event that
  // does not fit in the queue or in its source's share (LinkOptions::source_max_bytes), or that
  // comes while earlier calls wait, waits for room (and its turn) before it is queued: the
  // arguments must stay valid until the call resumes. Only an earlier call of the same source,
  // or one waiting for room in the queue, holds it back: a source waiting for its share lets
  // the others' events pass, so call order holds per source, and across sources while none is
  // over its share. Throws
  // LinkError once the link is closed or was never connected, or when the event is larger than
  // the queue takes; OversizeEvent when it is larger than the server's limit (see
  // LinkOptions::max_event_bytes), checked against the current connection's limit.
  asio::awaitable<void> emit(std::string_view event, const nlohmann::ordered_json& payload,
                             std::string_view source = {});
  // The same with the payload already in JSON text form. The text is parsed first: text that
  // is not one well-formed JSON value is refused with LinkError (the server would drop every
  // connection the event is sent on).
  asio::awaitable<void> emit_text(std::string_view event, std::string_view payload_json,
                                  std::string_view source = {});
  // For payload text written by core's JSON writers (append_json_text, append_json_string,
  // append_double, plain integers), which is well-formed by construction: the same as
  // emit_text without parsing the text again.
  asio::awaitable<void> emit_written(std::string_view event, std::string_view payload_json,
                                     std::string_view source = {});
  // emit_written without suspending: queues the event and returns true when that needs no
  // wait; returns false, taking nothing, when it would wait (the caller then uses
  // emit_written). Throws like emit_written.
  bool try_emit_written(std::string_view event, std::string_view payload_json, std::string_view source = {});
  // The largest payload text an emit of `event` takes on the current connection: the server's
  // limit (or the queue's, when smaller) less the packet around the payload. A caller can
  // leave out a value that could never be sent before it writes it.
  std::size_t max_payload_bytes(std::string_view event);

  // Sends what is queued, then closes the WebSocket and the socket; bounded by close_timeout.
  // No Socket.IO DISCONNECT packet is sent: a server that reads it in the same chunk as the
  // last events drops those events; the WebSocket close ends the session after them.
  asio::awaitable<void> close();

  // Counters for tests and benchmarks.
  struct Stats {
    std::size_t events_sent = 0;
    std::size_t events_dropped = 0;
    std::size_t reconnects = 0;
    std::size_t writes = 0;  // socket writes; events per write shows coalescing
    std::size_t queued = 0;  // events waiting to be written now
  };
  Stats stats() const noexcept;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sio
