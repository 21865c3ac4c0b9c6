// libFuzzer target: every byte string is taken both as a stream of UA TCP chunks (framing and
// reassembly) and as a service response body (every response this client decodes, the
// ServiceFault and the token policy choice and password encryption over the endpoints
// received included). A decoding
// fault must surface as StatusError; anything else (a crash, a sanitizer report, another
// exception type) is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "notification_footprint.hpp"
#include "opcua/framing.hpp"
#include "opcua/identity.hpp"
#include "opcua/messages.hpp"

using namespace opcua;

namespace {

const DecodeLimits LIMITS{.max_depth = 32,
                          .max_array_length = 1u << 16,
                          .max_string_length = 1u << 20,
                          .max_allocation = 64u << 20};

// What the session does with the endpoints of CreateSession or GetEndpoints: choose the
// token policy for an anonymous and for a user-name login and, where the policy asks for
// it, encrypt the password with the server's certificate (hostile DER included).
void use_endpoints(const std::vector<EndpointDescription>& endpoints, const ByteString& nonce,
                   const ByteString& session_certificate) {
  for (const Identity& identity : {Identity{}, Identity{"operator", "pass word"}}) {
    try {
      const TokenChoice choice = choose_token_policy(endpoints, identity);
      if (identity.anonymous()) continue;
      ByteString certificate = session_certificate;
      for (const auto& ep : endpoints)
        if (certificate.data.empty() && !ep.server_certificate.data.empty())
          certificate = ep.server_certificate;
      (void)encrypt_password(choice, identity.password, nonce, certificate);
    } catch (const StatusError&) {
    }
  }
}

// A service response body as the client takes it: begin_response checks the encoding id
// (a ServiceFault or a Bad service result ends there) and leaves the reader at the header,
// where the response's own decoder starts.
void decode_body(std::span<const std::uint8_t> body) {
  std::uint32_t type = 0;
  {
    Reader peek(body, LIMITS);
    const NodeId id = peek.node_id();
    if (id.ns == 0 && id.kind() == IdKind::Numeric) type = std::get<std::uint32_t>(id.id);
  }
  Reader r(body, LIMITS);
  switch (type) {
    case enc::ServiceFault:
      begin_response(r, enc::ReadResponse);  // always throws
      break;
    case enc::OpenSecureChannelResponse:
      begin_response(r, type);
      decode_open_secure_channel_response(r);
      break;
    case enc::GetEndpointsResponse: {
      begin_response(r, type);
      const auto resp = decode_get_endpoints_response(r);
      use_endpoints(resp.endpoints, {}, {});
      break;
    }
    case enc::CreateSessionResponse: {
      begin_response(r, type);
      const auto resp = decode_create_session_response(r);
      use_endpoints(resp.server_endpoints, resp.server_nonce, resp.server_certificate);
      break;
    }
    case enc::ActivateSessionResponse:
      begin_response(r, type);
      decode_activate_session_response(r);
      break;
    case enc::CloseSessionResponse:
      begin_response(r, type);  // the header is all the client reads
      break;
    case enc::ReadResponse:
      begin_response(r, type);
      decode_read_response(r);
      break;
    case enc::BrowseResponse:
    case enc::BrowseNextResponse:
      begin_response(r, type);
      decode_browse_response(r);
      break;
    case enc::CreateSubscriptionResponse:
      begin_response(r, type);
      decode_create_subscription_response(r);
      break;
    case enc::CreateMonitoredItemsResponse:
      begin_response(r, type);
      decode_create_monitored_items_response(r);
      break;
    case enc::DeleteSubscriptionsResponse:
      begin_response(r, type);
      decode_delete_subscriptions_response(r);
      break;
    case enc::PublishResponse: {
      // Decoded as this client does (no event items) and as one with event items would.
      begin_response(r, type);
      Reader with_events = r;
      try {
        fuzz_support::check_notifications(decode_publish_response(with_events, true).message, true,
                                          LIMITS.max_allocation);
      } catch (const StatusError&) {
      }
      fuzz_support::check_notifications(decode_publish_response(r).message, false, LIMITS.max_allocation);
      break;
    }
    default: {
      Reader any(body, LIMITS);
      any.variant();
      any.data_value();
      any.diagnostic_info();
      any.extension_object();
    }
  }
}

void decode_stream(std::span<const std::uint8_t> data) {
  Assembler assembler(TransportLimits{8192, 8192, 1u << 20, 64}, LIMITS);
  std::size_t off = 0;
  while (data.size() - off >= 8) {
    auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(data.data() + off, 8), 8192);
    if (h.size > data.size() - off) return;
    auto chunk = data.subspan(off, h.size);
    off += h.size;
    if (h.is("ACK")) {
      decode_acknowledge(chunk.subspan(8));
    } else if (h.is("ERR")) {
      (void)decode_error_message(chunk.subspan(8));
    } else if (h.is("MSG") || h.is("OPN") || h.is("CLO")) {
      if (auto a = assembler.feed(h, chunk); a && !a->aborted) {
        try {
          decode_body(a->body);
        } catch (const StatusError&) {
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  try {
    decode_body(input);
  } catch (const StatusError&) {
  }
  try {
    decode_stream(input);
  } catch (const StatusError&) {
  }
  return 0;
}
