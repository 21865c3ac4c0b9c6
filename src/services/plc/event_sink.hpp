#pragma once
// Where the PLC bridge sends its events: the process's server link, borrowed.
//
// The start-up closes and destroys the ServerLink once the worker has ended, while device
// tasks and the subscription handlers they made may still run until the orderly stop has
// cancelled them. They therefore reach the link through a lease that the worker withdraws
// as it ends; after that an emit fails with sio::LinkError instead of touching the link.
//
// Thread: event loop only. Ownership: shared by every device task and handler.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "link/server_link.hpp"

namespace services::plc {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event whose payload is one JSON object in text form. The payload is taken
  // before the first suspension, so the caller may reuse its buffer once this returns.
  // Fails like ServerLink::emit_text.
  virtual boost::asio::awaitable<void> emit_text(std::string_view event, std::string_view payload_json) = 0;
};
using EventSinkPtr = std::shared_ptr<EventSink>;

class LinkLease final : public EventSink {
 public:
  explicit LinkLease(sio::ServerLink& link) noexcept : link_(&link) {}
  boost::asio::awaitable<void> emit_text(std::string_view event, std::string_view payload_json) override;
  // From now on every emit fails with sio::LinkError; the link is no longer touched.
  void withdraw() noexcept { link_ = nullptr; }
  bool withdrawn() const noexcept { return link_ == nullptr; }

 private:
  sio::ServerLink* link_;
};

}  // namespace services::plc
