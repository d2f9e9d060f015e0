// Opening script files below a folder only, and streaming them into Lua's parser under the
// state's limits.
#include "corvane/lua/lua_script_file_internal.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "corvane/lua/lua_limits_internal.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Bytes read per instruction charged.
constexpr long long kBytesPerStep = 64;

// The canonical path of what `fd` is open on, through /proc; "" when unknown.
std::string PathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return std::string();
  return std::string(target, static_cast<std::size_t>(n));
}

// The reader of LoadTextFile.
struct FileReader {
  int fd;
  LuaLimits* pLimits;
  bool bStarted = false;
  bool bInFirstLine = false;  // skipping a first line that starts with '#'
  bool bEnded = false;
  bool bBinary = false;
  bool bStopped = false;
  int nErrno = 0;
  char aBuffer[LUAL_BUFFERSIZE];
};

const char* ReadFile(lua_State*, void* ud, std::size_t* size) {
  auto* r = static_cast<FileReader*>(ud);
  *size = 0;
  while (!r->bEnded) {
    ssize_t n;
    do {
      n = read(r->fd, r->aBuffer, sizeof r->aBuffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) r->nErrno = errno;
      r->bEnded = true;
      break;
    }
    if (r->pLimits && r->pLimits->Exhausted(n / kBytesPerStep + 1)) {
      r->bStopped = r->bEnded = true;
      break;
    }
    const char* p = r->aBuffer;
    std::size_t len = static_cast<std::size_t>(n);
    if (!r->bStarted) {
      r->bStarted = true;
      if (p[0] == LUA_SIGNATURE[0]) {
        r->bBinary = r->bEnded = true;
        break;
      }
      if (p[0] == '#') r->bInFirstLine = true;
    }
    if (r->bInFirstLine) {
      const void* nl = std::memchr(p, '\n', len);
      if (!nl) continue;  // the first line goes on in the next piece
      r->bInFirstLine = false;
      len -= static_cast<std::size_t>(static_cast<const char*>(nl) - p);
      p = static_cast<const char*>(nl);  // the line end stays, so line numbers hold
    }
    *size = len;
    return p;
  }
  return nullptr;
}

}  // namespace

int OpenBeneathByPath(int nFolderFd, const std::string& strRelative) {
  const std::string strFolder = PathOf(nFolderFd);
  if (strFolder.empty() || strRelative.empty() || strRelative[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  const std::string strFull = strFolder + "/" + strRelative;
  std::unique_ptr<char, decltype(&std::free)> real(realpath(strFull.c_str(), nullptr), std::free);
  if (!real) return -1;
  const std::string strReal = real.get();
  if (strReal.compare(0, strFolder.size() + 1, strFolder + "/") != 0) {
    errno = EXDEV;
    return -1;
  }
  return open(strReal.c_str(), kOpenFlags | O_NOFOLLOW);
}

int OpenBeneath(int nFolderFd, const std::string& strRelative) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, nFolderFd, strRelative.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    fd = OpenBeneathByPath(nFolderFd, strRelative);  // an old kernel, or a filter refusing it
  }
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd;
}

int LoadTextFile(lua_State* L, int fd, const char* chunkName, bool* pbStopped) {
  auto reader = std::make_unique<FileReader>();
  reader->fd = fd;
  reader->pLimits = LuaLimits::Of(L);
  const int status = lua_load(L, ReadFile, reader.get(), chunkName);
  *pbStopped = reader->bStopped;
  if (reader->bStopped || reader->bBinary || reader->nErrno != 0) {
    lua_pop(L, 1);
    if (reader->bStopped) {
      lua_pushliteral(L, "the limits stopped the reading");
    } else if (reader->bBinary) {
      lua_pushliteral(L, "binary chunks are not allowed");
    } else {
      lua_pushfstring(L, "cannot read %s: %s", chunkName + 1, std::strerror(reader->nErrno));
    }
    return LUA_ERRSYNTAX;
  }
  return status;
}

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
