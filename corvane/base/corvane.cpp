// CCorvane's static helpers: text trimming, splitting, replacing and conversion, hexadecimal,
// files and folders, the shell command, socket sends and receives, and big-endian integers.
#include "corvane/corvane.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "corvane/base/coding_internal.h"
#include "corvane/base/diagnostic_internal.h"

MSGMAP g_MessageMap;
bool g_bIsInst = false;

uint64_t htonll(uint64_t val) { return Kavrel::Corvane::coding_internal::HostToBig64(val); }

namespace Kavrel {
namespace Corvane {

namespace {

template <typename TChar>
void CopyString(TChar*& lpTarget, const TChar* lpFrom) {
  if (lpTarget != nullptr) {
    delete[] lpTarget;
    lpTarget = nullptr;
  }
  int n = 0;
  while (lpFrom && lpFrom[n] != TChar(0)) ++n;
  lpTarget = new TChar[n + 1];
  assert(lpTarget);
  if (n > 0) std::memcpy(lpTarget, lpFrom, sizeof(TChar) * n);
  lpTarget[n] = TChar(0);
}

template <typename TString>
TString TrimSpaces(const TString& str) {
  using Char = typename TString::value_type;
  const auto first = str.find_first_not_of(Char(' '));
  if (first == TString::npos) return str;
  const auto last = str.find_last_not_of(Char(' '));
  return str.substr(first, last - first + 1);
}

template <typename TString>
TString ReplaceChar(const TString& str, const TString& src, const TString& dest) {
  TString result;
  if (src.empty()) return str;
  typename TString::size_type copy = 0;
  typename TString::size_type pos = str.find(src, 0);
  while (pos != TString::npos) {
    result.append(str, copy, pos - copy);
    result.append(dest);
    copy = pos + 1;
    pos = str.find(src, pos + 1);
  }
  if (copy < str.size()) result.append(str, copy, TString::npos);
  return result;
}

}  // namespace

std::wstring CCorvane::Version() {
  return L"Corvane utility library 1.0.0 (Lua host, logger, thread pool, ciphers)";
}

void CCorvane::CopyStringToPoint(char*& lpTarget, const char* lpFrom) {
  CopyString(lpTarget, lpFrom);
}

void CCorvane::CopyStringToPoint(wchar_t*& lpTarget, const wchar_t* lpFrom) {
  CopyString(lpTarget, lpFrom);
}

std::string CCorvane::trim(const std::string& str) { return TrimSpaces(str); }

std::wstring CCorvane::trim(const std::wstring& str) { return TrimSpaces(str); }

int CCorvane::splitString(const std::string& str, std::vector<std::string>& ret_, std::string sep) {
  if (str.empty() || sep.empty()) return 0;
  std::string::size_type start = str.find_first_not_of(sep);
  while (start != std::string::npos) {
    const std::string::size_type match = str.find(sep, start);
    std::string piece;
    if (match != std::string::npos) {
      piece = str.substr(start, match - start);
      start = match + sep.size();
    } else {
      piece = str.substr(start);
      start = std::string::npos;
    }
    if (!piece.empty()) ret_.push_back(std::move(piece));
  }
  return 0;
}

std::string CCorvane::replace(const std::string& str, const std::string& src,
                              const std::string& dest) {
  return ReplaceChar(str, src, dest);
}

std::wstring CCorvane::replace(const std::wstring& str, const std::wstring& src,
                               const std::wstring& dest) {
  return ReplaceChar(str, src, dest);
}

std::string CCorvane::Replace(const std::string& str, const std::string& src,
                              const std::string& dest) {
  std::string result = str;
  if (src.empty()) return result;
  std::string::size_type pos = 0;
  while ((pos = result.find(src, pos)) != std::string::npos) {
    result.replace(pos, src.size(), dest);
    pos += dest.size();
  }
  return result;
}

std::string CCorvane::toansi(const std::wstring& str) {
  // Ask for the length of the whole conversion first, so characters that take several bytes
  // in the locale's encoding are not cut off. A local conversion state keeps it thread-safe.
  const wchar_t* src = str.c_str();
  std::mbstate_t state{};
  const std::size_t need = std::wcsrtombs(nullptr, &src, 0, &state);
  if (need != static_cast<std::size_t>(-1)) {
    std::vector<char> buffer(need + 1, '\0');
    src = str.c_str();
    state = std::mbstate_t{};
    std::wcsrtombs(buffer.data(), &src, need, &state);
    return std::string(buffer.data());
  }
  // Some character cannot be represented: convert up to it, one character at a time.
  std::string result;
  char bytes[MB_LEN_MAX];
  state = std::mbstate_t{};
  for (wchar_t wc : str) {
    if (wc == L'\0') break;
    const std::size_t n = std::wcrtomb(bytes, wc, &state);
    if (n == static_cast<std::size_t>(-1)) break;
    result.append(bytes, n);
  }
  return result;
}

std::wstring CCorvane::toutf(const std::string& str) {
  // Every character takes at least one byte, so str.size() wide characters always suffice;
  // on an invalid sequence the buffer holds what was converted before it.
  std::vector<wchar_t> buffer(str.size() + 1, L'\0');
  const char* src = str.c_str();
  std::mbstate_t state{};
  std::mbsrtowcs(buffer.data(), &src, str.size(), &state);
  return std::wstring(buffer.data());
}

std::string CCorvane::BinaryToHex(const unsigned char* buf, int len) {
  std::string result;
  if (len <= 0) return result;
  result.resize(static_cast<std::size_t>(len) * 2);
  coding_internal::WriteHexLower(buf, static_cast<std::size_t>(len), &result[0]);
  return result;
}

std::string CCorvane::CheckFileDirectory(std::string filePath) {
  if (filePath.empty()) return std::string();
  std::string path = filePath;
  std::string directory;
  for (std::string::size_type i = 1; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    directory = path.substr(0, i);
    if (access(directory.c_str(), F_OK) != 0 && mkdir(directory.c_str(), 0755) != 0) {
      return std::string();
    }
    path[i] = '/';
  }
  if (access(path.c_str(), W_OK) != 0) return std::string();
  return directory;
}

bool CCorvane::MoveFile(std::string lpExistingFileName, std::string lpNewFileName) {
  return std::rename(lpExistingFileName.c_str(), lpNewFileName.c_str()) == 0;
}

bool CCorvane::RunSystemCmd(std::string cmd) {
  std::fflush(stdout);  // keep our earlier output ahead of the command's own
  const int status = std::system(cmd.c_str());
  bool ok = false;
  char report[128];
  if (status == -1) {
    std::snprintf(report, sizeof report, "system error!");
  } else if ((status & 0x7F) == 0) {
    const int code = (status >> 8) & 0xFF;
    ok = code == 0;
    if (ok) {
      std::snprintf(report, sizeof report,
                    "exit status value = [0x%x]\nrun shell script successfully.\n", status);
    } else {
      std::snprintf(report, sizeof report,
                    "exit status value = [0x%x]\nrun shell script fail, script exit code: %d\n",
                    status, code);
    }
  } else {
    std::snprintf(report, sizeof report, "exit status value = [0x%x]\nexit status = [%d]\n", status,
                  (status >> 8) & 0xFF);
  }
  diagnostic_internal::Report(DiagnosticKind::ShellCommand, report);
  return ok;
}

int CCorvane::SendEx(int sock, const char* buf, int nSize, int nStart, bool eagain) {
  // A start outside the buffer would send memory that is not the caller's.
  if (nStart < 0 || nStart > nSize) return -1;
  int offset = nStart;
  while (offset < nSize) {
    const ssize_t sent =
        send(sock, buf + offset, static_cast<std::size_t>(nSize - offset), MSG_NOSIGNAL);
    if (sent >= 0) {
      offset += static_cast<int>(sent);
      continue;
    }
    if (errno == EINTR) continue;  // interrupted before any byte moved
    if (errno == EAGAIN && eagain) continue;
    if (errno == EACCES) return -1;
    break;
  }
  return offset;
}

int CCorvane::RecvEx(int sock, char* buf, int nSize, int nTimeout, bool bAgain) {
  if (nSize <= 0) return 0;
  if (sock < 0) return -1;
  // One deadline bounds the whole receive; poll() works for every descriptor number.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(nTimeout > 0 ? nTimeout : 0);
  int received = 0;
  while (received < nSize) {
    int wait_ms = -1;
    if (nTimeout > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd pfd{sock, POLLIN, 0};
    const int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;  // wait again with the time that remains
      return -1;
    }
    if (ready == 0) return 0;
    if (pfd.revents & POLLNVAL) return -1;  // not an open descriptor
    const ssize_t got = recv(sock, buf + received, static_cast<std::size_t>(nSize - received), 0);
    if (got > 0) {
      received += static_cast<int>(got);
      continue;
    }
    if (got == 0) return -1;  // peer closed before the buffer was filled
    if ((errno == EAGAIN || errno == EINTR) && bAgain && received > 0) continue;
    return -1;
  }
  return received;
}

void CCorvane::LongToBytes(long long l, char* pBuf) {
  coding_internal::StoreBig64(reinterpret_cast<unsigned char*>(pBuf), static_cast<uint64_t>(l));
}

}  // namespace Corvane
}  // namespace Kavrel
