#pragma once
// Opening a session on an open secure channel, free of sockets and coroutines: CreateSession,
// GetEndpoints when the CreateSession answer names no endpoints, the choice of the user token
// policy, the refusal (or the warning) for a password that would travel in clear, the password's
// encryption and ActivateSession. The opening is fed the answers' bodies (or the failure of a
// call) and answers with actions: send the current request (secret when it carries the
// password), print a warning line, the session is created (with its token), activated, close the
// created session, or the opening failed. An opening that ends without activation once the server
// has created the session (a refused login, any failed call, a cancellation passed in as the
// failure) closes it before it fails: a session left open holds one of the server's few places
// until its time-out. The session's driver carries the actions out. Whatever the opening holds of the
// password is cleansed once the ActivateSession answer or a failure arrives, and at the latest
// when the opening is destroyed. Event-loop thread only (the warned-hosts set is thread-safe).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "opcua/identity.hpp"
#include "opcua/messages.hpp"

namespace opcua::detail {

// The hosts already warned about a password sent in clear: one line per host.
class WarnedHosts {
 public:
  // True the first time for `host`.
  bool first(const std::string& host);
  // The set shared by every connection of the process.
  static WarnedHosts& process();

 private:
  std::mutex mutex_;
  std::set<std::string> hosts_;
};

class SessionOpening {
 public:
  struct Settings {
    std::string endpoint_url;
    std::string host;  // the key of the once-per-host clear-text warning
    std::string application_uri, application_name, session_name;
    std::chrono::milliseconds session_timeout{3'600'000};
    std::uint32_t max_response_message_size = 0;
    DecodeLimits decode;
    bool allow_plaintext_password = true;
    bool warnings = false;          // someone reads warning lines (none is produced otherwise)
    WarnedHosts* warned = nullptr;  // nullptr: WarnedHosts::process()
    // On a secured channel: the endpoint it was opened to, our certificate, and the signatures
    // of the channel's policy. The server proves it holds its certificate's key by signing our
    // certificate and nonce; we sign its certificate and nonce in ActivateSession.
    struct Secured {
      EndpointDescription endpoint;
      ByteString client_certificate;
      std::function<SignatureData(std::string_view data)> sign;
      // Throws StatusError(BadApplicationSignatureInvalid) unless `signature` is the server's
      // signature of `data`.
      std::function<void(std::string_view data, const SignatureData& signature)> verify;
    };
    std::optional<Secured> secured;
  };

  // fresh -> creating -> (getting_endpoints) -> activating -> activated; failed from any step.
  enum class State { fresh, creating, getting_endpoints, activating, activated, failed };

  struct Action {
    enum class Kind {
      send,       // send request(), a secret one when `secret` is set, and feed back its answer
      warn,       // print `text`
      created,    // the session exists: `token` authenticates every further request
      activated,  // the session is usable (`token` as in created)
      // The opening ends unactivated: send request(), a CloseSession (DeleteSubscriptions) of the
      // session `token` names, bounded by the close time-out. Its outcome changes nothing: the
      // fail action that always follows carries the opening's own failure.
      close,
      fail,  // the opening ended with `error` (a StatusError, or the failure passed in)
    };
    explicit Action(Kind k, bool is_secret = false) : kind(k), secret(is_secret) {}
    Kind kind;
    bool secret;
    std::string text;
    NodeId token;
    std::exception_ptr error;
  };
  using Actions = std::vector<Action>;
  using Request =
      std::variant<CreateSessionRequest, GetEndpointsRequest, ActivateSessionRequest, CloseSessionRequest>;

  // `identity` must outlive the opening; its password is read once, for ActivateSession.
  SessionOpening(Settings settings, const Identity& identity);
  ~SessionOpening();
  SessionOpening(const SessionOpening&) = delete;
  SessionOpening& operator=(const SessionOpening&) = delete;

  State state() const noexcept { return state_; }
  // fresh -> creating: sends CreateSession.
  Actions start();
  // The request that the last send action named; the driver fills in its header.
  Request& request() noexcept { return request_; }
  // The answer's body (the encoding id first) to the request last sent.
  Actions on_response(std::span<const std::uint8_t> body);
  // The call of the request last sent failed (time-out, lost connection, cancellation, ...):
  // failed, with that error (after a close once the session was created).
  Actions on_failure(std::exception_ptr error);
  // True while the opening holds anything that carries the password (the user token of an
  // ActivateSession whose answer is still awaited).
  bool holds_secret() const noexcept;

 private:
  Actions on_created(const CreateSessionResponse& created);
  // The checks of a secured session's CreateSession answer; throws what fails.
  void check_secured(const CreateSessionResponse& created) const;
  Actions activate(const std::vector<EndpointDescription>& endpoints);
  Actions fail(std::exception_ptr error);
  void cleanse() noexcept;

  Settings settings_;
  const Identity* identity_;
  State state_ = State::fresh;
  Request request_;
  NodeId token_;
  bool created_ = false;  // the server holds a session that nothing has closed yet
  ByteString client_nonce_, server_nonce_, server_certificate_;
};

}  // namespace opcua::detail
