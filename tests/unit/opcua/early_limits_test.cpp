// Lengths that can be checked early are checked early: a server nonce or certificate longer than
// the client takes is refused from its length prefix, before its bytes are read or copied.
#include <gtest/gtest.h>

#include "opcua/codec.hpp"
#include "opcua/identity.hpp"
#include "opcua/messages.hpp"

namespace {

using namespace opcua;

// A CreateSession answer up to the nonce's length prefix; `rest` bytes of it follow.
std::vector<std::uint8_t> create_session_head(std::int32_t nonce_length, std::int32_t certificate_length,
                                              std::size_t rest) {
  std::vector<std::uint8_t> body;
  Writer w(body);
  w.u64(0), w.u32(1), w.u32(0), w.u8(0), w.i32(-1), w.u8(0), w.u8(0), w.u8(0);  // response header
  w.u8(0x01), w.u8(0), w.u16(1);                                                // session id
  w.u8(0x01), w.u8(0), w.u16(2);                                                // token
  w.f64(60000);
  w.i32(nonce_length);
  body.resize(body.size() + rest, 'N');
  w.i32(certificate_length);
  return body;
}

TEST(EarlyLimits, ANonceOrCertificateTooLongIsRefusedFromItsPrefix) {
  struct Case {
    const char* what;
    std::int32_t nonce, certificate;
    std::size_t nonce_bytes_sent;
    std::uint32_t code;
  };
  const std::int32_t max_nonce = static_cast<std::int32_t>(MAX_SERVER_NONCE);
  const std::int32_t max_certificate = static_cast<std::int32_t>(MAX_CERTIFICATE_SIZE);
  const Case cases[] = {
      // Only the prefix arrives: had the decoder read on, it would fail on the missing bytes.
      {"a 15 MiB nonce", 15 << 20, -1, 0, status::BadNonceInvalid},
      {"one byte over", max_nonce + 1, -1, 0, status::BadNonceInvalid},
      {"a certificate over its bound", 32, max_certificate + 1, 32, status::BadCertificateInvalid},
      // Within the bounds: decoding goes on and fails at the end of the bytes given.
      {"a nonce at its bound", max_nonce, -1, static_cast<std::size_t>(max_nonce), status::BadDecodingError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto body = create_session_head(c.nonce, c.certificate, c.nonce_bytes_sent);
    DecodeLimits limits;
    limits.max_allocation = 1 << 20;  // less than the nonce: a copy would fail on the budget
    Reader r(body, limits);
    try {
      decode_create_session_response(r);
      ADD_FAILURE() << "decoded";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
}

TEST(EarlyLimits, StringAtMostKeepsTheStringWithinItsBound) {
  std::vector<std::uint8_t> body;
  Writer w(body);
  w.string("abcd");
  w.null_string();
  {
    Reader r(body);
    EXPECT_EQ(r.string_at_most(4, status::BadNonceInvalid, "x"), "abcd");
    EXPECT_EQ(r.string_at_most(0, status::BadNonceInvalid, "x"), "");  // null: no bytes
  }
  Reader r(body);
  EXPECT_THROW(r.string_at_most(3, status::BadNonceInvalid, "x"), StatusError);
}

}  // namespace
