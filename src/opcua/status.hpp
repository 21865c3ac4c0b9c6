#pragma once
// Status codes and the two kinds of failure of this library.
//
// StatusError is an OPC UA status failure: it carries the code, and its text names the code as
// the standard does ("BadUserAccessDenied (0x801F0000)"), optionally followed by ": " and detail.
// Every other failure (a refused connection, a system error) is a std::system_error or another
// std::exception; a cancelled wait is a std::system_error with asio::error::operation_aborted.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace opcua {

// The standard's symbolic names, spelt as status_name() prints them, so that a name read in a
// log is found here as it is.
namespace status {
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr std::uint32_t Good = 0x00000000;
inline constexpr std::uint32_t BadUnexpectedError = 0x80010000;
inline constexpr std::uint32_t BadInternalError = 0x80020000;
inline constexpr std::uint32_t BadResourceUnavailable = 0x80040000;
inline constexpr std::uint32_t BadCommunicationError = 0x80050000;
inline constexpr std::uint32_t BadEncodingError = 0x80060000;
inline constexpr std::uint32_t BadDecodingError = 0x80070000;
inline constexpr std::uint32_t BadEncodingLimitsExceeded = 0x80080000;
inline constexpr std::uint32_t BadRequestTooLarge = 0x80B80000;
inline constexpr std::uint32_t BadResponseTooLarge = 0x80B90000;
inline constexpr std::uint32_t BadUnknownResponse = 0x80090000;
inline constexpr std::uint32_t BadTimeout = 0x800A0000;
inline constexpr std::uint32_t BadServiceUnsupported = 0x800B0000;
inline constexpr std::uint32_t BadNothingToDo = 0x800F0000;
inline constexpr std::uint32_t BadTooManyOperations = 0x80100000;
inline constexpr std::uint32_t BadUserAccessDenied = 0x801F0000;
inline constexpr std::uint32_t BadIdentityTokenInvalid = 0x80200000;
inline constexpr std::uint32_t BadIdentityTokenRejected = 0x80210000;
inline constexpr std::uint32_t BadSessionIdInvalid = 0x80250000;
inline constexpr std::uint32_t BadSessionClosed = 0x80260000;
inline constexpr std::uint32_t BadSubscriptionIdInvalid = 0x80280000;
inline constexpr std::uint32_t BadNodeIdUnknown = 0x80340000;
inline constexpr std::uint32_t BadAttributeIdInvalid = 0x80350000;
inline constexpr std::uint32_t BadNotSupported = 0x803D0000;
inline constexpr std::uint32_t BadNotFound = 0x803E0000;
inline constexpr std::uint32_t BadContinuationPointInvalid = 0x804A0000;
inline constexpr std::uint32_t BadTooManyPublishRequests = 0x80780000;
inline constexpr std::uint32_t BadNoSubscription = 0x80790000;
inline constexpr std::uint32_t BadSequenceNumberUnknown = 0x807A0000;
inline constexpr std::uint32_t BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr std::uint32_t BadTcpSecureChannelUnknown = 0x807F0000;
inline constexpr std::uint32_t BadTcpMessageTooLarge = 0x80800000;
inline constexpr std::uint32_t BadTcpInternalError = 0x80820000;
inline constexpr std::uint32_t BadSecureChannelIdInvalid = 0x80220000;
inline constexpr std::uint32_t BadSecureChannelClosed = 0x80860000;
inline constexpr std::uint32_t BadSecureChannelTokenUnknown = 0x80870000;
inline constexpr std::uint32_t BadSequenceNumberInvalid = 0x80880000;
inline constexpr std::uint32_t BadProtocolVersionUnsupported = 0x80BE0000;
inline constexpr std::uint32_t BadConnectionRejected = 0x80AC0000;
inline constexpr std::uint32_t BadDisconnect = 0x80AD0000;
inline constexpr std::uint32_t BadConnectionClosed = 0x80AE0000;
inline constexpr std::uint32_t BadInvalidState = 0x80AF0000;
inline constexpr std::uint32_t BadOperationAbandoned = 0x80B30000;
inline constexpr std::uint32_t BadSecurityPolicyRejected = 0x80550000;
inline constexpr std::uint32_t BadDataTypeIdUnknown = 0x80110000;
inline constexpr std::uint32_t BadTypeMismatch = 0x80740000;
inline constexpr std::uint32_t BadCertificateInvalid = 0x80120000;
inline constexpr std::uint32_t BadCertificatePolicyCheckFailed = 0x81140000;
inline constexpr std::uint32_t BadCertificateTimeInvalid = 0x80140000;
inline constexpr std::uint32_t BadCertificateIssuerTimeInvalid = 0x80150000;
inline constexpr std::uint32_t BadCertificateUriInvalid = 0x80170000;
inline constexpr std::uint32_t BadCertificateUseNotAllowed = 0x80180000;
inline constexpr std::uint32_t BadCertificateIssuerUseNotAllowed = 0x80190000;
inline constexpr std::uint32_t BadCertificateUntrusted = 0x801A0000;
inline constexpr std::uint32_t BadCertificateRevocationUnknown = 0x801B0000;
inline constexpr std::uint32_t BadCertificateIssuerRevocationUnknown = 0x801C0000;
inline constexpr std::uint32_t BadCertificateRevoked = 0x801D0000;
inline constexpr std::uint32_t BadCertificateIssuerRevoked = 0x801E0000;
inline constexpr std::uint32_t BadCertificateChainIncomplete = 0x810D0000;
inline constexpr std::uint32_t BadNonceInvalid = 0x80240000;
// Message security and certificates.
inline constexpr std::uint32_t BadSecurityChecksFailed = 0x80130000;
inline constexpr std::uint32_t BadCertificateHostNameInvalid = 0x80160000;
inline constexpr std::uint32_t BadSecurityModeRejected = 0x80540000;
inline constexpr std::uint32_t BadApplicationSignatureInvalid = 0x80580000;
inline constexpr std::uint32_t BadNoValidCertificates = 0x80590000;
inline constexpr std::uint32_t BadSecurityModeInsufficient = 0x80E60000;
// NOLINTEND(readability-identifier-naming)
}  // namespace status

// The standard symbolic name of a code ("BadTimeout"); the severity name ("Good", "Uncertain",
// "Bad") for a code that the table does not hold. Info bits (the low 16) are ignored.
std::string_view status_name(std::uint32_t code) noexcept;
// "BadTimeout (0x800A0000)".
std::string status_text(std::uint32_t code);

class StatusError : public std::runtime_error {
 public:
  explicit StatusError(std::uint32_t code, std::string_view detail = {});
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// A request (or the opening of a connection) that got no answer within the client's request
// time-out. It carries BadTimeout like a server's own time-out answer, but it is the client's
// verdict on a silent or lost peer, so callers may tell it apart from a status the server sent.
class RequestTimeout : public StatusError {
 public:
  explicit RequestTimeout(std::string_view detail) : StatusError(status::BadTimeout, detail) {}
};

// The connection to the server was lost or closed under a request (end of file, reset, a
// failed send, a client closed meanwhile). It carries BadConnectionClosed, but no server sent
// it: callers treat it as a connection failure, like a refused connection.
class ConnectionLost : public StatusError {
 public:
  explicit ConnectionLost(std::string_view detail) : StatusError(status::BadConnectionClosed, detail) {}
};

// The server accepts the user's password only unencrypted and the client was not allowed to
// send it so. Carries BadIdentityTokenRejected; no request reached the server with the password.
class PlaintextPasswordRefused : public StatusError {
 public:
  explicit PlaintextPasswordRefused(std::string_view detail)
      : StatusError(status::BadIdentityTokenRejected, detail) {}
};

}  // namespace opcua
