#pragma once
// Where the PLC bridge sends its events: the process's server link, borrowed. (An interface
// so that tests can stand in for the link.)
//
// The start-up keeps the ServerLink until the orderly stop has drained every task, so device
// tasks and their subscription handlers may hold it to the end; once the start-up has closed
// it, an emit fails with sio::LinkError.
//
// Thread: event loop only. Ownership: shared by every device task and handler.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sio/server_link.hpp"

namespace services::plc {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event whose payload is one JSON object in text form, written with core's JSON
  // writers (it is not parsed again). The payload is taken by the time the call resumes (it may
  // wait for room first), so the caller may reuse its buffer then. Fails like
  // ServerLink::emit_written.
  virtual boost::asio::awaitable<void> emit_text(std::string_view event, std::string_view payload_json) = 0;
  // The same without suspending: true when the event was taken; false, taking nothing, when
  // the caller must use emit_text (which may wait for room). The default always declines.
  virtual bool try_emit_text(std::string_view /*event*/, std::string_view /*payload_json*/) { return false; }
  // The same on behalf of `source` (the PLC's address): while the server is unreachable and the
  // queue is full, the source holding the most queued bytes loses its oldest events first, and
  // the drop line names it. The defaults ignore the source.
  virtual boost::asio::awaitable<void> emit_text_from(std::string_view /*source*/, std::string_view event,
                                                      std::string_view payload_json) {
    return emit_text(event, payload_json);
  }
  virtual bool try_emit_text_from(std::string_view /*source*/, std::string_view event,
                                  std::string_view payload_json) {
    return try_emit_text(event, payload_json);
  }
  // The largest payload text that an emit of `event` can take now; a larger one is refused
  // (see ServerLink::max_payload_bytes). The default takes any size.
  virtual std::size_t max_payload_bytes(std::string_view /*event*/) { return SIZE_MAX; }

  // Set when the worker has ended, that is once the orderly stop has begun: the link is about
  // to be closed, and an emit that fails from now on was cut short by the stop. Such failures
  // print nothing; the device tasks' cancellation follows.
  bool stopping() const noexcept { return stopping_; }
  void set_stopping() noexcept { stopping_ = true; }

 private:
  bool stopping_ = false;
};
using EventSinkPtr = std::shared_ptr<EventSink>;

class LinkSink final : public EventSink {
 public:
  explicit LinkSink(sio::ServerLink& link) noexcept : link_(link) {}
  boost::asio::awaitable<void> emit_text(std::string_view event, std::string_view payload_json) override {
    return link_.emit_written(event, payload_json);
  }
  bool try_emit_text(std::string_view event, std::string_view payload_json) override {
    return link_.try_emit_written(event, payload_json);
  }
  boost::asio::awaitable<void> emit_text_from(std::string_view source, std::string_view event,
                                              std::string_view payload_json) override {
    return link_.emit_written(event, payload_json, source);
  }
  bool try_emit_text_from(std::string_view source, std::string_view event,
                          std::string_view payload_json) override {
    return link_.try_emit_written(event, payload_json, source);
  }
  std::size_t max_payload_bytes(std::string_view event) override { return link_.max_payload_bytes(event); }

 private:
  sio::ServerLink& link_;
};

}  // namespace services::plc
