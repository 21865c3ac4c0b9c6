#pragma once
// WebSocket (RFC 6455) client-side framing, socket-free.
//
// Encoding appends masked client frames to a caller's buffer, so that many messages can
// leave in one socket write. Decoding is an incremental state machine over the bytes read
// from the server: it never holds more than one frame of at most `max_message` bytes plus
// its header, and any protocol violation ends it with an error text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sio::ws {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Appends one whole (FIN) client frame, payload masked with `mask`.
void append_client_frame(std::string& out, Opcode op, std::string_view payload,
                         std::array<std::uint8_t, 4> mask);

// XOR-masks `data` in place, the key starting at key index 0.
void apply_mask(char* data, std::size_t size, std::array<std::uint8_t, 4> mask);

// SHA-1 digest and standard base64 with padding (RFC 3174, RFC 4648).
std::array<std::uint8_t, 20> sha1(std::string_view data);
std::string base64(const std::uint8_t* data, std::size_t n);
// Fills `out` from the kernel's random generator; throws std::system_error if it fails.
void random_bytes(void* out, std::size_t n);

// Sec-WebSocket-Accept value for a Sec-WebSocket-Key (SHA-1 and base64 of key + GUID).
std::string accept_key(std::string_view key);
// A fresh random Sec-WebSocket-Key (16 random bytes, base64).
std::string make_key();

struct Message {
  enum class Kind { text, binary, ping, pong, close } kind;
  std::string_view payload;      // valid until the next call to writable() or feed()
  std::uint16_t close_code = 0;  // close only; 0 when the frame carried none
};

class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_message) : max_message_(max_message) {}

  // Bytes read from the server are appended here, at most `writable_size()` at a time.
  char* writable(std::size_t want);
  void commit(std::size_t n) { buf_size_ += n; }
  void feed(std::string_view bytes);  // convenience for tests and fuzzing

  // The next complete message (control frames included), nothing while more bytes are
  // needed. After an error, error() is set and next() yields nothing more.
  std::optional<Message> next();
  const std::string& error() const noexcept { return error_; }

 private:
  bool fail(std::string text);
  std::size_t max_message_;
  std::string buf_;
  std::size_t buf_start_ = 0;
  std::size_t buf_size_ = 0;  // used bytes of buf_ (from 0)
  std::string fragments_;     // data of an unfinished fragmented message
  bool in_fragmented_ = false;
  bool fragmented_text_ = false;
  std::string control_;  // payload of the last control frame returned
  std::string error_;
};

}  // namespace sio::ws
