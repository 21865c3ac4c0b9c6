#include "sio/websocket_codec.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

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

// SHA-1, base64 and random bytes are done here rather than through OpenSSL: a plain ws://
// connection then never initialises libcrypto, whose first use costs about 2 MiB of resident
// memory in a service that otherwise needs some 6 MiB.
std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  const auto block = [&](const unsigned char* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
             std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  for (; n >= 64; n -= 64, p += 64) block(p);
  // Final block(s): the rest, 0x80, zeros, then the length in bits, big-endian.
  unsigned char tail[128] = {};
  std::memcpy(tail, p, n);
  tail[n] = 0x80;
  const std::size_t len = n + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  block(tail);
  if (len == 128) block(tail + 64);
  std::array<std::uint8_t, 20> out;
  for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string base64(const std::uint8_t* data, std::size_t n) {
  static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((n + 2) / 3));
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | (i + 1 < n ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < n ? std::uint32_t{data[i + 2]} : 0);
    out += DIGITS[v >> 18 & 63];
    out += DIGITS[v >> 12 & 63];
    out += i + 1 < n ? DIGITS[v >> 6 & 63] : '=';
    out += i + 2 < n ? DIGITS[v & 63] : '=';
  }
  return out;
}

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string accept_key(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto digest = sha1(text);
  return base64(digest.data(), digest.size());
}

std::string make_key() {
  std::uint8_t raw[16];
  random_bytes(raw, sizeof raw);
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
