#include "link/websocket_codec.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace sio::ws {

void apply_mask(char* data, std::size_t size, std::array<std::uint8_t, 4> mask) {
  std::uint64_t wide;
  std::uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = mask[i % 4];
  std::memcpy(&wide, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= wide;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

void append_client_frame(std::string& out, Opcode op, std::string_view payload,
                         std::array<std::uint8_t, 4> mask) {
  const std::size_t n = payload.size();
  char head[14];
  std::size_t h = 0;
  head[h++] = static_cast<char>(0x80 | static_cast<std::uint8_t>(op));
  if (n < 126) {
    head[h++] = static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    head[h++] = static_cast<char>(0x80 | 126);
    head[h++] = static_cast<char>(n >> 8);
    head[h++] = static_cast<char>(n & 0xFF);
  } else {
    head[h++] = static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8)
      head[h++] = static_cast<char>((static_cast<std::uint64_t>(n) >> s) & 0xFF);
  }
  for (auto b : mask) head[h++] = static_cast<char>(b);
  const std::size_t at = out.size();
  out.resize(at + h + n);
  std::memcpy(out.data() + at, head, h);
  // Copy and mask in one pass.
  char* dst = out.data() + at + h;
  const char* src = payload.data();
  std::uint64_t wide;
  std::uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = mask[i % 4];
  std::memcpy(&wide, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= wide;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ mask[i % 4]);
}

namespace {
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}
}  // namespace

std::string accept_key(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

std::string make_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the WebSocket key");
  return base64(raw, sizeof raw);
}

char* FrameDecoder::writable(std::size_t want) {
  // Move the unread tail to the front before growing, so the buffer stays about one frame.
  if (buf_start_ > 0) {
    const std::size_t live = buf_size_ - buf_start_;
    if (live) std::memmove(buf_.data(), buf_.data() + buf_start_, live);
    buf_size_ = live;
    buf_start_ = 0;
  }
  if (buf_.size() < buf_size_ + want) buf_.resize(buf_size_ + want);
  return buf_.data() + buf_size_;
}

void FrameDecoder::feed(std::string_view bytes) {
  std::memcpy(writable(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

bool FrameDecoder::fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
  return false;
}

std::optional<Message> FrameDecoder::next() {
  while (error_.empty()) {
    const std::size_t avail = buf_size_ - buf_start_;
    if (avail < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + buf_start_);
    const bool fin = p[0] & 0x80;
    if (p[0] & 0x70) {
      fail("WebSocket frame with reserved bits set");
      break;
    }
    const std::uint8_t op = p[0] & 0x0F;
    if (p[1] & 0x80) {
      fail("masked WebSocket frame from the server");
      break;
    }
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
    }
    const bool control = op & 0x08;
    if (control) {
      if (op != 8 && op != 9 && op != 10) {
        fail("unknown WebSocket control opcode " + std::to_string(op));
        break;
      }
      if (!fin || len > 125) {
        fail("invalid WebSocket control frame");
        break;
      }
    } else if (op != 0 && op != 1 && op != 2) {
      fail("unknown WebSocket opcode " + std::to_string(op));
      break;
    }
    if (!control && (len > max_message_ || len + fragments_.size() > max_message_)) {
      fail("WebSocket message larger than " + std::to_string(max_message_) + " bytes");
      break;
    }
    if (avail - header < len) {
      // Reserve room for the rest of this frame only; its size has been checked above.
      return std::nullopt;
    }
    const std::string_view payload(buf_.data() + buf_start_ + header, static_cast<std::size_t>(len));
    buf_start_ += header + static_cast<std::size_t>(len);
    if (control) {
      control_.assign(payload);
      Message m{Message::Kind::ping, control_, 0};
      if (op == 8) {
        m.kind = Message::Kind::close;
        if (control_.size() == 1) {
          fail("invalid WebSocket close frame");
          break;
        }
        if (control_.size() >= 2)
          m.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                    static_cast<std::uint8_t>(control_[1]));
      } else if (op == 10) {
        m.kind = Message::Kind::pong;
      }
      return m;
    }
    if (op == 0) {
      if (!in_fragmented_) {
        fail("WebSocket continuation frame without a message");
        break;
      }
      fragments_.append(payload);
      if (!fin) continue;
      in_fragmented_ = false;
      control_.swap(fragments_);
      fragments_.clear();
      return Message{fragmented_text_ ? Message::Kind::text : Message::Kind::binary, control_, 0};
    }
    if (in_fragmented_) {
      fail("WebSocket data frame inside a fragmented message");
      break;
    }
    if (!fin) {
      in_fragmented_ = true;
      fragmented_text_ = op == 1;
      fragments_.assign(payload);
      continue;
    }
    return Message{op == 1 ? Message::Kind::text : Message::Kind::binary, payload, 0};
  }
  return std::nullopt;
}

}  // namespace sio::ws
