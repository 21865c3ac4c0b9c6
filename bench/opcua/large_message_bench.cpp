// Where the time goes when a server answers CreateSession with a message of about the maximum
// size (a server nonce of 15 MiB), and how long the event loop is held meanwhile.
//
// First, in memory: the answer is split into 64 KiB chunks as a server would send it; the
// chunks are put together (Assembler) and the message decoded (decode_create_session_response),
// each step timed, the longest single chunk too.
// Then, end to end: a node-opcua server behind the huge-create-session relay
// (tests/peers/opcua_hostile.js); our client connects to the relay while a 1 ms timer on the same
// event loop records how late it fires. The connect fails (the nonce is refused); the table gives
// the time to that failure and the loop's longest hold.
//
// Usage: opcua_large_message_bench [runs=5] [nonce MiB=15]
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opcua/client.hpp"
#include "opcua/codec.hpp"
#include "opcua/framing.hpp"
#include "opcua/messages.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

std::vector<std::uint8_t> create_session_answer(std::size_t nonce_bytes) {
  std::vector<std::uint8_t> body;
  opcua::Writer w(body);
  w.u8(0x01);
  w.u8(0);
  w.u16(464);               // CreateSessionResponse
  w.u64(0);                 // timestamp
  w.u32(1);                 // request handle
  w.u32(0);                 // good
  w.u8(0);                  // no diagnostics
  w.i32(-1);                // no strings
  w.u8(0), w.u8(0), w.u8(0);  // no additional header
  w.u8(0x01), w.u8(0), w.u16(1);  // session id
  w.u8(0x01), w.u8(0), w.u16(2);  // authentication token
  w.f64(60000);
  w.byte_string(opcua::ByteString{std::string(nonce_bytes, 'Z')});
  w.i32(-1);  // certificate
  w.i32(0);   // endpoints
  w.i32(0);   // software certificates
  w.i32(-1), w.i32(-1);  // signature
  w.u32(0);
  return body;
}

struct InMemory {
  double assemble_ms = 0, longest_chunk_ms = 0, decode_ms = 0;
  std::string outcome;
};

InMemory in_memory(std::size_t nonce_bytes) {
  const auto body = create_session_answer(nonce_bytes);
  std::uint32_t seq = 1;
  const auto stream = opcua::build_chunks("MSG", 1, 1, seq, 1, body, opcua::SendLimits{65536, 0, 0});
  InMemory r;
  opcua::TransportLimits limits;
  opcua::Assembler a(limits, {}, {}, nullptr);
  std::optional<opcua::Assembled> whole;
  const auto t0 = clock_type::now();
  for (std::size_t at = 0; at < stream.size();) {
    const auto h = opcua::parse_chunk_header(std::span<const std::uint8_t, 8>(stream.data() + at, 8), 65536);
    const auto c0 = clock_type::now();
    whole = a.feed(h, std::span(stream.data() + at, h.size));
    r.longest_chunk_ms = std::max(r.longest_chunk_ms, ms_since(c0));
    at += h.size;
  }
  r.assemble_ms = ms_since(t0);
  const auto d0 = clock_type::now();
  try {
    opcua::DecodeLimits decode;
    decode.max_allocation = 4 * std::size_t{limits.max_message_size};
    opcua::Reader reader(whole->body, decode);
    opcua::begin_response(reader, 464);
    opcua::decode_create_session_response(reader);
    r.outcome = "decoded";
  } catch (const opcua::StatusError& e) {
    r.outcome = opcua::status_name(e.code());
  }
  r.decode_ms = ms_since(d0);
  return r;
}

struct EndToEnd {
  double failed_after_ms = 0, longest_hold_ms = 0;
  std::string outcome;
};

EndToEnd end_to_end(std::uint16_t relay_port) {
  EndToEnd r;
  asio::io_context ctx;
  bool done = false;
  asio::steady_timer probe(ctx);
  std::function<void()> tick;
  clock_type::time_point due = clock_type::now();
  tick = [&] {
    due = clock_type::now() + std::chrono::milliseconds(1);
    probe.expires_at(due);
    probe.async_wait([&](boost::system::error_code ec) {
      if (ec || done) return;
      r.longest_hold_ms = std::max(r.longest_hold_ms, ms_since(due));
      tick();
    });
  };
  tick();
  const auto t0 = clock_type::now();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        opcua::Client client(ctx.get_executor());
        try {
          co_await client.connect("127.0.0.1", relay_port);
          r.outcome = "connected";
        } catch (const opcua::StatusError& e) {
          r.outcome = opcua::status_name(e.code());
        } catch (const std::exception& e) {
          r.outcome = e.what();
        }
        r.failed_after_ms = ms_since(t0);
        done = true;
        probe.cancel();
      },
      asio::detached);
  ctx.run_for(std::chrono::minutes(1));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t nonce = (argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 15) << 20;
  std::vector<double> assemble, longest, decode, failed, hold;
  std::string outcome1, outcome2;
  for (int i = 0; i < runs; ++i) {
    const auto m = in_memory(nonce);
    assemble.push_back(m.assemble_ms);
    longest.push_back(m.longest_chunk_ms);
    decode.push_back(m.decode_ms);
    outcome1 = m.outcome;
  }
  {
    const auto src = edge_test::source_dir();
    edge_test::OpcuaPeer server("opcua_server.js",
                                {"--fixture", (src / "tests/fixtures/opcua/plc_a.json").string(), "--host",
                                 "127.0.0.1"});
    edge_test::OpcuaPeer relay("opcua_hostile.js",
                               {"--mode", "huge-create-session", "--host", "127.0.0.1", "--upstream",
                                "127.0.0.1:" + std::to_string(server.port()), "--nonce-bytes",
                                std::to_string(nonce)});
    for (int i = 0; i < runs; ++i) {
      const auto e = end_to_end(relay.port());
      failed.push_back(e.failed_after_ms);
      hold.push_back(e.longest_hold_ms);
      outcome2 = e.outcome;
    }
  }
  std::printf("CreateSession answer with a %zu MiB server nonce, median of %d runs\n", nonce >> 20, runs);
  std::printf("in memory: assemble %.1f ms (longest chunk %.2f ms), decode %.2f ms -> %s\n", median(assemble),
              median(longest), median(decode), outcome1.c_str());
  std::printf("end to end: connect failed after %.0f ms -> %s; event loop held at most %.1f ms\n", median(failed),
              outcome2.c_str(), median(hold));
  return 0;
}
