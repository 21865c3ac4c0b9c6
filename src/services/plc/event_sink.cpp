/*
 * Forwards an event to the held server link, throwing sio::LinkError when there is no link.
 */
#include "services/plc/event_sink.hpp"

namespace services::plc {

boost::asio::awaitable<void> LinkLease::emit_text(std::string_view event, std::string_view payload_json) {
  if (!link_) throw sio::LinkError("the server link is closed");
  co_await link_->emit_text(event, payload_json);
}

}  // namespace services::plc
