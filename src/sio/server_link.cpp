#include "sio/server_link.hpp"

#include <malloc.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <optional>
#include <random>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/console.hpp"
#include "core/runtime.hpp"
#include "sio/backoff.hpp"
#include "sio/engine_packet.hpp"
#include "sio/outbox.hpp"
#include "sio/run_fsm.hpp"
#include "sio/sio_protocol.hpp"
#include "sio/url.hpp"
#include "sio/websocket_codec.hpp"

namespace sio {
namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto USE_TUPLE = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t READ_CHUNK = 64 << 10;
constexpr std::size_t BATCH_BYTES = 256 << 10;  // one socket write carries up to about this much
constexpr std::size_t BATCH_EVENTS = 4096;
// At most this much written but not yet sent waits in the kernel: what the socket holds beyond
// it would be one FIFO for every source, ahead of whatever a quiet source emits next, and the
// per-source shares of the queue only order what is still ours.
constexpr int UNSENT_LOWAT = 1 << 20;

// The transport under the WebSocket: a TCP socket, plain or wrapped in TLS.
class Transport {
 public:
  explicit Transport(tcp::socket s) : s_(std::in_place_index<0>, std::move(s)) {}
  Transport(tcp::socket s, ssl::context& ctx) : s_(std::in_place_index<1>, std::move(s), ctx) {}

  ssl::stream<tcp::socket>* tls() { return std::get_if<1>(&s_); }
  tcp::socket& socket() { return s_.index() == 0 ? std::get<0>(s_) : std::get<1>(s_).next_layer(); }
  template <class Buffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> write(const Buffers& b) {
    return std::visit([&](auto& s) { return asio::async_write(s, b, USE_TUPLE); }, s_);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write_some(asio::const_buffer b) {
    return std::visit([&](auto& s) { return s.async_write_some(b, USE_TUPLE); }, s_);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) {
    return std::visit([&](auto& s) { return s.async_read_some(b, USE_TUPLE); }, s_);
  }
  template <class Parser>
  asio::awaitable<std::tuple<error_code, std::size_t>> read_http(beast::flat_buffer& buf, Parser& p) {
    return std::visit([&](auto& s) { return http::async_read(s, buf, p, USE_TUPLE); }, s_);
  }
  void close() {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

 private:
  std::variant<tcp::socket, ssl::stream<tcp::socket>> s_;
};

struct Connection {
  Connection(Transport t, std::size_t max_frame, SioProtocol p)
      : transport(std::move(t)), decoder(max_frame), proto(std::move(p)) {}
  Transport transport;
  ws::FrameDecoder decoder;
  SioProtocol proto;
  std::string sid;
  std::size_t max_payload = 0;
  // Until then a ping must come; moved on by each ping the protocol reports.
  Clock::time_point ping_deadline{};
};

struct OpenResult {
  std::unique_ptr<Connection> conn;
  std::string error;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Masking keys for client frames come from the kernel's generator, fetched in blocks.
class MaskSource {
 public:
  std::array<std::uint8_t, 4> next() {
    if (pos_ == pool_.size()) {
      try {
        ws::random_bytes(pool_.data(), pool_.size());
      } catch (const std::system_error&) {
        std::random_device rd;
        for (auto& b : pool_) b = static_cast<std::uint8_t>(rd());
      }
      pos_ = 0;
    }
    std::array<std::uint8_t, 4> k;
    std::memcpy(k.data(), pool_.data() + pos_, 4);
    pos_ += 4;
    return k;
  }

 private:
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t pos_ = pool_.size();
};

// The drop line's account of whose events went, from the queue's count by source (most first):
// nothing when they were all the shared source's; otherwise "; all from A", or up to three
// named sources with their counts and the rest summed ("; 950 from A, 40 from B, 10 from 2
// other sources").
std::string drop_sources_text(const std::vector<Outbox::SourceDrops>& by_source,
                              const std::vector<std::string>& names) {
  auto name_of = [&](Outbox::Source s) -> std::string_view {
    return s < names.size() ? std::string_view(names[s]) : std::string_view();
  };
  if (by_source.empty() || (by_source.size() == 1 && name_of(by_source[0].source).empty())) return {};
  if (by_source.size() == 1) return "; all from " + std::string(name_of(by_source[0].source));
  std::string text;
  std::size_t shown = 0, rest = 0, rest_sources = 0;
  for (const Outbox::SourceDrops& d : by_source) {
    const std::string_view name = name_of(d.source);
    if (shown < 3 && !name.empty()) {
      text += shown == 0 ? "; " : ", ";
      text += std::to_string(d.events) + " from " + std::string(name);
      ++shown;
    } else {
      rest += d.events;
      ++rest_sources;
    }
  }
  if (rest_sources > 0)
    text += (shown == 0 ? "; " : ", ") + std::to_string(rest) + " from " + std::to_string(rest_sources) +
            (rest_sources == 1 ? " other source" : " other sources");
  return text;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

class ServerLink::Impl : public std::enable_shared_from_this<ServerLink::Impl> {
 public:
  Impl(asio::any_io_executor ex, LinkOptions opt)
      : ex_(std::move(ex)),
        opt_(std::move(opt)),
        outbox_(opt_.queue_max_bytes),
        fsm_(Backoff(opt_.reconnect_initial, opt_.reconnect_max, opt_.reconnect_jitter,
                     std::random_device{}())),
        writer_wake_(ex_, Clock::time_point::max()),
        done_wake_(ex_, Clock::time_point::max()) {
    if (!opt_.log) opt_.log = [](std::string_view line) { core::print_line(line); };
  }

  // --- state shared with ServerLink ---------------------------------------------------
  asio::any_io_executor ex_;
  LinkOptions opt_;
  ServerUrl url_;
  std::string connect_packet_;  // 40 and the auth payload, sent on every connection
  Outbox outbox_;
  RunFsm fsm_;
  MaskSource masks_;
  std::optional<ssl::context> tls_ctx_;

  bool started_ = false;  // the first connect() succeeded
  bool closing_ = false;
  bool closed_ = false;
  bool connected_ = false;
  std::string sid_;
  std::size_t max_payload_ = 0;  // the server's limit for one message, 0 = unknown
  ServerLink::Stats stats_;

  // Background task that keeps the connection.
  bool task_alive_ = false;
  asio::cancellation_signal task_signal_;

  // Writer wake-up (a timer that never expires, cancelled to wake) and pending control frames.
  asio::steady_timer writer_wake_;
  bool writer_waiting_ = false;
  std::string control_;  // framed control data (pongs) written before the next events
  // A pong is owed at most once of each kind: a server that pings without reading gets no
  // more until the one queued has been written.
  bool eio_pong_owed_ = false;
  bool ws_pong_owed_ = false;
  std::string wbuf_;
  std::vector<std::size_t> frame_ends_;
  // Emitters waiting for room, in call order. A waiter queues once its event fits (or the link
  // is down or closing) and no earlier waiter holds it back: one of its own source (events of a
  // source keep their call order), or one that waits for the queue's bound (so that a large
  // event is not passed for ever). An earlier waiter that waits only for its source's share
  // holds no other source back.
  struct RoomWaiter {
    RoomWaiter(const asio::any_io_executor& ex, std::size_t n, std::string_view s)
        : wake(ex, Clock::time_point::max()), need(n), source(s) {}
    asio::steady_timer wake;  // never expires; cancelled to wake
    std::size_t need;         // the packet's bytes
    std::string_view source;  // the caller's text, valid while it waits
  };
  std::deque<RoomWaiter*> room_queue_;
  // close() waiting for the task to end.
  asio::steady_timer done_wake_;

  // A socket write under way and when it last moved bytes: a server that stops reading
  // while it keeps pinging is noticed through these.
  bool write_active_ = false;
  Clock::time_point last_progress_{};
  std::string scratch_;  // one packet being built by emit()

  void log(std::string_view line) {
    try {
      opt_.log(line);
    } catch (...) {
    }
  }

  void wake_writer() {
    if (writer_waiting_) {
      writer_waiting_ = false;
      writer_wake_.cancel();
    }
  }
  // Whether an event of `len` bytes fits within the queue's bound now; while disconnected or
  // closing it always does (the bound is then kept by dropping, or the close sends what is
  // queued).
  bool within_bound(std::size_t len) const noexcept {
    return !connected_ || closing_ || closed_ || outbox_.has_room(len);
  }
  // Whether an event of `len` bytes of `source` fits within that source's share while
  // connected. A source that holds nothing may queue one event of any size.
  bool within_share(std::size_t len, std::string_view source) const noexcept {
    if (opt_.source_max_bytes == 0 || !connected_ || closing_ || closed_) return true;
    const std::size_t held = queued_bytes_of(source);
    return held == 0 || held + Outbox::stored_size(len) <= opt_.source_max_bytes;
  }
  // Whether an event may be queued now by a caller behind the first `ahead` waiters.
  bool may_queue(std::size_t len, std::string_view source, std::size_t ahead) const noexcept {
    if (!within_bound(len) || !within_share(len, source)) return false;
    for (std::size_t i = 0; i < ahead; ++i) {
      const RoomWaiter& w = *room_queue_[i];
      if (w.source == source || !within_bound(w.need)) return false;
    }
    return true;
  }
  bool must_wait(std::size_t len, std::string_view source) const noexcept {
    return !may_queue(len, source, room_queue_.size());
  }
  // Wakes every waiter: each checks again when it runs.
  void wake_room_waiters() {
    for (RoomWaiter* w : room_queue_) w->wake.cancel();
  }
  // Wakes the waiters that may queue now.
  void room_freed() {
    for (std::size_t i = 0; i < room_queue_.size(); ++i)
      if (may_queue(room_queue_[i]->need, room_queue_[i]->source, i)) room_queue_[i]->wake.cancel();
  }
  void cancel_task() {
    if (task_alive_) task_signal_.emit(asio::cancellation_type::terminal);
  }

  ssl::context& tls_context() {
    if (!tls_ctx_) {
      tls_ctx_.emplace(ssl::context::tls_client);
      tls_ctx_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
      // The system trust store; OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR here.
      tls_ctx_->set_default_verify_paths();
      tls_ctx_->set_verify_mode(ssl::verify_peer);
    }
    return *tls_ctx_;
  }

  // --- one connection attempt -------------------------------------------------------
  asio::awaitable<void> write_now(Connection& c, ws::Opcode op, std::string_view payload) {
    std::string frame;
    ws::append_client_frame(frame, op, payload, masks_.next());
    auto [ec, n] = co_await c.transport.write(asio::buffer(frame));
    if (ec) throw LinkError("write to " + url_.authority() + " failed: " + ec.message());
  }

  // The next text message during the handshake; control frames are answered here.
  asio::awaitable<std::string> read_text(Connection& c) {
    for (;;) {
      while (auto m = c.decoder.next()) {
        switch (m->kind) {
          case ws::Message::Kind::text:
            co_return std::string(m->payload);
          case ws::Message::Kind::ping: {
            std::string payload(m->payload);
            co_await write_now(c, ws::Opcode::pong, payload);
            break;
          }
          case ws::Message::Kind::close:
            throw LinkError("server at " + url_.authority() + " closed the WebSocket during the handshake");
          default:
            break;
        }
      }
      if (!c.decoder.error().empty())
        throw LinkError("malformed data from " + url_.authority() + ": " + c.decoder.error());
      auto [ec, n] = co_await c.transport.read_some(asio::buffer(c.decoder.writable(READ_CHUNK), READ_CHUNK));
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        throw LinkError("server at " + url_.authority() + " closed the connection during the handshake");
      if (ec) throw LinkError("read from " + url_.authority() + " failed: " + ec.message());
      c.decoder.commit(n);
    }
  }

  asio::awaitable<std::unique_ptr<Connection>> open_unbounded() {
    const ServerUrl& u = url_;
    tcp::resolver resolver(ex_);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, std::to_string(u.port), USE_TUPLE);
    if (rec) throw LinkError("cannot resolve host '" + u.host + "': " + rec.message());
    tcp::socket sock(ex_);
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, USE_TUPLE);
    if (cec) throw LinkError("cannot connect to " + u.authority() + ": " + cec.message());
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const int unsent = UNSENT_LOWAT;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);

    std::unique_ptr<Connection> c;
    if (u.secure) {
      c = std::make_unique<Connection>(Transport(std::move(sock), tls_context()), opt_.max_frame_bytes,
                                       SioProtocol(u.authority(), connect_packet_));
      SSL* ssl_handle = c->transport.tls()->native_handle();
      // The server's name goes in SNI and is checked against the certificate by the chain
      // verification itself, so that a mismatch is reported as such.
      // A name or address that cannot be set up would leave the certificate unchecked
      // against the server's name: the attempt fails instead.
      bool named = false;
      if (is_ip_literal(u.host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), u.host.c_str()) == 1;
      } else {
        named = SSL_set_tlsext_host_name(ssl_handle, u.host.c_str()) == 1 &&
                SSL_set1_host(ssl_handle, u.host.c_str()) == 1;
      }
      if (!named)
        throw LinkError("TLS set-up for " + u.authority() +
                        " failed: the server name cannot be checked against its certificate");
      auto [hec] = co_await c->transport.tls()->async_handshake(ssl::stream_base::client, USE_TUPLE);
      if (hec) {
        const long vr = SSL_get_verify_result(ssl_handle);
        if (vr != X509_V_OK)
          throw LinkError("TLS certificate of " + u.authority() +
                          " not accepted: " + X509_verify_cert_error_string(vr));
        throw LinkError("TLS handshake with " + u.authority() + " failed: " + hec.message());
      }
    } else {
      c = std::make_unique<Connection>(Transport(std::move(sock)), opt_.max_frame_bytes,
                                       SioProtocol(u.authority(), connect_packet_));
    }

    // WebSocket upgrade.
    const std::string key = ws::make_key();
    std::string req = "GET " + u.websocket_target() + " HTTP/1.1\r\nHost: " + u.host_header() +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto [wec, wn] = co_await c->transport.write(asio::buffer(req)); wec)
      throw LinkError("write to " + u.authority() + " failed: " + wec.message());
    beast::flat_buffer hbuf;
    http::response_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    auto [pec, pn] = co_await c->transport.read_http(hbuf, parser);
    if (pec == http::error::end_of_stream || pec == asio::error::eof || pec == asio::error::connection_reset)
      throw LinkError("server at " + u.authority() +
                      " closed the connection without answering the WebSocket upgrade");
    if (pec)
      throw LinkError("no valid WebSocket upgrade answer from " + u.authority() + ": " + pec.message());
    const auto& res = parser.get();
    if (res.result() != http::status::switching_protocols) {
      // The reason and body are the server's text and end up in a console line.
      std::string_view body = std::string_view(res.body()).substr(0, 200);
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
      throw LinkError("server at " + u.authority() + " refused the WebSocket upgrade (HTTP " +
                      std::to_string(res.result_int()) + " " + core::peer_text(res.reason()) +
                      (body.empty() ? "" : ": " + core::peer_text(body)) + ")");
    }
    if (!beast::iequals(res[http::field::upgrade], "websocket") ||
        res[http::field::sec_websocket_accept] != ws::accept_key(key))
      throw LinkError("server at " + u.authority() + " sent an invalid WebSocket upgrade answer");
    if (hbuf.size() > 0) {
      const auto data = hbuf.cdata();
      c->decoder.feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }

    // Engine.IO open packet, then the Socket.IO CONNECT with the auth payload.
    for (;;) {
      const std::string text = co_await read_text(*c);
      std::vector<SioEvent> events = c->proto.on_text(text, Clock::now());
      for (SioEvent& e : events) {
        switch (e.kind) {
          case SioEvent::Kind::send:
          case SioEvent::Kind::pong:
            co_await write_now(*c, ws::Opcode::text, e.text);
            break;
          case SioEvent::Kind::connected:
            c->sid = std::move(e.text);
            c->max_payload = e.max_payload;
            break;
          case SioEvent::Kind::arm_watchdog:
            c->ping_deadline = e.deadline;
            break;
          case SioEvent::Kind::closed:
          case SioEvent::Kind::malformed:
            throw LinkError(e.text);
        }
      }
      if (c->proto.phase() == SioProtocol::Phase::open) co_return c;
    }
  }

  asio::awaitable<OpenResult> open_caught() {
    OpenResult r;
    try {
      r.conn = co_await open_unbounded();
    } catch (const LinkError& e) {
      r.error = e.what();
    } catch (const boost::system::system_error& e) {
      r.error = e.code().message();
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    co_return r;
  }

  // One attempt bounded by connect_timeout. Never throws; a cancellation of the caller
  // shows as an error here and must be checked by the caller.
  asio::awaitable<OpenResult> open_bounded() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(ex_, opt_.connect_timeout);
    auto v = co_await (open_caught() || deadline.async_wait(USE_TUPLE));
    if (v.index() == 0) co_return std::move(std::get<0>(v));
    OpenResult r;
    r.error = "no connection to " + url_.authority() + " within " + seconds_text(opt_.connect_timeout);
    co_return r;
  }

  // --- a running connection --------------------------------------------------------------
  asio::awaitable<std::string> reader(Connection& c) {
    try {
      for (;;) {
        while (auto m = c.decoder.next()) {
          switch (m->kind) {
            case ws::Message::Kind::text:
              for (SioEvent& e : c.proto.on_text(m->payload, Clock::now())) {
                switch (e.kind) {
                  case SioEvent::Kind::arm_watchdog:
                    c.ping_deadline = e.deadline;
                    break;
                  case SioEvent::Kind::pong:
                    if (!eio_pong_owed_) {
                      eio_pong_owed_ = true;
                      ws::append_client_frame(control_, ws::Opcode::text, e.text, masks_.next());
                      wake_writer();
                    }
                    break;
                  case SioEvent::Kind::closed:
                  case SioEvent::Kind::malformed:
                    co_return std::move(e.text);
                  default:  // the handshake's events; not sent once the session is open
                    break;
                }
              }
              break;
            case ws::Message::Kind::ping:
              if (!ws_pong_owed_) {
                ws_pong_owed_ = true;
                ws::append_client_frame(control_, ws::Opcode::pong, m->payload, masks_.next());
                wake_writer();
              }
              break;
            case ws::Message::Kind::close:
              co_return closing_
                  ? std::string("closed")
                  : "the server closed the WebSocket (code " + std::to_string(m->close_code) + ")";
            default:
              break;
          }
        }
        if (!c.decoder.error().empty())
          co_return "malformed data from the server (" + c.decoder.error() + ")";
        auto [ec, n] =
            co_await c.transport.read_some(asio::buffer(c.decoder.writable(READ_CHUNK), READ_CHUNK));
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
          co_return "the server closed the connection";
        if (ec) co_return ec.message();
        c.decoder.commit(n);
      }
    } catch (const std::exception& e) {
      co_return e.what();
    }
  }

  asio::awaitable<std::string> writer(Connection& c) {
    try {
      bool finished = false;    // the close frame is queued: no more events
      bool close_sent = false;  // and written: nothing may follow it
      for (;;) {
        if (close_sent) control_.clear();
        if (control_.empty() && (outbox_.unsent() == 0 || finished)) {
          if (closing_ && !finished) {
            // Everything queued has left: end with a WebSocket close only. A Socket.IO
            // DISCONNECT packet right behind the last events would make the server drop
            // events it has read but not yet handed to its handlers.
            const char normal[2] = {static_cast<char>(1000 >> 8), static_cast<char>(1000 & 0xFF)};
            ws::append_client_frame(control_, ws::Opcode::close, std::string_view(normal, 2), masks_.next());
            finished = true;
            continue;
          }
          writer_waiting_ = true;
          [[maybe_unused]] auto [wait_ec] = co_await writer_wake_.async_wait(USE_TUPLE);
          writer_waiting_ = false;
          if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return "cancelled";
          continue;
        }
        // Copied, not swapped: only one buffer grows to the size of a batch.
        wbuf_.assign(control_);
        control_.clear();
        frame_ends_.clear();
        const bool pongs_taken = !wbuf_.empty();
        const std::size_t prefix = wbuf_.size();
        std::size_t taken = 0;
        if (!finished) {
          taken = outbox_.take(BATCH_EVENTS, BATCH_BYTES, [&](std::string_view packet) {
            ws::append_client_frame(wbuf_, ws::Opcode::text, packet, masks_.next());
            frame_ends_.push_back(wbuf_.size());
          });
        }
        close_sent = finished;
        // Written piece by piece so that the watchdog sees whether the socket still moves.
        error_code ec;
        std::size_t written = 0;
        write_active_ = true;
        last_progress_ = Clock::now();
        while (written < wbuf_.size()) {
          auto [wec, n] = co_await c.transport.write_some(asio::buffer(wbuf_) + written);
          written += n;
          if (n > 0) last_progress_ = Clock::now();
          if (wec) {
            ec = wec;
            break;
          }
        }
        write_active_ = false;
        if (pongs_taken && written >= prefix) eio_pong_owed_ = ws_pong_owed_ = false;
        ++stats_.writes;
        std::size_t whole = 0;
        if (written >= prefix)
          while (whole < taken && frame_ends_[whole] <= written) ++whole;
        outbox_.complete(whole);
        stats_.events_sent += whole;
        if (outbox_.release_spare()) ::malloc_trim(0);
        // The buffer of one write stays as large as a batch, not as the largest write ever.
        if (wbuf_.capacity() > 2 * BATCH_BYTES) std::string().swap(wbuf_);
        if (outbox_.size() == 0) forget_sources();
        room_freed();
        if (ec) co_return "write failed: " + ec.message();
        if (finished && written == wbuf_.size()) {
          // Half-close a plain socket so the server sees the end after our close frame.
          if (!c.transport.tls()) {
            error_code ignored;
            c.transport.socket().shutdown(tcp::socket::shutdown_send, ignored);
          }
        }
      }
    } catch (const std::exception& e) {
      co_return e.what();
    }
  }

  asio::awaitable<std::string> watchdog(Connection& c) {
    try {
      const auto limit = c.proto.ping_limit();
      asio::steady_timer t(ex_);
      for (;;) {
        // Woken at least once a second, so that a write starting now is watched from now on.
        auto until = std::min(c.ping_deadline, Clock::now() + 1s);
        if (write_active_) until = std::min(until, last_progress_ + limit);
        t.expires_at(until);
        [[maybe_unused]] auto [wait_ec] = co_await t.async_wait(USE_TUPLE);
        if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return "cancelled";
        const auto now = Clock::now();
        if (auto ended = c.proto.on_tick(now); !ended.empty()) co_return std::move(ended.front().text);
        if (write_active_ && now >= last_progress_ + limit)
          co_return "the server took no data for " + seconds_text(limit);
      }
    } catch (const std::exception& e) {
      co_return e.what();
    }
  }

  asio::awaitable<std::string> run_connection(Connection& c) {
    using namespace asio::experimental::awaitable_operators;
    control_.clear();  // answers meant for the previous connection
    eio_pong_owed_ = ws_pong_owed_ = false;
    write_active_ = false;
    auto v = co_await (reader(c) || writer(c) || watchdog(c));
    co_return std::visit([](auto& s) { return std::string(s); }, v);
  }

  void went_down() {
    connected_ = false;
    sid_.clear();
    // Frames the socket did not take whole are back in the queue; emitters waiting for
    // room now see the disconnected state and the bound is kept by dropping.
    wake_room_waiters();
  }

  void report_drops() {
    const Outbox::Drops d = outbox_.take_drops();
    if (d.events == 0) return;
    const auto tenths = (d.span.count() + 50) / 100;
    log(std::to_string(d.events) +
        " queued events were dropped while the server was unreachable (queue full: " +
        std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s of data" +
        drop_sources_text(d.by_source, source_names_) + ").");
  }

  void enforce_bound() { stats_.events_dropped += outbox_.enforce_bound(); }

  // How the link stands once an action has ended.
  // Called as stop_of(co_await asio::this_coro::cancellation_state).
  RunStop stop_of(const asio::cancellation_state& cs) const noexcept {
    if (core::is_cancelled(cs)) return RunStop::cancelled;
    return closing_ ? RunStop::closing : RunStop::none;
  }

  // Carries out the run machine's actions from the first connection's run on, until done.
  asio::awaitable<void> keep_connected(std::unique_ptr<Connection> conn, RunAction a) {
    for (;;) {
      if (a.reconnected) ++stats_.reconnects;
      if (!a.notice.empty()) log(a.notice);
      switch (a.kind) {
        case RunAction::Kind::run: {
          if (a.reconnected) report_drops();
          connected_ = true;
          sid_ = conn->sid;
          max_payload_ = conn->max_payload;
          std::string reason = co_await run_connection(*conn);
          went_down();
          conn->transport.close();
          conn.reset();
          const RunStop stop = stop_of(co_await asio::this_coro::cancellation_state);
          a = fsm_.resume({RunEvent::Kind::ended, std::move(reason), stop});
          break;
        }
        case RunAction::Kind::wait: {
          if (a.lost) enforce_bound();
          asio::steady_timer t(ex_, a.delay);
          [[maybe_unused]] auto [wait_ec] = co_await t.async_wait(USE_TUPLE);
          const RunStop stop = stop_of(co_await asio::this_coro::cancellation_state);
          a = fsm_.resume({RunEvent::Kind::waited, {}, stop});
          break;
        }
        case RunAction::Kind::connect: {
          OpenResult r = co_await open_bounded();
          const RunStop stop = stop_of(co_await asio::this_coro::cancellation_state);
          if (r.conn) {
            conn = std::move(r.conn);
            a = fsm_.resume({RunEvent::Kind::opened, {}, stop});
          } else {
            a = fsm_.resume({RunEvent::Kind::open_failed, std::move(r.error), stop});
          }
          break;
        }
        case RunAction::Kind::fail:
        case RunAction::Kind::done:
          if (conn) conn->transport.close();
          co_return;
      }
    }
  }

  void start_task(std::unique_ptr<Connection> conn, RunAction first) {
    task_alive_ = true;
    // The frame keeps the Impl alive; its guard notes the end even when the io_context
    // destroys the frame without running it to completion.
    struct Guard {
      std::shared_ptr<Impl> self;
      ~Guard() {
        self->task_alive_ = false;
        self->connected_ = false;
        self->sid_.clear();
        self->done_wake_.cancel();
      }
    };
    auto body = [](std::shared_ptr<Impl> self, std::unique_ptr<Connection> c,
                   RunAction a) -> asio::awaitable<void> {
      Guard g{self};
      try {
        co_await self->keep_connected(std::move(c), std::move(a));
      } catch (...) {
      }
    };
    asio::co_spawn(ex_, body(shared_from_this(), std::move(conn), std::move(first)),
                   asio::bind_cancellation_slot(task_signal_.slot(), asio::detached));
  }

  // Waits until the background task has ended or `d` has passed; true when it has ended.
  asio::awaitable<bool> wait_task(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (task_alive_ && Clock::now() < until) {
      done_wake_.expires_at(until);
      [[maybe_unused]] auto [wait_ec] = co_await done_wake_.async_wait(USE_TUPLE);
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state))
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return !task_alive_;
  }

  // 42["event", for the most recent event name: callers mostly repeat one name.
  std::string last_event_;
  std::string last_prefix_;
  const std::string& event_prefix(std::string_view event) {
    if (last_prefix_.empty() || event != last_event_) {
      last_event_.assign(event);
      last_prefix_.clear();
      eio::append_event_packet_text(last_prefix_, event, "");
      last_prefix_.pop_back();  // the closing bracket
    }
    return last_prefix_;
  }

  // Callers name the source of each event; the queue knows them by number, given in order of
  // first use (0 is the shared source, the empty name). Numbered afresh once the queue is
  // empty, so that sources that come and go do not add up.
  std::vector<std::string> source_names_{std::string()};
  std::unordered_map<std::string, Outbox::Source, NameHash, std::equal_to<>> source_ids_;
  std::string last_source_;
  Outbox::Source last_source_id_ = Outbox::SHARED_SOURCE;
  static constexpr std::size_t SOURCES_KEPT = 256;

  // The number of a source already known, without numbering a new one.
  std::optional<Outbox::Source> known_source(std::string_view name) const {
    if (name.empty()) return Outbox::SHARED_SOURCE;
    if (last_source_id_ != Outbox::SHARED_SOURCE && name == last_source_) return last_source_id_;
    if (auto it = source_ids_.find(name); it != source_ids_.end()) return it->second;
    return std::nullopt;
  }
  Outbox::Source source_id(std::string_view name) {
    Outbox::Source id = Outbox::SHARED_SOURCE;
    if (auto known = known_source(name)) {
      id = *known;
      if (id == Outbox::SHARED_SOURCE || id == last_source_id_) return id;
    } else if (source_names_.size() <= Outbox::MAX_SOURCE) {
      id = static_cast<Outbox::Source>(source_names_.size());
      source_names_.emplace_back(name);
      source_ids_.emplace(std::string(name), id);
    } else {
      return Outbox::SHARED_SOURCE;  // more sources than the queue tells apart
    }
    last_source_.assign(name);
    last_source_id_ = id;
    return id;
  }
  // The bytes queued for a source, by its name.
  std::size_t queued_bytes_of(std::string_view name) const {
    auto known = known_source(name);
    return known ? outbox_.bytes_of(*known) : 0;
  }
  void forget_sources() {
    if (source_names_.size() <= SOURCES_KEPT || !outbox_.forget_sources()) return;
    source_names_.resize(1);
    source_names_.shrink_to_fit();
    source_ids_ = {};
    last_source_id_ = Outbox::SHARED_SOURCE;
  }

  void check_can_emit() const {
    if (closed_ || closing_) throw LinkError("link closed");
    if (!started_) throw LinkError("link not connected");
  }

  // The server's limit for one message and where it comes from (LinkOptions::max_event_bytes).
  std::pair<std::size_t, OversizeEvent::Source> server_limit() const noexcept {
    using Source = OversizeEvent::Source;
    const std::size_t set = opt_.max_event_bytes;
    if (max_payload_ > 0 && (set == 0 || max_payload_ < set)) return {max_payload_, Source::announced};
    if (set > 0) return {set, Source::configured};
    return {ASSUMED_SERVER_LIMIT, Source::assumed};
  }

  // The largest packet the queue can hold at all.
  std::size_t queue_limit() const noexcept {
    const std::size_t queue = opt_.queue_max_bytes - std::min(opt_.queue_max_bytes, Outbox::HEADER_BYTES);
    return std::min(queue, Outbox::MAX_PACKET_BYTES);
  }
  // The largest packet check_size lets through.
  std::size_t max_packet_bytes() const { return std::min(server_limit().first, queue_limit()); }

  // Refuses a packet of `size` bytes that can never be sent.
  void check_size(std::string_view event, std::size_t size) const {
    const auto [server, source] = server_limit();
    const std::size_t queue = queue_limit();
    if (size > server && server <= queue) throw OversizeEvent(event, size, server, source);
    if (size > queue)
      throw LinkError("event '" + std::string(event) + "' of " + std::to_string(size) +
                      " bytes is larger than the " + std::to_string(queue) + " bytes the queue holds");
  }

  // The Socket.IO packet of an event: 42["event",payload].
  std::size_t packet_size(std::string_view event, std::string_view payload_json) {
    return event_prefix(event).size() + payload_json.size() + 1;
  }

  // Queues the event's packet, unless it can never be sent; keeps the bound while down, wakes
  // the writer. With `when_free`, only when that needs no wait: false, taking nothing, otherwise.
  bool push_text(std::string_view event, std::string_view payload_json, std::string_view source,
                 bool when_free = false) {
    const std::string& prefix = event_prefix(event);
    const std::size_t size = prefix.size() + payload_json.size() + 1;
    if (when_free && must_wait(size, source)) return false;
    check_size(event, size);
    outbox_.push_parts({prefix, payload_json, "]"}, Outbox::coarse_now(), source_id(source));
    if (!connected_)
      enforce_bound();
    else
      wake_writer();
    return true;
  }

  // Queues the event at once when it may; otherwise waits for its turn and room first. Holds
  // the link while it waits: the ServerLink may be destroyed meanwhile.
  static asio::awaitable<void> queue_event(std::shared_ptr<Impl> self, std::string_view event,
                                           std::string_view payload_json, std::string_view source) {
    const std::size_t len = self->packet_size(event, payload_json);
    self->check_size(event, len);  // before waiting for room it could never have
    co_await self->wait_for_room(len, source);
    if (self->closed_) throw LinkError("link closed");
    self->push_text(event, payload_json, source);
  }
  asio::awaitable<void> wait_for_room(std::size_t len, std::string_view source) {
    RoomWaiter me(ex_, len, source);
    room_queue_.push_back(&me);
    struct Leave {
      Impl& d;
      RoomWaiter* me;
      ~Leave() {
        d.room_queue_.erase(std::find(d.room_queue_.begin(), d.room_queue_.end(), me));
        d.room_freed();  // those it held back
      }
    } leave{*this, &me};
    auto place = [&] {
      return static_cast<std::size_t>(std::find(room_queue_.begin(), room_queue_.end(), &me) -
                                      room_queue_.begin());
    };
    while (!may_queue(len, source, place())) {
      [[maybe_unused]] auto [wait_ec] = co_await me.wake.async_wait(USE_TUPLE);
      me.wake.expires_at(Clock::time_point::max());
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state))
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
};

OversizeEvent::OversizeEvent(std::string_view event, std::size_t size, std::size_t limit, Source source)
    : LinkError("event '" + std::string(event) + "' of " + std::to_string(size) +
                " bytes is larger than the server's limit of " + std::to_string(limit) + " bytes"),
      size_(size),
      limit_(limit),
      source_(source) {}

ServerLink::ServerLink(asio::any_io_executor ex, LinkOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

ServerLink::~ServerLink() {
  impl_->closing_ = true;
  impl_->closed_ = true;
  impl_->cancel_task();
  impl_->wake_room_waiters();
}

asio::awaitable<void> ServerLink::connect(std::string url, nlohmann::ordered_json auth) {
  return connect_written(std::move(url), auth.is_null() ? std::string() : core::to_json_text(auth));
}

asio::awaitable<void> ServerLink::connect_written(std::string url, std::string auth_json) {
  auto d = impl_;
  if (d->closed_ || d->closing_) throw LinkError("link closed");
  if (d->started_) throw LinkError("link already connected");
  d->url_ = parse_server_url(url);
  d->connect_packet_ = "40" + auth_json;
  // A second connect() while the first is under way would start a second run loop.
  if (d->fsm_.state() == RunFsm::State::first_connect) throw LinkError("link already connecting");
  d->fsm_.resume({RunEvent::Kind::start});  // always: connect
  OpenResult r = co_await d->open_bounded();
  const RunStop stop = d->stop_of(co_await asio::this_coro::cancellation_state);
  const RunAction a = d->fsm_.resume(r.conn ? RunEvent{RunEvent::Kind::opened, {}, stop}
                                            : RunEvent{RunEvent::Kind::open_failed, r.error, stop});
  if (a.kind != RunAction::Kind::run) {
    if (r.conn) r.conn->transport.close();
    if (a.kind == RunAction::Kind::fail) throw LinkError(a.text);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  d->started_ = true;
  d->connected_ = true;
  d->sid_ = r.conn->sid;
  d->max_payload_ = r.conn->max_payload;
  d->start_task(std::move(r.conn), a);
}

bool ServerLink::connected() const noexcept { return impl_->connected_; }

const std::string& ServerLink::sid() const noexcept { return impl_->sid_; }

asio::awaitable<void> ServerLink::emit(std::string_view event, const nlohmann::ordered_json& payload,
                                       std::string_view source) {
  Impl& d = *impl_;
  d.check_can_emit();
  d.scratch_.clear();
  core::append_json_text(d.scratch_, payload);
  if (d.push_text(event, d.scratch_, source, true)) {
    if (d.scratch_.capacity() > BATCH_BYTES) std::string().swap(d.scratch_);
    co_return;
  }
  const std::string text = d.scratch_;  // the scratch buffer is the next emit's
  co_await Impl::queue_event(impl_, event, text, source);
}

asio::awaitable<void> ServerLink::emit_text(std::string_view event, std::string_view payload_json,
                                            std::string_view source) {
  Impl& d = *impl_;
  d.check_can_emit();
  // Text the server cannot parse would make it drop the connection, and the event would
  // then be sent again after every reconnection.
  if (!nlohmann::ordered_json::accept(payload_json))
    throw LinkError("event '" + std::string(event) + "' payload is not valid JSON");
  if (!d.push_text(event, payload_json, source, true))
    co_await Impl::queue_event(impl_, event, payload_json, source);
}

asio::awaitable<void> ServerLink::emit_written(std::string_view event, std::string_view payload_json,
                                               std::string_view source) {
  Impl& d = *impl_;
  d.check_can_emit();
  if (!d.push_text(event, payload_json, source, true))
    co_await Impl::queue_event(impl_, event, payload_json, source);
}

bool ServerLink::try_emit_written(std::string_view event, std::string_view payload_json,
                                  std::string_view source) {
  Impl& d = *impl_;
  d.check_can_emit();
  return d.push_text(event, payload_json, source, true);
}

std::size_t ServerLink::max_payload_bytes(std::string_view event) {
  Impl& d = *impl_;
  const std::size_t framing = d.event_prefix(event).size() + 1;
  const std::size_t packet = d.max_packet_bytes();
  return packet > framing ? packet - framing : 0;
}

asio::awaitable<void> ServerLink::close() {
  auto d = impl_;
  if (d->closed_) co_return;
  d->closing_ = true;
  d->wake_room_waiters();
  bool cancelled = false;
  if (d->task_alive_) {
    if (d->connected_)
      d->wake_writer();  // the writer sends what is queued, then disconnects
    else
      d->cancel_task();  // nothing to flush while down: stop reconnecting now
    try {
      if (!co_await d->wait_task(d->opt_.close_timeout)) {
        d->cancel_task();
        co_await d->wait_task(std::chrono::milliseconds{500});
      }
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
  }
  if (d->task_alive_) d->cancel_task();
  d->closed_ = true;
  d->connected_ = false;
  d->sid_.clear();
  d->report_drops();
  if (d->outbox_.size() > 0)
    d->log("Server link closed with " + std::to_string(d->outbox_.size()) + " events not sent.");
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

ServerLink::Stats ServerLink::stats() const noexcept {
  Stats s = impl_->stats_;
  s.queued = impl_->outbox_.size();
  return s;
}

}  // namespace sio
