// Compression of a logger's finished files with zlib, on the compressor's own thread, written
// so that a crash at any moment leaves the plain file or a complete archive.
#include "corvane/log/log_compress_internal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "corvane/base/diagnostic_internal.h"
#include "corvane/log/log_retention_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The compressor thread's niceness (Linux sets it per thread).
constexpr int kNice = 10;

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Syncs the directory holding `strPath`, so that a rename or removal in it is durable.
void SyncDirectory(const std::string& strPath) {
  const std::size_t slash = strPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : strPath.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Deflates `in` into `out` as a gzip stream; 0 or an errno.
int Deflate(int in, int out, const std::atomic<bool>& stop, uint64_t* pIn, uint64_t* pOut) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return ENOMEM;
  }
  std::unique_ptr<unsigned char[]> inBuf(new unsigned char[kChunk]);
  std::unique_ptr<unsigned char[]> outBuf(new unsigned char[kChunk]);
  int error = 0;
  uint64_t nIn = 0;
  uint64_t nOut = 0;
  for (bool done = false; !done && error == 0;) {
    if (stop.load(std::memory_order_relaxed)) {
      error = ECANCELED;
      break;
    }
    const ssize_t n = ::read(in, inBuf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    nIn += static_cast<uint64_t>(n);
    done = n == 0;
    z.next_in = inBuf.get();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outBuf.get();
      z.avail_out = kChunk;
      if (deflate(&z, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
        error = EIO;
        break;
      }
      const std::size_t have = kChunk - z.avail_out;
      error = WriteAll(out, outBuf.get(), have);
      nOut += have;
    } while (error == 0 && z.avail_out == 0);
  }
  deflateEnd(&z);
  if (error == 0) {
    *pIn += nIn;
    *pOut += nOut;
  }
  return error;
}

}  // namespace

int GzipFile(const std::string& strSource, const std::atomic<bool>& stop, uint64_t* pIn,
             uint64_t* pOut) {
  Fd in;
  in.fd = ::open(strSource.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) return errno;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const std::string archive = strSource + kGzipSuffix;
  const std::string temp = archive + kTempSuffix;
  // The temporary name is the library's own: whatever is there (a killed run's archive, or a
  // link someone put there) is replaced, never followed.
  ::unlink(temp.c_str());
  Fd out;
  out.fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out.fd < 0) return errno;
  uint64_t nIn = 0;
  uint64_t nOut = 0;
  int error = Deflate(in.fd, out.fd, stop, &nIn, &nOut);
  if (error == 0) {
    // The archive carries the plain file's time, so retention ranks it as before.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::fchmod(out.fd, st.st_mode & 0777);
    ::futimens(out.fd, times);
    if (::fsync(out.fd) != 0) error = errno;
  }
  if (error == 0 && ::close(out.fd) != 0) error = errno;
  out.fd = -1;
  // A source removed meanwhile (retention, an operator) is not brought back as an archive.
  struct stat now {};
  if (error == 0 && (::lstat(strSource.c_str(), &now) != 0 || now.st_ino != st.st_ino ||
                     now.st_dev != st.st_dev)) {
    error = ENOENT;
  }
  if (error == 0 && ::rename(temp.c_str(), archive.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  SyncDirectory(archive);
  // Only now is the plain file given up: the archive is complete under its final name.
  if (::unlink(strSource.c_str()) == 0) SyncDirectory(strSource);
  *pIn += nIn;
  *pOut += nOut;
  return 0;
}

void Compressor::Add(const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (strPath == m_strCurrent) return;
  for (const std::string& queued : m_queue) {
    if (queued == strPath) return;
  }
  m_queue.push_back(strPath);
  if (!m_bRunning) {
    if (m_thread.joinable()) m_thread.join();  // ended on its own after a Stop
    m_stop.store(false);
    m_bRunning = true;
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (...) {
      // No thread: the file stays plain and is queued again by the next scan.
      m_bRunning = false;
      m_queue.clear();
    }
  }
  m_cv.notify_one();
}

void Compressor::Withdraw(const std::string& strPrefix) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    it = it->compare(0, strPrefix.size(), strPrefix) == 0 ? m_queue.erase(it) : it + 1;
  }
  m_doneCv.wait(lock, [&] { return m_strCurrent.compare(0, strPrefix.size(), strPrefix) != 0; });
}

void Compressor::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop.store(true);
    m_queue.clear();
    m_cv.notify_all();
    thread.swap(m_thread);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bRunning = false;
  m_stop.store(false);
}

Compressor::Counts Compressor::Get() const {
  Counts counts;
  counts.files = m_nFiles.load();
  counts.bytesIn = m_nBytesIn.load();
  counts.bytesOut = m_nBytesOut.load();
  counts.failures = m_nFailures.load();
  return counts;
}

bool Compressor::Idle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.empty() && m_strCurrent.empty();
}

void Compressor::Run() {
  // Below the host's threads and the writer: compression takes what CPU is left over.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNice);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [&] { return m_stop.load() || !m_queue.empty(); });
    if (m_stop.load()) break;
    m_strCurrent = m_queue.front();
    m_queue.pop_front();
    const std::string path = m_strCurrent;
    lock.unlock();
    uint64_t nIn = 0;
    uint64_t nOut = 0;
    const int error = GzipFile(path, m_stop, &nIn, &nOut);
    if (error == 0) {
      m_nBytesIn.fetch_add(nIn);
      m_nBytesOut.fetch_add(nOut);
      m_nFiles.fetch_add(1);
    }
    lock.lock();
    m_strCurrent.clear();
    m_doneCv.notify_all();
    // Gone (retention removed it, or an operator did) or given up at Stop: nothing to say.
    if (error != 0 && error != ENOENT && error != ECANCELED) ReportFailure(path, error);
  }
  m_strCurrent.clear();
  m_doneCv.notify_all();
}

void Compressor::ReportFailure(const std::string& strPath, int nError) {
  m_nFailures.fetch_add(1);
  {
    // Once per file in the process, whichever logger tries it again (each start scans).
    static std::mutex s_mutex;
    static std::set<std::string>* s_reported = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_reported->insert(strPath).second) return;
  }
  char buffer[256];
  const char* reason = strerror_r(nError, buffer, sizeof buffer);
  diagnostic_internal::Report(DiagnosticKind::LogCompression,
                              "log compression: cannot compress " + strPath + ": " + reason + "\n");
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
