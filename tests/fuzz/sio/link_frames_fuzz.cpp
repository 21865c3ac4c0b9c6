// Feeds arbitrary server bytes through the WebSocket frame decoder (in chunks chosen by the
// first byte) and every text message through the Engine.IO/Socket.IO packet parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sio/engine_packet.hpp"
#include "sio/websocket_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  sio::ws::FrameDecoder decoder(4096);
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    decoder.feed(bytes.substr(i, chunk));
    while (auto m = decoder.next()) {
      if (m->kind == sio::ws::Message::Kind::text) (void)sio::eio::parse_packet(m->payload);
    }
    if (!decoder.error().empty()) break;
  }
  (void)sio::eio::parse_packet(bytes);
  return 0;
}
