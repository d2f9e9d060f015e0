// A name lookup on a detached thread.
#include "corvane/log/outputs/syslog_lookup_internal.h"

#include <netdb.h>
#include <sys/socket.h>

#include <system_error>
#include <thread>
#include <utility>

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

// Runs one blocking getaddrinfo on a detached thread and passes the result back through
// mutex-guarded state. Begin launches Run, which ends in Finish, and that wakes WaitUntil;
// TakeAddresses then moves the list out, so a second call gets an empty one.
std::shared_ptr<NameLookup> NameLookup::Begin(const std::string& host, int port, int socketType) {
  auto lookup = std::make_shared<NameLookup>();
  try {
    // Captures by value, since the thread may outlive the caller's string and its pointer copy
    // keeps the mutex alive.
    std::thread([lookup, host, port, socketType] { lookup->Run(host, port, socketType); }).detach();
  } catch (const std::system_error&) {
    lookup->Finish({});  // no thread to give: the lookup fails, the sender retries later
  }
  return lookup;
}

bool NameLookup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate catches a Finish that came before the wait, so a deadline already past simply
  // polls m_bDone.
  return m_cv.wait_until(lock, deadline, [&] { return m_bDone; });
}

std::vector<std::string> NameLookup::TakeAddresses() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::move(m_vAddresses);
}

void NameLookup::Run(const std::string& host, int port, int socketType) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      // Copies by explicit length, as the bytes may contain zeros and freeaddrinfo releases the
      // originals.
      addresses.emplace_back(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
    }
    freeaddrinfo(found);
  }
  Finish(std::move(addresses));
}

void NameLookup::Finish(std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_vAddresses = std::move(addresses);
  m_bDone = true;
  m_cv.notify_all();
}

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
