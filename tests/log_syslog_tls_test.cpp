// Syslog over TLS (RFC 5425) against a real rsyslogd speaking TLS through its GnuTLS (and,
// where installed, OpenSSL) driver, with certificates made here by the openssl command: the
// collector's certificate and name verified, mutual TLS checked by the collector, refusals
// counted and reported once, and nothing ever sent in the clear. Also the backlog's size.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <corvane/log.h>

#include "support/log_support.h"
#include "support/netlog_support.h"
#include "support/rsyslog_support.h"

using namespace Kavrel::Corvane;
using rsyslogtest::Received;
using rsyslogtest::Rsyslogd;
using rsyslogtest::TlsServer;

namespace {

const char* const kApp = "tlsapp";

// Runs `command` through the shell; true when it exited 0.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A small PKI in `dir`, made with the openssl command: two CAs, server certificates for
// 127.0.0.1/localhost from each and one for another name, and two client certificates.
struct Pki {
  std::string dir;
  std::string ca, otherCa;
  std::string serverCert, serverKey;          // localhost and 127.0.0.1, from ca
  std::string otherCaServerCert, otherCaKey;  // the same names, from otherCa
  std::string wrongNameCert, wrongNameKey;    // other.example, from ca
  std::string clientCert, clientKey;          // client.example, from ca
  std::string intruderCert, intruderKey;      // intruder.example, from ca

  bool Make(const std::string& d) {
    dir = d;
    const std::string q = "'" + dir + "'";
    const std::string quiet = " >>" + q + "/openssl.out 2>&1";
    auto key = [&](const std::string& name) {
      return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + q + "/" +
             name + ".key" + quiet;
    };
    auto makeCa = [&](const std::string& name) {
      return key(name) + " && openssl req -x509 -new -key " + q + "/" + name + ".key -out " + q +
             "/" + name + ".pem -days 2 -subj '/CN=" + name + "'" + quiet;
    };
    // A leaf certificate `name` for `cn` with `san`, signed by `caName`.
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san,
                    const std::string& usage, const std::string& caName) {
      const std::string ext = dir + "/" + name + ".ext";
      std::ofstream(ext) << "basicConstraints=CA:FALSE\nsubjectAltName=" << san
                         << "\nextendedKeyUsage=" << usage << "\n";
      return key(name) + " && openssl req -new -key " + q + "/" + name + ".key -out " + q + "/" +
             name + ".csr -subj '/CN=" + cn + "'" + quiet + " && openssl x509 -req -in " + q + "/" +
             name + ".csr -CA " + q + "/" + caName + ".pem -CAkey " + q + "/" + caName +
             ".key -CAcreateserial -days 2 -extfile '" + ext + "' -out " + q + "/" + name + ".pem" +
             quiet;
    };
    const char* const serverSan = "DNS:localhost,IP:127.0.0.1";
    if (!Run(makeCa("ca")) || !Run(makeCa("otherca")) ||
        !Run(leaf("server", "localhost", serverSan, "serverAuth", "ca")) ||
        !Run(leaf("otherserver", "localhost", serverSan, "serverAuth", "otherca")) ||
        !Run(leaf("wrongname", "other.example", "DNS:other.example", "serverAuth", "ca")) ||
        !Run(leaf("client", "client.example", "DNS:client.example", "clientAuth", "ca")) ||
        !Run(leaf("intruder", "intruder.example", "DNS:intruder.example", "clientAuth", "ca"))) {
      return false;
    }
    auto pem = [&](const std::string& n) { return dir + "/" + n + ".pem"; };
    auto k = [&](const std::string& n) { return dir + "/" + n + ".key"; };
    ca = pem("ca");
    otherCa = pem("otherca");
    serverCert = pem("server");
    serverKey = k("server");
    otherCaServerCert = pem("otherserver");
    otherCaKey = k("otherserver");
    wrongNameCert = pem("wrongname");
    wrongNameKey = k("wrongname");
    clientCert = pem("client");
    clientKey = k("client");
    intruderCert = pem("intruder");
    intruderKey = k("intruder");
    return true;
  }
};

class SyslogTlsTest : public logtest::LogTest {
 protected:
  void SetUp() override {
    logtest::LogTest::SetUp();
    ASSERT_FALSE(rsyslogtest::RsyslogdPath().empty())
        << "rsyslogd is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(rsyslogtest::HasTlsDriver("gtls"))
        << "rsyslog's GnuTLS driver is not installed (rsyslog-gnutls, scripts/install-deps)";
    ASSERT_TRUE(pki_.Make(dir_)) << logtest::ReadFile(dir_ + "/openssl.out");
  }
  void TearDown() override {
    collector_.Stop();
    logtest::LogTest::TearDown();
  }
  // A collector speaking TLS with `tls` on a free port (port_).
  void StartCollector(const TlsServer& tls) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = rsyslogtest::FreeLoopbackPort();
      ASSERT_GT(port_, 0);
      if (collector_.Start(dir_, port_, false, &tls)) return;
    }
    FAIL() << "rsyslogd did not start: " << logtest::ReadFile(dir_ + "/rsyslogd.out");
  }
  TlsServer Server(const std::string& cert, const std::string& key) const {
    TlsServer tls;
    tls.caFile = pki_.ca;
    tls.certFile = cert;
    tls.keyFile = key;
    return tls;
  }
  // The messages with app-name kApp, once one with text `last` arrived.
  std::vector<Received> ArrivedThrough(const std::string& last) {
    EXPECT_TRUE(logtest::WaitFor(
        [&] {
          for (const Received& r : collector_.Messages()) {
            if (r.msg == last) return true;
          }
          return false;
        },
        std::chrono::seconds(60)))
        << last << "\nrsyslogd said: " << logtest::ReadFile(dir_ + "/rsyslogd.out");
    std::vector<Received> mine;
    for (Received& r : collector_.Messages()) {
      if (r.app == kApp) mine.push_back(std::move(r));
    }
    return mine;
  }
  // Logs `texts` through a TLS destination made with `tls` and ends the logger; what
  // EnableSyslogTls returned, and the logger's figures after End.
  int LogOver(const CLog::SyslogTlsOptions& tls, const std::vector<std::string>& texts,
              CLog::Statistics* stats, const std::string& host = "127.0.0.1") {
    CLog log;
    log.Initialize(dir_ + "/tls.log", false, All, ONEFILE, false);
    const int result = log.EnableSyslogTls(host, port_, kApp, tls);
    for (const std::string& text : texts) log.Info(text);
    if (stats != nullptr) {
      // A refused destination keeps retrying: give it a few attempts before End.
      logtest::WaitFor([&] { return log.GetStatistics().syslogTlsRefused >= 2; },
                       std::chrono::milliseconds(result == 0 ? 0 : 1500));
    }
    log.End();
    if (stats != nullptr) *stats = log.GetStatistics();
    return result;
  }

  Pki pki_;
  Rsyslogd collector_;
  int port_ = -1;
};

TEST_F(SyslogTlsTest, ServerAuthenticatedTlsDeliversEveryLineWhole) {
  std::vector<std::string> drivers = {"gtls"};
  if (rsyslogtest::HasTlsDriver("ossl")) drivers.push_back("ossl");
  // The name is checked as an address (IP entry) or as a DNS name, given or taken from the host.
  struct Case {
    std::string host, serverName;
  };
  const Case cases[] = {{"127.0.0.1", ""}, {"127.0.0.1", "localhost"}};
  for (const std::string& driver : drivers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(driver + " " + c.host + " as " + c.serverName);
      TlsServer server = Server(pki_.serverCert, pki_.serverKey);
      server.driver = driver;
      StartCollector(server);
      CLog::SyslogTlsOptions tls;
      tls.strCaFile = pki_.ca;
      tls.strServerName = c.serverName;
      const std::vector<std::string> texts = {"first", "two\nlines over TLS", "caf\xc3\xa9",
                                              std::string(3000, 'x'), "last " + driver};
      CLog::Statistics stats;
      EXPECT_EQ(LogOver(tls, texts, &stats, c.host), 0);
      std::vector<Received> got = ArrivedThrough("[Info]:[last " + driver + "]");
      std::vector<std::string> msgs;
      for (const Received& r : got) {
        // The lines the test logged (the level line and the start marker may be forwarded
        // too, when the writer reaches them after EnableSyslogTls).
        if (r.msg.rfind("[Info]:[", 0) == 0 && r.msg.rfind("[Info]:[Set Log Level", 0) != 0) {
          msgs.push_back(r.msg);
        }
      }
      ASSERT_EQ(msgs.size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(msgs[i], "[Info]:[" + texts[i] + "]");
      EXPECT_EQ(stats.syslogTlsRefused, 0u);
      EXPECT_EQ(stats.syslogDropped, 0u);
      collector_.Stop();
      std::remove(collector_.file().c_str());
    }
  }
}

TEST_F(SyslogTlsTest, MutualTlsIsAcceptedForAPermittedClientName) {
  TlsServer server = Server(pki_.serverCert, pki_.serverKey);
  server.authMode = "x509/name";
  server.permittedPeer = "client.example";
  StartCollector(server);
  CLog::SyslogTlsOptions tls;
  tls.strCaFile = pki_.ca;
  tls.strCertFile = pki_.clientCert;
  tls.strKeyFile = pki_.clientKey;
  CLog::Statistics stats;
  EXPECT_EQ(LogOver(tls, {"hello", "mutual"}, &stats), 0);
  std::vector<Received> got = ArrivedThrough("[Info]:[mutual]");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(stats.syslogTlsRefused, 0u);
}

TEST_F(SyslogTlsTest, LinesLoggedWhileTheCollectorIsDownArriveOverANewVerifiedSession) {
  StartCollector(Server(pki_.serverCert, pki_.serverKey));
  CLog log;
  log.Initialize(dir_ + "/restart.log", false, All, ONEFILE, false);
  CLog::SyslogTlsOptions tls;
  tls.strCaFile = pki_.ca;
  ASSERT_EQ(log.EnableSyslogTls("127.0.0.1", port_, kApp, tls), 0);
  log.Info("before");
  ArrivedThrough("[Info]:[before]");
  collector_.Stop();
  log.Info("during");
  ASSERT_TRUE(collector_.Restart()) << logtest::ReadFile(dir_ + "/rsyslogd.out");
  log.Info("after");
  const std::vector<Received> got = ArrivedThrough("[Info]:[after]");
  log.End();
  std::vector<std::string> msgs;
  for (const Received& r : got) {
    if (r.msg == "[Info]:[before]" || r.msg == "[Info]:[during]" || r.msg == "[Info]:[after]") {
      msgs.push_back(r.msg);
    }
  }
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"[Info]:[before]", "[Info]:[during]", "[Info]:[after]"}));
  const CLog::Statistics stats = log.GetStatistics();
  EXPECT_EQ(stats.syslogTlsRefused, 0u);
  EXPECT_EQ(stats.syslogDropped, 0u);
}

// Each way a TLS connection must not be made: the line never reaches the collector, the
// refusal is counted and reported once on standard error.
TEST_F(SyslogTlsTest, ConnectionThatDoesNotVerifyIsRefusedCountedAndReportedOnce) {
  struct Case {
    const char* what;
    std::string serverCert, serverKey;
    bool mutual;  // the collector wants client.example
    std::string clientCert, clientKey;
  };
  const Case cases[] = {
      {"server certificate from another CA", pki_.otherCaServerCert, pki_.otherCaKey, false, "",
       ""},
      {"server certificate for another name", pki_.wrongNameCert, pki_.wrongNameKey, false, "", ""},
      {"client without a certificate", pki_.serverCert, pki_.serverKey, true, "", ""},
      {"client certificate with a name not permitted", pki_.serverCert, pki_.serverKey, true,
       pki_.intruderCert, pki_.intruderKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server = Server(c.serverCert, c.serverKey);
    if (c.mutual) {
      server.authMode = "x509/name";
      server.permittedPeer = "client.example";
    }
    StartCollector(server);
    CLog::SyslogTlsOptions tls;
    tls.strCaFile = pki_.ca;
    tls.strCertFile = c.clientCert;
    tls.strKeyFile = c.clientKey;
    testing::internal::CaptureStderr();
    CLog::Statistics stats;
    const int result = LogOver(tls, {"must not arrive"}, &stats);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_GE(stats.syslogTlsRefused, 2u) << err;
    EXPECT_EQ(stats.syslogSent, 0u);
    const std::string head = "Syslog over TLS to 127.0.0.1:" + std::to_string(port_) + " refused: ";
    const std::size_t at = err.find(head);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(head, at + 1), std::string::npos) << "reported more than once:\n" << err;
    collector_.Stop();  // everything it received is in its file now
    for (const Received& r : collector_.Messages()) {
      EXPECT_EQ(r.msg.find("must not arrive"), std::string::npos) << r.msg;
    }
    std::remove(collector_.file().c_str());
  }
}

// A listener that does not speak TLS at all sees a TLS handshake and nothing else: there is no
// fallback to the clear.
TEST_F(SyslogTlsTest, PlainListenerNeverSeesALineInTheClear) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  // Reads every connection to its end (the client gives up on the handshake), answering
  // nothing, and keeps what arrived.
  std::string received;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::thread server([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int s = accept(listener, nullptr, nullptr);
      if (s < 0) continue;
      ++connections;
      // Answer like a plain syslog collector would not: with text, then close.
      const char reply[] = "not tls\n";
      send(s, reply, sizeof reply - 1, MSG_NOSIGNAL);
      char buffer[4096];
      for (;;) {
        pollfd q{s, POLLIN, 0};
        if (poll(&q, 1, 300) <= 0) break;
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      close(s);
    }
  });
  CLog::SyslogTlsOptions tls;
  tls.strCaFile = pki_.ca;
  CLog log;
  log.Initialize(dir_ + "/plain.log", false, All, ONEFILE, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.EnableSyslogTls("127.0.0.1", port_, kApp, tls), -1);
  log.Info("secret line 4711");
  EXPECT_TRUE(logtest::WaitFor([&] { return connections >= 2; }, std::chrono::seconds(5)));
  log.End();
  testing::internal::GetCapturedStderr();
  stop = true;
  server.join();
  close(listener);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(static_cast<unsigned char>(received[0]), 0x16u) << "a TLS handshake record";
  EXPECT_EQ(received.find("secret line 4711"), std::string::npos);
  EXPECT_EQ(log.GetStatistics().syslogSent, 0u);
}

TEST_F(SyslogTlsTest, FilesThatCannotBeLoadedChangeNothingAndSayWhy) {
  struct Case {
    const char* what;
    CLog::SyslogTlsOptions tls;
    const char* reason;
  };
  CLog::SyslogTlsOptions noCa;
  CLog::SyslogTlsOptions missingCa;
  missingCa.strCaFile = dir_ + "/nothing.pem";
  CLog::SyslogTlsOptions wrongKey;
  wrongKey.strCaFile = pki_.ca;
  wrongKey.strCertFile = pki_.clientCert;
  wrongKey.strKeyFile = pki_.intruderKey;
  CLog::SyslogTlsOptions keyOnly;
  keyOnly.strCaFile = pki_.ca;
  keyOnly.strKeyFile = pki_.clientKey;
  const Case cases[] = {{"no CA", noCa, "no CA file given"},
                        {"missing CA", missingCa, "cannot load CA file"},
                        {"key of another certificate", wrongKey, "does not match certificate"},
                        {"key without certificate", keyOnly, "a key file without a certificate"}};
  CLog log;
  log.Initialize(dir_ + "/bad.log", false, All, ONEFILE, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log.EnableSyslogTls("127.0.0.1", 6514, kApp, c.tls), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Syslog over TLS: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
  log.Info("line");
  log.End();
  const CLog::Statistics stats = log.GetStatistics();
  EXPECT_EQ(stats.syslogSent + stats.syslogDropped + stats.syslogQueued, 0u)
      << "no destination was made";
}

// The backlog bound a host sets: with no collector, lines beyond it are dropped (oldest
// first) and counted; the default holds them all.
TEST_F(SyslogTlsTest, BacklogSizeIsTheHostsChoice) {
  // A port bound here and never listened on: connections to it are refused, and no other
  // program can take it meanwhile.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
  port_ = ntohs(a.sin_port);
  struct Case {
    std::size_t backlog;
    bool drops;
  };
  const Case cases[] = {{64 * 1024, true}, {0, false}};
  const std::string text(200, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backlog);
    CLog log;
    log.Initialize(dir_ + "/backlog.log", false, All, ONEFILE, false);
    log.SetSyslogBacklog(c.backlog);
    EXPECT_EQ(log.EnableSyslog("127.0.0.1", port_, kApp), -1);
    for (int i = 0; i < 2000; ++i) log.Info(text);
    ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
    const CLog::Statistics stats = log.GetStatistics();
    if (c.drops) {
      EXPECT_GT(stats.syslogDropped, 0u);
      // About 280 bytes a message: what waits fits the bound.
      EXPECT_LE(stats.syslogQueued * 250, c.backlog);
    } else {
      EXPECT_EQ(stats.syslogDropped, 0u);
      EXPECT_GE(stats.syslogQueued, 2000u);
    }
    testing::internal::CaptureStderr();
    log.End();
    testing::internal::GetCapturedStderr();
  }
  close(holder);
}

}  // namespace
