// Internal to the library (not installed): a name lookup that nobody has to wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

// One getaddrinfo on a thread of its own. getaddrinfo cannot be interrupted and may wait for
// a DNS time-out, so the thread is detached rather than joined: it holds only this shared
// state, never the forwarder, and whoever waits for it waits with a deadline. This is the
// one thread of the library that no owner joins.
class NameLookup {
 public:
  // Starts looking `host` up for TCP or UDP (`socketType`) on `port`. When the system has no
  // thread to give, the lookup is done at once and found nothing.
  static std::shared_ptr<NameLookup> Begin(const std::string& host, int port, int socketType);

  // Waits until the lookup is done or `deadline` has passed; true when it is done.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // The addresses found (sockaddr bytes, in getaddrinfo's order); only once done.
  std::vector<std::string> TakeAddresses();

 private:
  void Run(const std::string& host, int port, int socketType);
  void Finish(std::vector<std::string> addresses);

  std::mutex m_mutex;  // guards the members below
  std::condition_variable m_cv;
  bool m_bDone = false;
  std::vector<std::string> m_vAddresses;
};

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
