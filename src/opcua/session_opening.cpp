#include "opcua/session_opening.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "opcua/status.hpp"

namespace opcua::detail {

namespace {

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
    throw StatusError(status::BadInternalError, "no random bytes available");
  return s;
}

void wipe(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

bool WarnedHosts::first(const std::string& host) {
  std::lock_guard lock(mutex_);
  return hosts_.insert(host).second;
}

WarnedHosts& WarnedHosts::process() {
  static WarnedHosts hosts;
  return hosts;
}

SessionOpening::SessionOpening(Settings settings, const Identity& identity)
    : settings_(std::move(settings)), identity_(&identity) {}

SessionOpening::~SessionOpening() { cleanse(); }

void SessionOpening::cleanse() noexcept {
  if (auto* as = std::get_if<ActivateSessionRequest>(&request_)) wipe(as->user_identity_token.body);
}

bool SessionOpening::holds_secret() const noexcept {
  const auto* as = std::get_if<ActivateSessionRequest>(&request_);
  return as && !identity_->anonymous() && !as->user_identity_token.body.empty();
}

SessionOpening::Actions SessionOpening::fail(std::exception_ptr error) {
  cleanse();
  state_ = State::failed;
  Actions actions;
  if (created_) {
    created_ = false;  // one close, whatever arrives after the failure
    CloseSessionRequest close;
    close.delete_subscriptions = true;
    request_ = std::move(close);
    Action c(Action::Kind::close);
    c.token = token_;
    actions.push_back(std::move(c));
  }
  Action a(Action::Kind::fail);
  a.error = std::move(error);
  actions.push_back(std::move(a));
  return actions;
}

SessionOpening::Actions SessionOpening::start() {
  if (state_ != State::fresh)
    return fail(
        std::make_exception_ptr(StatusError(status::BadInvalidState, "the session is already opening")));
  try {
    CreateSessionRequest cs;
    cs.client_description.application_uri = settings_.application_uri;
    cs.client_description.product_uri = settings_.application_uri;
    cs.client_description.application_name.text = settings_.application_name;
    cs.client_description.application_type = 1;
    cs.endpoint_url = settings_.endpoint_url;
    cs.session_name = settings_.session_name;
    cs.client_nonce = ByteString{random_bytes(32)};
    client_nonce_ = cs.client_nonce;
    if (settings_.secured) cs.client_certificate = settings_.secured->client_certificate;
    cs.requested_session_timeout = static_cast<double>(settings_.session_timeout.count());
    cs.max_response_message_size = settings_.max_response_message_size;
    request_ = std::move(cs);
  } catch (...) {
    return fail(std::current_exception());
  }
  state_ = State::creating;
  return {Action(Action::Kind::send)};
}

SessionOpening::Actions SessionOpening::on_failure(std::exception_ptr error) {
  return fail(std::move(error));
}

SessionOpening::Actions SessionOpening::on_response(std::span<const std::uint8_t> body) {
  try {
    Reader r(body, settings_.decode);
    switch (state_) {
      case State::creating: {
        begin_response(r, enc::CreateSessionResponse);
        return on_created(decode_create_session_response(r));
      }
      case State::getting_endpoints: {
        begin_response(r, enc::GetEndpointsResponse);
        return activate(decode_get_endpoints_response(r).endpoints);
      }
      case State::activating: {
        // The token has done its work whatever the answer says.
        cleanse();
        begin_response(r, enc::ActivateSessionResponse);
        state_ = State::activated;
        created_ = false;  // closing it is the session's business from now on
        Action a(Action::Kind::activated);
        a.token = token_;
        return {std::move(a)};
      }
      case State::fresh:
      case State::activated:
      case State::failed:
        break;
    }
    throw StatusError(status::BadInvalidState, "no session request awaits an answer");
  } catch (...) {
    return fail(std::current_exception());
  }
}

SessionOpening::Actions SessionOpening::on_created(const CreateSessionResponse& created) {
  token_ = created.authentication_token;
  created_ = true;
  server_nonce_ = created.server_nonce;
  server_certificate_ = created.server_certificate;
  Action made(Action::Kind::created);
  made.token = token_;
  if (settings_.secured) {
    try {
      check_secured(created);
    } catch (...) {
      Actions actions{std::move(made)};
      for (auto& a : fail(std::current_exception())) actions.push_back(std::move(a));
      return actions;
    }
    // The token policies are those of the endpoint the channel was opened to.
    Actions actions = activate({settings_.secured->endpoint});
    actions.insert(actions.begin(), std::move(made));
    return actions;
  }
  // The endpoints in the answer name the token policies; fall back to GetEndpoints.
  if (created.server_endpoints.empty()) {
    GetEndpointsRequest ge;
    ge.endpoint_url = settings_.endpoint_url;
    request_ = std::move(ge);
    state_ = State::getting_endpoints;
    return {std::move(made), Action(Action::Kind::send)};
  }
  Actions actions = activate(created.server_endpoints);
  actions.insert(actions.begin(), std::move(made));
  return actions;
}

void SessionOpening::check_secured(const CreateSessionResponse& created) const {
  const auto& secured = *settings_.secured;
  // The certificate the channel was secured with is the one the session must come from.
  if (created.server_certificate.data != secured.endpoint.server_certificate.data)
    throw StatusError(status::BadCertificateInvalid,
                      "the PLC answered CreateSession with another certificate than its endpoint's");
  if (created.server_nonce.data.size() < MIN_SERVER_NONCE)
    throw StatusError(status::BadNonceInvalid, "the PLC's session nonce has " +
                                                   std::to_string(created.server_nonce.data.size()) +
                                                   " bytes, fewer than " + std::to_string(MIN_SERVER_NONCE));
  // A list that lacks the endpoint we chose from GetEndpoints means that one of the answers was
  // tampered with to lower our security.
  if (!created.server_endpoints.empty()) {
    const bool listed = std::any_of(created.server_endpoints.begin(), created.server_endpoints.end(),
                                    [&](const EndpointDescription& ep) {
                                      return ep.security_mode == secured.endpoint.security_mode &&
                                             ep.security_policy_uri == secured.endpoint.security_policy_uri;
                                    });
    if (!listed)
      throw StatusError(status::BadSecurityChecksFailed,
                        "the PLC's session endpoints differ from those it listed before the secure channel");
  }
  secured.verify(secured.client_certificate.data + client_nonce_.data, created.server_signature);
}

SessionOpening::Actions SessionOpening::activate(const std::vector<EndpointDescription>& endpoints) {
  Actions actions;
  try {
    const Identity& identity = *identity_;
    TokenChoice choice = settings_.secured ? choose_token_policy(endpoints.front(), identity)
                                           : choose_token_policy(endpoints, identity);
    ActivateSessionRequest as;
    if (settings_.secured)
      as.client_signature = settings_.secured->sign(server_certificate_.data + server_nonce_.data);
    if (identity.anonymous()) {
      as.user_identity_token = anonymous_identity_token(choice.policy.policy_id);
    } else {
      ByteString certificate = server_certificate_;
      for (const auto& ep : endpoints)
        if (certificate.data.empty() && !ep.server_certificate.data.empty())
          certificate = ep.server_certificate;
      if (choice.clear_text() && !settings_.allow_plaintext_password)
        throw PlaintextPasswordRefused(
            settings_.endpoint_url +
            " takes the password only unencrypted, and sending it so is not allowed");
      if (choice.clear_text() && settings_.warnings &&
          (settings_.warned ? *settings_.warned : WarnedHosts::process()).first(settings_.host)) {
        Action warn(Action::Kind::warn);
        warn.text = "warning: " + settings_.endpoint_url +
                    " offers only a clear-text user-name login; the password is sent unencrypted";
        actions.push_back(std::move(warn));
      }
      EncryptedPassword pw;
      struct Cleanse {
        std::string& s;
        ~Cleanse() { wipe(s); }
      } cleanse_password{pw.data.data};
      pw = encrypt_password(choice, identity.password, server_nonce_, certificate);
      as.user_identity_token =
          user_name_identity_token(choice.policy.policy_id, identity.user, pw.data, pw.algorithm);
    }
    request_ = std::move(as);
  } catch (...) {
    for (auto& a : fail(std::current_exception())) actions.push_back(std::move(a));
    return actions;
  }
  state_ = State::activating;
  actions.emplace_back(Action::Kind::send, !identity_->anonymous());
  return actions;
}

}  // namespace opcua::detail
