// Internal to the library (not installed): the TLS client side of syslog forwarding (RFC 5425)
// through OpenSSL: a context made once per destination (the CA to trust, the client's own
// certificate), and one session per connection that verifies the collector's certificate
// against that CA and the expected name before a byte of log is sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

// What a TLS destination trusts and shows.
struct TlsOptions {
  std::string strCaFile;      // PEM certificates the collector's certificate must chain to
  std::string strCertFile;    // PEM client certificate (chain) for mutual TLS; empty: none
  std::string strKeyFile;     // its PEM private key; empty: in strCertFile
  std::string strServerName;  // the name (or IP address) the collector's certificate must carry
};

// An SSL_CTX for one destination: TLS 1.2 or later, peer verification on, the CA loaded, the
// client certificate and key loaded and checked against each other.
class TlsContext {
 public:
  // The context, or null with the reason in `strError` (a file that cannot be read, a key that
  // does not match its certificate, no CA file given).
  static std::shared_ptr<TlsContext> Create(const TlsOptions& options, std::string& strError);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* Get() const { return m_pCtx; }
  const std::string& ServerName() const { return m_strServerName; }

 private:
  TlsContext(ssl_ctx_st* pCtx, std::string strServerName)
      : m_pCtx(pCtx), m_strServerName(std::move(strServerName)) {}
  ssl_ctx_st* m_pCtx;
  std::string m_strServerName;
};

// One TLS connection over a connected, non-blocking TCP socket it does not own.
class TlsSession {
 public:
  // The handshake's outcome: made; refused (the collector's certificate did not verify, or the
  // collector turned the handshake or this client's certificate down); or failed otherwise
  // (time-out, connection lost).
  enum class Result { kOk, kRefused, kFailed };

  explicit TlsSession(std::shared_ptr<TlsContext> context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the handshake on `nSocket` until `deadline`; on anything but kOk, `strReason` says
  // why. Under TLS 1.3 the collector judges the client's certificate only after the client has
  // finished, so the session then waits (within the deadline, at most kVerdictWait) for the
  // collector's first record: a ticket means accepted, an alert or a close means refused.
  Result Handshake(int nSocket, std::chrono::steady_clock::time_point deadline,
                   std::string& strReason);
  // As send(2) on a non-blocking socket: bytes taken (> 0), or -1 with errno EAGAIN when the
  // socket has no room (poll for `WantsRead()` ? POLLIN : POLLOUT), anything else a broken
  // connection.
  ssize_t Send(const char* data, std::size_t size);
  // Whether the last Send that gave EAGAIN waits for the socket to be readable.
  bool WantsRead() const { return m_bWantRead; }
  // Whether the collector has closed the session (a close_notify, an alert, the end of the
  // stream); records it sends otherwise (tickets) are taken and discarded.
  bool PeerClosed();
  // Sends close_notify without waiting for the answer.
  void Shutdown();

  // How long a TLS 1.3 handshake waits for the collector's verdict on the client.
  static constexpr std::chrono::milliseconds kVerdictWait{500};

 private:
  std::shared_ptr<TlsContext> m_pContext;
  ssl_st* m_pSsl;
  bool m_bWantRead;
};

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
