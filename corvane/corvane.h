// CCorvane: the library's static helpers for formatting, strings, files, processes and sockets.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "corvane/defines.h"

// Free-form message table for hosts; the library itself never reads or writes it.
typedef std::map<int, std::string> MSGMAP;
CORVANE_API extern MSGMAP g_MessageMap;
// Free flag for hosts, false at load; the library itself never reads or writes it.
CORVANE_API extern bool g_bIsInst;

// `val` in network byte order: the value whose bytes in memory are those of `val`, most
// significant first. On a little-endian host its eight bytes reversed; on a big-endian host
// `val` itself.
CORVANE_API uint64_t htonll(uint64_t val);

namespace Kavrel {
namespace Corvane {

// What a notice of the library is about. The library has no log of its own: these notices are
// all it writes by itself, and CCorvane::SetDiagnosticHandler can take them; without a handler
// each goes, flushed, to the standard stream named here, as the text given to the handler.
enum class DiagnosticKind {
  // Standard output, before each opening of a logger's file but its first: "File no open ,
  // try open file. file path is :PATH" and a line end. Every retry of a failing file makes one.
  LogFileReopen,
  // Standard error, when a log file cannot be opened, once until an opening succeeds again:
  // "Log file cannot be opened: PATH: REASON" and a line end (CLog::GetFileStatus has it too).
  LogFileOpenFailed,
  // Standard error, a dated file that retention (CLog::SetMaxFiles) could not remove: "log
  // retention: cannot remove PATH: REASON" and a line end.
  LogRetention,
  // Standard error, a ONEFILE log file that could not be renamed at its size cap (it grows on
  // until it is next opened): "log rolling: cannot rename PATH: REASON" and a line end.
  LogRolling,
  // Standard error, once per file, a finished log file that could not be compressed (it stays
  // as it is): "log compression: cannot compress PATH: REASON" and a line end.
  LogCompression,
  // A pool job that threw (its worker goes on with the next job). The text is "Thread pool
  // job failed: TYPE: MESSAGE" and a line end; without a handler, standard output gets "Unknown
  // error happened in threadpool work loop." (no line end) first, then standard error the text.
  PoolJobFailed,
  // Standard error, CLua::RunScript found no readable file: "corvane: script 'NAME' not found;
  // tried: PATH PATH ..." and a line end (the load error still goes to the error callback).
  ScriptNotFound,
  // Standard error, a syslog forwarder that ended with messages it never delivered: "Syslog
  // forwarding to HOST:PORT ended: N lines not sent, M dropped unreported" and a line end.
  SyslogUnsent,
  // Standard output, CCorvane::RunSystemCmd's report of the command's status, such as "exit
  // status value = [0x0]" and "run shell script successfully.", each with a line end.
  ShellCommand,
};

// Takes the library's notices: the kind and the text, line end included.
using DiagnosticHandler = std::function<void(DiagnosticKind kind, const std::string& text)>;

// Static helpers; never instantiated. Every member may be called from any thread.
class CORVANE_API CCorvane {
 public:
  CCorvane() = delete;

  // ---- Formatting (Boost.Format underneath; its exceptions reach the caller) ----

  // The text of `format` with the arguments fed in order, e.g. Format("[%s]:[%s]", "x", "y")
  // gives "[x]:[y]". Throws boost::io::bad_format_string, too_many_args or too_few_args.
  template <typename TFirst>
  static std::string Format(const char* format, TFirst&& first) {
    boost::format fmt(format);
    Format(fmt, std::forward<TFirst>(first));
    return fmt.str();
  }
  template <typename TFirst, typename... TOther>
  static std::string Format(const char* format, TFirst&& first, TOther&&... other) {
    boost::format fmt(format);
    Format(fmt, std::forward<TFirst>(first), std::forward<TOther>(other)...);
    return fmt.str();
  }
  // Wide forms of the above.
  template <typename TFirst>
  static std::wstring Format(const wchar_t* format, TFirst&& first) {
    boost::wformat fmt(format);
    Format(fmt, std::forward<TFirst>(first));
    return fmt.str();
  }
  template <typename TFirst, typename... TOther>
  static std::wstring Format(const wchar_t* format, TFirst&& first, TOther&&... other) {
    boost::wformat fmt(format);
    Format(fmt, std::forward<TFirst>(first), std::forward<TOther>(other)...);
    return fmt.str();
  }
  // Feeding steps: feed the arguments, in order, to an existing format object.
  template <typename TFirst>
  static void Format(boost::format& fmt, TFirst&& first) {
    fmt % std::forward<TFirst>(first);
  }
  template <typename TFirst, typename... TOther>
  static void Format(boost::format& fmt, TFirst&& first, TOther&&... other) {
    fmt % std::forward<TFirst>(first);
    Format(fmt, std::forward<TOther>(other)...);
  }
  template <typename TFirst>
  static void Format(boost::wformat& fmt, TFirst&& first) {
    fmt % std::forward<TFirst>(first);
  }
  template <typename TFirst, typename... TOther>
  static void Format(boost::wformat& fmt, TFirst&& first, TOther&&... other) {
    fmt % std::forward<TFirst>(first);
    Format(fmt, std::forward<TOther>(other)...);
  }

  // `n` written with default stream formatting: -12 gives "-12", no digit grouping.
  template <typename T>
  static std::string ntos(T n) {
    std::stringstream ss(std::ios::in | std::ios::out);
    ss << n;
    return ss.str();
  }

  // ---- Strings ----

  // The library's fixed banner.
  static std::wstring Version();
  // Releases `lpTarget` (array delete) if set, then points it at a new copy of `lpFrom` (a
  // null `lpFrom` copies as the empty string). The caller releases the copy with delete[].
  static void CopyStringToPoint(char*& lpTarget, const char* lpFrom);
  static void CopyStringToPoint(wchar_t*& lpTarget, const wchar_t* lpFrom);
  // `str` without leading and trailing U+0020; a text of spaces only comes back unchanged.
  static std::string trim(const std::string& str);
  static std::wstring trim(const std::wstring& str);
  // Appends the non-empty pieces of `str` between occurrences of `sep` to `ret_` (never
  // cleared). Leading characters that occur in `sep` are skipped as a set. Returns 0.
  static int splitString(const std::string& str, std::vector<std::string>& ret_, std::string sep);
  // Every occurrence of the one character `src` replaced by `dest`.
  static std::string replace(const std::string& str, const std::string& src,
                             const std::string& dest);
  static std::wstring replace(const std::wstring& str, const std::wstring& src,
                              const std::wstring& dest);
  // Every non-overlapping occurrence of `src`, from the left, replaced by `dest`; inserted text
  // is not searched again. An empty `src` leaves the text unchanged.
  static std::string Replace(const std::string& str, const std::string& src,
                             const std::string& dest);
  // Wide text to the current locale's multibyte encoding, complete up to the first character
  // the locale cannot represent.
  static std::string toansi(const std::wstring& str);
  // Multibyte text of the current locale to wide text, up to the first invalid sequence.
  static std::wstring toutf(const std::string& str);
  // Two lower-case hex digits per byte; empty for `len` <= 0.
  static std::string BinaryToHex(const unsigned char* buf, int len);

  // ---- Files, processes, sockets ----

  // Creates (mode 0755) every directory prefix of `filePath` that ends at a '/' or '\' after
  // the first character. Returns the directory part with '/' separators, or "" when the path
  // is empty, a directory could not be made, or the whole path is not writable.
  static std::string CheckFileDirectory(std::string filePath);
  // Renames a file (replacing an existing target); true on success.
  static bool MoveFile(std::string lpExistingFileName, std::string lpNewFileName);
  // Runs `cmd` through the shell and reports its status (DiagnosticKind::ShellCommand, by
  // default on standard output); true on exit code 0.
  static bool RunSystemCmd(std::string cmd);
  // Sends buf[nStart, nSize) without raising SIGPIPE. Returns the offset reached (nSize when
  // all went out), or -1 on EACCES. Retries EINTR, and EAGAIN at once when `eagain` is true.
  // A negative `nStart`, or one beyond `nSize`, sends nothing and returns -1.
  static int SendEx(int sock, const char* buf, int nSize, int nStart, bool eagain);
  // Receives exactly `nSize` bytes within `nTimeout` seconds for the whole receive (<= 0: no
  // limit). Returns nSize, 0 on time-out (or nSize <= 0), -1 on error or when the peer closes
  // early. With `bAgain`, EAGAIN/EINTR after data has begun to arrive waits again.
  static int RecvEx(int sock, char* buf, int nSize, int nTimeout, bool bAgain);
  // Writes `l` into pBuf[0..7], most significant byte first.
  static void LongToBytes(long long l, char* pBuf);

  // ---- The library's notices (DiagnosticKind) ----

  // Sends every later notice of the library to `handler` instead of standard output and
  // standard error, process-wide; an empty handler restores the default streams. Safe from
  // any thread, also while notices are made: a notice made meanwhile goes to the old handler
  // or the new one. The handler runs on the thread that made the notice (a logger's writer, a
  // pool worker, the caller of RunScript or RunSystemCmd), possibly on several at once, so it
  // must be thread-safe; it must not wait for the logger whose notice it handles (End, say)
  // nor for a pool job. If it throws, the exception is dropped and the notice goes to its
  // default stream. A handler that logs the notices of a log file into that same logger
  // feeds itself while the file fails (each retry for a line is a notice): log them into
  // another logger, or leave LogFileReopen out.
  static void SetDiagnosticHandler(DiagnosticHandler handler);
  // What happens to a notice without a handler: its text on its default stream (see
  // DiagnosticKind), flushed. A handler may call it to pass some kinds on unchanged.
  static void DefaultDiagnosticHandler(DiagnosticKind kind, const std::string& text);
};

}  // namespace Corvane
}  // namespace Kavrel
