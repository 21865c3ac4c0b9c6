// libFuzzer target: every byte string is taken both as a stream of UA TCP chunks (framing and
// reassembly) and as a service response body (every decoder this client uses). A decoding
// fault must surface as StatusError; anything else (a crash, a sanitizer report, another
// exception type) is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "opcua/framing.hpp"
#include "opcua/messages.hpp"

using namespace opcua;

namespace {

const DecodeLimits kLimits{.max_depth = 32,
                           .max_array_length = 1u << 16,
                           .max_string_length = 1u << 20,
                           .max_allocation = 64u << 20};

void decode_body(std::span<const std::uint8_t> body) {
  Reader r(body, kLimits);
  NodeId id = r.node_id();
  if (id.ns != 0 || id.kind() != IdKind::Numeric) return;
  switch (std::get<std::uint32_t>(id.id)) {
    case enc::OpenSecureChannelResponse:
      decode_open_secure_channel_response(r);
      break;
    case enc::GetEndpointsResponse:
      decode_get_endpoints_response(r);
      break;
    case enc::CreateSessionResponse:
      decode_create_session_response(r);
      break;
    case enc::ActivateSessionResponse:
      decode_activate_session_response(r);
      break;
    case enc::ReadResponse:
      decode_read_response(r);
      break;
    case enc::BrowseResponse:
    case enc::BrowseNextResponse:
      decode_browse_response(r);
      break;
    case enc::CreateSubscriptionResponse:
      decode_create_subscription_response(r);
      break;
    case enc::CreateMonitoredItemsResponse:
      decode_create_monitored_items_response(r);
      break;
    case enc::DeleteSubscriptionsResponse:
      decode_delete_subscriptions_response(r);
      break;
    case enc::PublishResponse:
      decode_publish_response(r);
      break;
    default: {
      Reader any(body, kLimits);
      any.variant();
      any.data_value();
      any.diagnostic_info();
      any.extension_object();
    }
  }
}

void decode_stream(std::span<const std::uint8_t> data) {
  Assembler assembler(TransportLimits{8192, 8192, 1u << 20, 64}, kLimits);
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
