// CLog's side of the outputs beside the file: the public calls that enable the network log
// and syslog forwarding, and End's stop of every output.
#include <cstdio>
#include <memory>
#include <utility>

#include "corvane/log.h"
#include "corvane/log/log_outputs_internal.h"

namespace Kavrel {
namespace Corvane {

int CLog::EnableNetworkLog(int port) {
  EnableNetworkLog(port, "127.0.0.1");
  return 0;
}

int CLog::EnableNetworkLog(int port, const std::string& strBindAddress) {
  return m_pOutputs->Get<netlog_internal::NetworkLog>().Enable(port, strBindAddress);
}

// Fixes the facility at kFacilityUser and bUdp at false; the host and port checks are those of the
// overload it calls.
int CLog::EnableSyslog(const std::string& strHost, int nPort, const std::string& strAppName) {
  return EnableSyslog(strHost, nPort, strAppName, syslog_internal::kFacilityUser, false);
}

int CLog::EnableSyslog(const std::string& strHost, int nPort, const std::string& strAppName,
                       int nFacility, bool bUdp) {
  // Checked before the route is touched, so a refused call leaves the forwarding as it was. Ports
  // 1 and 65535 pass, 0 and 65536 return -1; facility 0 and kMaxFacility itself are accepted.
  if (strHost.empty() || nPort < 1 || nPort > 65535 || nFacility < 0 ||
      nFacility > syslog_internal::kMaxFacility) {
    return -1;
  }
  syslog_internal::SyslogOptions options;
  options.strHost = strHost;
  options.nPort = nPort;
  options.strAppName = strAppName;
  options.nFacility = nFacility;
  options.bUdp = bUdp;
  return m_pOutputs->Get<syslog_internal::SyslogRoute>().Enable(std::move(options));
}

// Makes the TLS context before it reaches for the route: when Create fails, the call returns -1
// and the route has seen nothing of it.
int CLog::EnableSyslogTls(const std::string& strHost, int nPort, const std::string& strAppName,
                          const SyslogTlsOptions& tls, int nFacility) {
  if (strHost.empty() || nPort < 1 || nPort > 65535 || nFacility < 0 ||
      nFacility > syslog_internal::kMaxFacility) {
    return -1;
  }
  syslog_internal::TlsOptions tlsOptions;
  tlsOptions.strCaFile = tls.strCaFile;
  tlsOptions.strCertFile = tls.strCertFile;
  tlsOptions.strKeyFile = tls.strKeyFile;
  // An empty server name falls back to the host given for the connection.
  tlsOptions.strServerName = tls.strServerName.empty() ? strHost : tls.strServerName;
  std::string strError;
  std::shared_ptr<syslog_internal::TlsContext> context =
      syslog_internal::TlsContext::Create(tlsOptions, strError);
  if (!context) {
    // The reason goes to stderr only; the caller gets the same -1 as for a bad argument.
    std::fprintf(stderr, "Syslog over TLS: %s\n", strError.c_str());
    return -1;
  }
  syslog_internal::SyslogOptions options;
  options.strHost = strHost;
  options.nPort = nPort;
  options.strAppName = strAppName;
  options.nFacility = nFacility;
  // Hands over this function's reference; `context` is null from here on.
  options.pTls = std::move(context);
  return m_pOutputs->Get<syslog_internal::SyslogRoute>().Enable(std::move(options));
}

int CLog::EnableJournal(const std::string& strIdentifier, const std::string& strNamespace) {
  // An empty namespace selects the default socket; otherwise the socket is derived from the name.
  return m_pOutputs->Get<journal_internal::JournalSink>().Enable(
      strIdentifier, strNamespace.empty() ? journal_internal::kDefaultSocket
                                          : journal_internal::NamespaceSocket(strNamespace));
}

// The list constructs its outputs with itself, so the route can take the size whether or not
// EnableSyslog has run.
void CLog::SetSyslogBacklog(std::size_t nBytes) {
  m_pOutputs->Get<syslog_internal::SyslogRoute>().SetBacklogBytes(nBytes);
}

void CLog::StopOutputs() {
  // One after another: network log, syslog, journal. Outputs never enabled get the call too, so
  // Stop must cope with that.
  m_pOutputs->ForEach([](log_internal::LineSink& sink) { sink.Stop(); });
}

}  // namespace Corvane
}  // namespace Kavrel
