// TLS for syslog forwarding through OpenSSL: the destination's context, the session's
// handshake with certificate and name verification, and sending over a non-blocking socket
// without SIGPIPE.
#include "corvane/log/outputs/syslog_tls_internal.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

using Clock = std::chrono::steady_clock;

namespace {

// The newest error OpenSSL queued on this thread, as text; `fallback` when there is none.
std::string OpenSslError(const char* fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with write(2), which raises
// SIGPIPE on a connection the collector has closed, and a library may not kill its host so.
int NoSignalWrite(BIO* bio, const char* data, int size) {
  const int fd = *static_cast<int*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int NoSignalRead(BIO* bio, char* data, int size) {
  const int fd = *static_cast<int*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

int NoSignalPuts(BIO* bio, const char* text) {
  return NoSignalWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long NoSignalCtrl(BIO* /*bio*/, int command, long /*num*/, void* /*ptr*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int NoSignalCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int NoSignalDestroy(BIO* bio) {
  delete static_cast<int*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The method, made once for the process and never freed (BIOs may use it until exit).
BIO_METHOD* NoSignalMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "corvane socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, NoSignalRead);
    BIO_meth_set_puts(m, NoSignalPuts);
    BIO_meth_set_ctrl(m, NoSignalCtrl);
    BIO_meth_set_create(m, NoSignalCreate);
    BIO_meth_set_destroy(m, NoSignalDestroy);
    return m;
  }();
  return method;
}

// Waits until `fd` is readable (or writable) or `deadline` has passed; false on the deadline.
bool WaitFor(int fd, bool bRead, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(bRead ? POLLIN : POLLOUT), 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// ---- Context ----

std::shared_ptr<TlsContext> TlsContext::Create(const TlsOptions& options, std::string& strError) {
  ERR_clear_error();
  if (options.strCaFile.empty()) {
    strError = "no CA file given";
    return nullptr;
  }
  if (options.strServerName.empty()) {
    strError = "no server name to verify";
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    strError = OpenSslError("cannot make a TLS context");
    return nullptr;
  }
  std::shared_ptr<TlsContext> context(new TlsContext(ctx, options.strServerName));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A write may take part of the buffer, and be retried from a moved one: the sender resends
  // what is left of its chunk after a would-block, as with a plain socket.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_load_verify_locations(ctx, options.strCaFile.c_str(), nullptr) != 1) {
    strError = "cannot load CA file " + options.strCaFile + ": " + OpenSslError("unreadable");
    return nullptr;
  }
  if (!options.strCertFile.empty()) {
    const std::string& key = options.strKeyFile.empty() ? options.strCertFile : options.strKeyFile;
    if (SSL_CTX_use_certificate_chain_file(ctx, options.strCertFile.c_str()) != 1) {
      strError =
          "cannot load certificate " + options.strCertFile + ": " + OpenSslError("unreadable");
      return nullptr;
    }
    const bool bLoaded = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!bLoaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
      strError = "cannot load key " + key + ": " + OpenSslError("unreadable");
      return nullptr;
    }
    if (!bLoaded || SSL_CTX_check_private_key(ctx) != 1) {
      strError = "key " + key + " does not match certificate " + options.strCertFile;
      ERR_clear_error();
      return nullptr;
    }
  } else if (!options.strKeyFile.empty()) {
    strError = "a key file without a certificate file";
    return nullptr;
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(m_pCtx); }

// ---- Session ----

TlsSession::TlsSession(std::shared_ptr<TlsContext> context)
    : m_pContext(std::move(context)), m_pSsl(SSL_new(m_pContext->Get())), m_bWantRead(false) {}

TlsSession::~TlsSession() { SSL_free(m_pSsl); }

TlsSession::Result TlsSession::Handshake(int nSocket, Clock::time_point deadline,
                                         std::string& strReason) {
  ERR_clear_error();
  BIO_METHOD* method = NoSignalMethod();
  BIO* bio = m_pSsl != nullptr && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    strReason = OpenSslError("out of memory");
    return Result::kFailed;
  }
  BIO_set_data(bio, new int(nSocket));
  SSL_set_bio(m_pSsl, bio, bio);

  // The name the certificate must carry: an address is matched against its IP entries, a
  // name against its DNS entries (no partial wildcards), and sent as SNI.
  const std::string& name = m_pContext->ServerName();
  X509_VERIFY_PARAM* param = SSL_get0_param(m_pSsl);
  unsigned char address[16];
  const bool bAddress = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                        inet_pton(AF_INET6, name.c_str(), address) == 1;
  if (bAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      strReason = "cannot verify address " + name;
      return Result::kFailed;
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(m_pSsl, name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(m_pSsl, name.c_str()) != 1) {
      strReason = "cannot verify name " + name;
      return Result::kFailed;
    }
  }

  for (;;) {
    ERR_clear_error();
    const int n = SSL_connect(m_pSsl);
    if (n == 1) break;
    const int error = SSL_get_error(m_pSsl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(nSocket, error == SSL_ERROR_WANT_READ, deadline)) {
        strReason = "handshake timed out";
        return Result::kFailed;
      }
      continue;
    }
    const long verify = SSL_get_verify_result(m_pSsl);
    if (verify != X509_V_OK) {
      strReason =
          std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
      return Result::kRefused;
    }
    if (error == SSL_ERROR_SSL) {
      strReason = OpenSslError("handshake failed");
      return Result::kRefused;
    }
    strReason = n == 0 || errno == 0 ? "connection closed during the handshake"
                                     : std::string("handshake: ") + std::strerror(errno);
    ERR_clear_error();
    return Result::kFailed;
  }

  if (SSL_version(m_pSsl) >= TLS1_3_VERSION) {
    // The collector's verdict on this client comes after the client's Finished: a ticket (or
    // nothing within the wait) is acceptance, an alert or the end of the stream a refusal.
    const Clock::time_point verdict = std::min(deadline, Clock::now() + kVerdictWait);
    while (WaitFor(nSocket, true, verdict)) {
      ERR_clear_error();
      char discard[256];
      const int n = SSL_read(m_pSsl, discard, sizeof discard);
      if (n > 0) continue;
      const int error = SSL_get_error(m_pSsl, n);
      if (error == SSL_ERROR_WANT_READ) break;  // a ticket: accepted
      if (error == SSL_ERROR_WANT_WRITE) continue;
      if (error == SSL_ERROR_SSL || error == SSL_ERROR_ZERO_RETURN) {
        strReason = OpenSslError("the collector closed the session");
        return Result::kRefused;
      }
      strReason =
          "the collector closed the connection after the handshake (did it turn this "
          "client's certificate down?)";
      ERR_clear_error();
      return Result::kRefused;
    }
  }
  return Result::kOk;
}

ssize_t TlsSession::Send(const char* data, std::size_t size) {
  ERR_clear_error();
  m_bWantRead = false;
  const int n = SSL_write(m_pSsl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (n > 0) return n;
  const int error = SSL_get_error(m_pSsl, n);
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
    m_bWantRead = error == SSL_ERROR_WANT_READ;
    errno = EAGAIN;
    return -1;
  }
  ERR_clear_error();
  errno = EPIPE;
  return -1;
}

bool TlsSession::PeerClosed() {
  for (;;) {
    ERR_clear_error();
    char discard[512];
    const int n = SSL_read(m_pSsl, discard, sizeof discard);
    if (n > 0) continue;
    const int error = SSL_get_error(m_pSsl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
    ERR_clear_error();
    return true;
  }
}

void TlsSession::Shutdown() {
  ERR_clear_error();
  SSL_shutdown(m_pSsl);
  ERR_clear_error();
}

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
