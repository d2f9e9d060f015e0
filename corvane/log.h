// CLog: the asynchronous logger. Callers' threads queue lines with the time of the call; a
// writer thread writes them to a file split by year, month or day, and optionally streams
// them to TCP clients (the network log).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

namespace log_internal {
struct LineRef;
struct Piece;
class LineQueue;
class LogFile;
class Backtrace;
struct Outputs;
}  // namespace log_internal

// Severity of a line; the level operations write a line when its level is at least the
// logger's level.
typedef enum _emLogLevel {
  All = 0,
  Verbos = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
  Assert = 6,
  Fatal = 7
} LOGLEVEL;

// How the log is split into files: directory + "%Y" / "%Y-%m" / "%Y%m%d" + ".log", or one
// file whose path is given in full.
typedef enum _emLogType { YEAR = 0, MONTH = 1, DAY = 2, ONEFILE = 3 } LOGTYPE;

// How a logger compresses the files it has finished writing (SetCompression).
typedef enum _emLogCompression { NoCompression = 0, GzipCompression = 1 } LOGCOMPRESSION;

// The start marker: 33 hyphens, "Start", 33 hyphens.
CORVANE_API extern const std::string g_strStart;
// The end marker: 34 hyphens, "End", 34 hyphens.
CORVANE_API extern const std::string g_strEnd;
// The greeting sent to each network-log client as its first frame.
CORVANE_API extern const std::string g_strConnect;
// The line end WriteLine appends.
CORVANE_API extern const char* const g_szNewLine;

// Any number of loggers may live at once; each writes only the lines logged through it.
//
// A subclass that overrides any operation calls End() in its own destructor: the writer
// thread calls the logger's virtual operations (IsOpen) until End returns, so a subclass
// part destroyed before ~CLog runs would still be in use by it.
class CORVANE_API CLog {
 public:
  // Not initialized, debug mode on, no file, no thread, network log disabled.
  CLog();
  // A running logger ends as End does. One that never started writes no end marker; lines
  // it holds (logged before it started, or after its End) go to the next logger that starts.
  // Then marks it uninitialized.
  virtual ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Initialize("./log.log", false, All, ONEFILE, false): one file ./log.log, appended to.
  virtual void Initialize();
  // Applies the configuration (SetConfiguration queues the level line), resets the file
  // name so that the next line computes it afresh, then starts the writer thread (Start
  // queues the start marker). `bDebug` also echoes every line written to standard error (and
  // flushes the file after each write). `bIsCoverPrev` empties each file name the first time
  // it is opened after this call; otherwise files are appended to. Does not open the file:
  // the first line written does.
  virtual void Initialize(std::wstring szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                          bool bIsCoverPrev);
  // The wide form with `szPathName` converted by CCorvane::toutf; the file system gets the
  // narrow path's bytes unchanged, whatever the locale. A wide path that the current locale
  // cannot express throws normal_except "Log path cannot be expressed in the current
  // locale." before anything is changed (here and in SetConfiguration).
  virtual void Initialize(std::string szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                          bool bIsCoverPrev);
  // Starts the writer thread and queues the start marker, unless the logger is running. The
  // writer first writes the lines other loggers handed over (logged after their End), then
  // this logger's lines in the order they were logged, those logged before Start first.
  virtual void Start();
  // Queues the end marker and returns once the writer thread has written every line queued
  // up to it (to the file and the network clients) and has ended; then closes the file, the
  // network clients (after at most kNetLogEndFlushMs for what they still have to take) and
  // the listening socket, and stops the network thread. Afterwards no thread of the logger
  // touches the object. Lines logged after the marker, and the marker itself if no writer
  // runs, are handed over to the next logger that starts. Waits for no other logger. On a
  // logger that has already ended (and not started again) it queues nothing: it only closes
  // the file and the outputs again.
  virtual void End();
  // Stores `nInterval`; nothing reads it.
  virtual void SetWorkInterval(int nInterval);
  // Queues `szMessage` unchanged (no stamp, no line end) and wakes the writer thread. Lines
  // are written in the order their Write calls took effect: a line whose Write returned
  // before another's began is written first. Never waits on a lock another logging thread
  // holds (each thread queues into a ring of its own). When its ring is full (the writer is
  // behind) it waits for room at most 1 ms, watching the ring rather than sleeping, then
  // queues into an unbounded list instead, without waiting again until the ring has room
  // (or 65,536 lines wait in that list, when each further line waits again). A writer that
  // has written lines in the last ~100 ms is not woken: it looks for new lines by itself
  // every 200 us, so a thread logging after a short pause pays no system call, and such a
  // line waits at most that long for the writer (SetFlushLevel's lines do not wait).
  virtual void Write(std::string szMessage);
  // Queues "[Y/M/D - hh:mm:ss]:" + `szLog` + line end, stamped with the local time of this
  // call (hour, minute, second two digits wide). An empty text queues nothing. Never touches
  // the file or the network: the writer thread does that.
  virtual void WriteLine(std::string szLog);
  // Queues "[strTitle]:[strErrorText]" with no level filter; with `bFormatSysMsg`, also
  // "[SYS CODE]:[n];[SYSTEM MESSAGE]:[text]" for the errno this call was entered with, when
  // that is not 0. `dwCode` is not used.
  virtual void Log(std::string strErrorText, std::string strTitle, long dwCode, bool bFormatSysMsg);
  // Log(strMsg, "<Level>", 0, false) when the logger's level is at most the operation's.
  // On a plain CLog (no operation overridden) the line is made straight into the queue,
  // byte for byte the same as through Log, WriteLine and Write.
  virtual void Verbos(std::string strMsg);
  virtual void Debug(std::string strMsg);
  virtual void Info(std::string strMsg);
  virtual void Warn(std::string strMsg);
  virtual void Error(std::string strMsg);
  virtual void Assert(std::string strMsg);
  virtual void Fatal(std::string strMsg);
  // The level operations for a text not held in a std::string (a literal, a char buffer, a
  // std::string_view): the line is byte for byte what the std::string form writes. On a plain
  // CLog the text is copied straight into the queue, so the call makes no std::string (a
  // literal over 15 bytes would otherwise cost a heap allocation per call); on a subclass a
  // std::string is made and passed to the virtual operation of the level (Info(std::string)
  // for Info), whatever the logger's level, so an override sees every call as before. A null
  // pointer is logged as an empty text. A subclass that overrides a level operation hides
  // these forms from calls through its own type (those go to its override) unless it declares
  // `using CLog::Info;` (and so on).
  void Verbos(const char* szMsg) { LogText(LOGLEVEL::Verbos, szMsg, TextSize(szMsg)); }
  void Debug(const char* szMsg) { LogText(LOGLEVEL::Debug, szMsg, TextSize(szMsg)); }
  void Info(const char* szMsg) { LogText(LOGLEVEL::Info, szMsg, TextSize(szMsg)); }
  void Warn(const char* szMsg) { LogText(LOGLEVEL::Warn, szMsg, TextSize(szMsg)); }
  void Error(const char* szMsg) { LogText(LOGLEVEL::Error, szMsg, TextSize(szMsg)); }
  void Assert(const char* szMsg) { LogText(LOGLEVEL::Assert, szMsg, TextSize(szMsg)); }
  void Fatal(const char* szMsg) { LogText(LOGLEVEL::Fatal, szMsg, TextSize(szMsg)); }
  void Verbos(std::string_view strMsg) { LogText(LOGLEVEL::Verbos, strMsg.data(), strMsg.size()); }
  void Debug(std::string_view strMsg) { LogText(LOGLEVEL::Debug, strMsg.data(), strMsg.size()); }
  void Info(std::string_view strMsg) { LogText(LOGLEVEL::Info, strMsg.data(), strMsg.size()); }
  void Warn(std::string_view strMsg) { LogText(LOGLEVEL::Warn, strMsg.data(), strMsg.size()); }
  void Error(std::string_view strMsg) { LogText(LOGLEVEL::Error, strMsg.data(), strMsg.size()); }
  void Assert(std::string_view strMsg) { LogText(LOGLEVEL::Assert, strMsg.data(), strMsg.size()); }
  void Fatal(std::string_view strMsg) { LogText(LOGLEVEL::Fatal, strMsg.data(), strMsg.size()); }
  // The level operations with a format, e.g. `log.Info("user {} took {} ms", id, ms)`: the
  // line is byte for byte what Info(fmt::format(format, args...)) writes. The format is
  // checked against the arguments at compile time where the compiler has consteval (C++20);
  // under C++17, as with fmt::format, a bad format throws fmt::format_error at the call and
  // queues nothing. A call below the logger's level formats nothing. On a plain CLog, a call
  // whose arguments are all integers, bool, char or strings is queued as copies of them and
  // formatted by the writer thread (so they may change or go away once the call returns);
  // any other call is formatted straight into the queue. On a subclass the text is formatted
  // into a string and passed to the virtual operation of its level (Info(std::string) for
  // Info), so an override sees the call once. Taken only with at least one argument:
  // Info("text") is Info(const char*).
  // A subclass that overrides a level operation hides these forms from calls through its own
  // type unless it declares `using CLog::Info;` (and so on).
  template <typename T, typename... Args>
  void Verbos(fmt::format_string<T, Args...> format, T&& arg, Args&&... args) {
    LogFormat(LOGLEVEL::Verbos, format, arg, args...);
  }
  template <typename T, typename... Args>
  void Debug(fmt::format_string<T, Args...> format, T&& arg, Args&&... args) {
    LogFormat(LOGLEVEL::Debug, format, arg, args...);
  }
  template <typename T, typename... Args>
  void Info(fmt::format_string<T, Args...> format, T&& arg, Args&&... args) {
    LogFormat(LOGLEVEL::Info, format, arg, args...);
  }
  template <typename T, typename... Args>
  void Warn(fmt::format_string<T, Args...> format, T&& arg, Args&&... args) {
    LogFormat(LOGLEVEL::Warn, format, arg, args...);
  }
  template <typename T, typename... Args>
  void Error(fmt::format_string<T, Args...> format, T&& arg, Args&&... args) {
    LogFormat(LOGLEVEL::Error, format, arg, args...);
  }
  template <typename T, typename... Args>
  void Assert(fmt::format_string<T, Args...> format, T&& arg, Args&&... args) {
    LogFormat(LOGLEVEL::Assert, format, arg, args...);
  }
  template <typename T, typename... Args>
  void Fatal(fmt::format_string<T, Args...> format, T&& arg, Args&&... args) {
    LogFormat(LOGLEVEL::Fatal, format, arg, args...);
  }
  // One key/value field of a line, made from a key and a text, an integer, a character, a
  // floating-point number or a bool (a number or character as fmt's "{}" writes it, a bool as
  // true or false). It refers to
  // the key's and a text value's bytes: use it only within the call it is passed to.
  class Field {
   public:
    Field(std::string_view key, std::string_view value) : m_key(key), m_value(value) {}
    Field(std::string_view key, const char* value)
        : m_key(key), m_value(value == nullptr ? "" : value) {}
    Field(std::string_view key, const std::string& value) : m_key(key), m_value(value) {}
    Field(std::string_view key, bool value) : m_key(key), m_value(value ? "true" : "false") {}
    template <typename T,
              typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                                      int>::type = 0>
    Field(std::string_view key, T value) : m_key(key) {
      const auto result = fmt::format_to_n(m_number, sizeof m_number, "{}", value);
      m_nNumber = static_cast<unsigned char>(std::min(result.size, sizeof m_number));
    }
    Field(const Field& other) : m_key(other.m_key), m_value(other.m_value) {
      std::copy(other.m_number, other.m_number + sizeof m_number, m_number);
      m_nNumber = other.m_nNumber;
    }
    Field& operator=(const Field&) = delete;
    std::string_view Key() const { return m_key; }
    std::string_view Value() const {
      return m_nNumber != 0 ? std::string_view(m_number, m_nNumber) : m_value;
    }

   private:
    std::string_view m_key;
    std::string_view m_value;
    char m_number[32] = {};
    unsigned char m_nNumber = 0;
  };
  // The level operations with fields, e.g. `log.Info("request done", {{"user", u}, {"ms", 12}})`.
  // The file line is the one Info(strMsg) writes with the fields appended before the line end,
  // in order, each as " key=value": the key with every byte other than ASCII letters, digits,
  // '_', '.' and '-' as '_' (cut to 32 bytes; empty as "_"); the value as it is when it is not
  // empty and only printable ASCII other than '"', '\\' and '=', else in double quotes with
  // '"' and '\\' after a backslash, `\n` `\r` `\t` for line feed, carriage return and tab,
  // `\xHH` for other control bytes and DEL, and other bytes unchanged:
  // "[2027/1/3 - 23:32:04]:[Info]:[request done] user=alice ms=12 note="two words"".
  // Syslog gets the fields as RFC 5424 STRUCTURED-DATA "[fields@32473 user="alice" ms="12"]"
  // (the message text as without them), the JSON-lines file an object "fields", the journal
  // one journal field each (upper case); the network log gets the file line. A call below the
  // logger's level writes nothing (the flight recorder, when on, keeps it with its fields'
  // text). On a subclass, the level's virtual operation gets every call, below the level too,
  // with `strMsg` and the fields' text appended (the outputs then see no fields).
  void Verbos(std::string_view strMsg, std::initializer_list<Field> fields) {
    LogFields(LOGLEVEL::Verbos, strMsg, fields);
  }
  void Debug(std::string_view strMsg, std::initializer_list<Field> fields) {
    LogFields(LOGLEVEL::Debug, strMsg, fields);
  }
  void Info(std::string_view strMsg, std::initializer_list<Field> fields) {
    LogFields(LOGLEVEL::Info, strMsg, fields);
  }
  void Warn(std::string_view strMsg, std::initializer_list<Field> fields) {
    LogFields(LOGLEVEL::Warn, strMsg, fields);
  }
  void Error(std::string_view strMsg, std::initializer_list<Field> fields) {
    LogFields(LOGLEVEL::Error, strMsg, fields);
  }
  void Assert(std::string_view strMsg, std::initializer_list<Field> fields) {
    LogFields(LOGLEVEL::Assert, strMsg, fields);
  }
  void Fatal(std::string_view strMsg, std::initializer_list<Field> fields) {
    LogFields(LOGLEVEL::Fatal, strMsg, fields);
  }

  // What the file holds: the text lines (the default), or JSON lines.
  enum class FileFormat { Text, JsonLines };
  // Chooses the file's form for the lines written from now on. JsonLines writes one JSON
  // object per line, whatever the text holds (every string escaped; bytes that are not valid
  // UTF-8 as U+FFFD): {"time":"2027-01-03T23:32:04.123456+01:00","level":"Info",
  // "thread":4242,"message":"request done","fields":{"user":"alice","ms":"12"}}. "time" is the
  // local time of the call with microseconds and the offset; "level" the level's name, or null
  // for a line no level operation made (Log with another title, WriteLine, Write, the
  // markers); "thread" the kernel id of the thread that logged it; "message" the text (for a
  // level line without its "[Level]:[" and "]", for a Log line "[title]:[text]"); "fields"
  // only when there are any, every value a string. The network log, syslog and the journal
  // keep their own forms.
  void SetFileFormat(FileFormat emFormat);

  // The layout of the text lines: the file's (in the text form), the network log's, and so
  // the level line's and the markers'. Classic is the default and stays byte for byte as
  // it always was; the others stamp each line with the time of its call to the microsecond or
  // millisecond, name the level in brackets when a level operation made the line, and the
  // kernel id of the thread that logged it, then the text (a level line's without its
  // "[Level]:[" and "]"), its fields and the line end:
  //   IsoMicros       "2027-01-03T23:32:04.123456Z [Info] [tid 4242] request done user=alice"
  //   IsoMillis       "2027-01-03T23:32:04.123Z [Info] [tid 4242] request done user=alice"
  //   IsoMicrosLocal  "2027-01-04T00:32:04.123456+01:00 [Info] [tid 4242] request done ..."
  // IsoMicros and IsoMillis are UTC; IsoMicrosLocal is local time with its offset. A line
  // made by no level operation has no "[Level] " (the level line reads
  // "... [tid 4242] [Info]:[Set Log Level To 3]"); a raw Write stays as written. Applies to
  // the lines the writer writes from now on. Syslog, the journal and the JSON-lines file keep
  // their own forms (with the same microseconds).
  enum class LineLayout { Classic, IsoMicros, IsoMillis, IsoMicrosLocal };
  void SetLineLayout(LineLayout emLayout);

  // Changes, in order, the type (if `pType`), the directory or file (if `szFileName` is not
  // empty; a dated type's directory gets '/' separators and a trailing '/', a new ONEFILE
  // name closes the current file), the level (if `pLevel`; queues
  // "[Info]:[Set Log Level To n]"), and always the debug flag.
  virtual void SetConfiguration(std::wstring szFileName, LOGTYPE* pType, LOGLEVEL* pLevel,
                                bool bDebug);
  // The wide form with `szFileName` converted by CCorvane::toutf (the narrow bytes reach the
  // file system unchanged, as for Initialize).
  virtual void SetConfiguration(std::string szFileName, LOGTYPE* pType, LOGLEVEL* pLevel,
                                bool bDebug);
  // Brings the file name up to date with the day (dated types), and opens the file if it is
  // closed; reopens it when it was removed or replaced on disk (checked once a second). True
  // when the file is open afterwards. Throws normal_except "No Initialize!" before
  // Initialize, "Open log file failed.file name is empty." for an empty file name.
  virtual bool IsOpen();
  // Closes the file if it is open.
  virtual void Close();
  // Path of the current file (empty until a dated type's first line computes it).
  virtual std::wstring GetFileName();
  virtual std::string GetFileNameA();
  // Directory of the dated files, ending in '/'; empty for ONEFILE.
  virtual std::wstring GetPath();
  virtual std::string GetPathA();
  // Whether Initialize has run.
  virtual bool IsInitialize();
  // Flushes the file stream.
  virtual void Flush();
  // Streams every line written from now on to TCP clients that connect to 127.0.0.1:`port`
  // (low 16 bits used): each client first gets the greeting frame, then one frame per line
  // (8-byte big-endian length N, the line, one zero byte; N = length + 1). Always returns 0
  // and reports nothing; a port that cannot be bound leaves the network log disabled. Does
  // nothing while the network log is already enabled or after End.
  //
  // The writer thread never waits for a client: it copies each line's frame into memory, and
  // the logger's network thread sends it. A client more than kNetLogBacklog bytes behind (sent
  // to it but not yet taken by its socket) is closed and dropped, and the line
  // "[Warn]:[network log: client ADDRESS:PORT dropped, N bytes behind]" is logged (whatever
  // the level). A client that closes or resets its connection is closed at once, also while
  // nothing is logged; a client that shuts down its sending side counts as gone. What a client
  // sends is read and thrown away. At most kNetLogMaxClients clients are served; one more is
  // closed as soon as it is accepted. End gives clients up to kNetLogEndFlushMs to take what is
  // queued for them (the end marker last), then closes them. The port is bound with
  // SO_REUSEADDR, so a restarted host gets it back while old connections are in TIME_WAIT.
  virtual int EnableNetworkLog(int port);
  // As above, bound to the IPv4 address `strBindAddress` (e.g. "0.0.0.0" for every
  // interface: any host that can reach the port then reads the log). Returns 0 when the
  // network log listens there (also when it already did), -1 when it does not: an address
  // that does not parse, a port that cannot be bound, a network log already enabled on
  // another port or address, or a call after End (Start again first).
  virtual int EnableNetworkLog(int port, const std::string& strBindAddress);
  // Forwards every line logged from now on to the syslog collector at `strHost` (an address
  // or a name, resolved with getaddrinfo) and TCP port `nPort`, as one RFC 5424 message per
  // line with octet-counting framing, so a text with line feeds stays one message:
  // "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - - MSG". PRI is the facility (user) times 8
  // plus the severity of the call that made the line: Fatal 2, Assert and Error 3, Warn 4,
  // Info 6, Debug and Verbos 7, anything else (Log with a title that is not a level name,
  // Write, the markers) 5. TIMESTAMP is the local time the line was logged, with
  // microseconds and the offset; HOSTNAME is gethostname's, APP-NAME is `strAppName` (both
  // cut to printable ASCII of 255 and 48 bytes); PROCID is the process id. MSG is the line's
  // text without the stamp and the line end, bytes unchanged.
  // Waits on this thread for the name lookup (up to about 2 s; a slower one goes on in the
  // background) and the first connection (up to about 2 s per address) and returns 0 when it
  // was made, -1 otherwise; -1 also for an empty host, a port outside 1 to 65535
  // or a facility outside 0 to 23, which change nothing. Otherwise a background thread keeps
  // (re)connecting, 100 ms after a failure and doubling up to 5 s, and the writer thread
  // never waits for the collector: up to 8 MiB of messages wait for it, beyond that the
  // oldest are dropped and one message "[Warn]:[Syslog backlog full: N earlier lines
  // dropped]" (severity 4) goes out before the next that gets through. Calling it again
  // replaces the destination (the previous one is flushed as End does). End sends what is
  // pending for up to 2 s, then closes the connection; lines it could not send are counted
  // in a notice (DiagnosticKind::SyslogUnsent, by default on standard error).
  virtual int EnableSyslog(const std::string& strHost, int nPort, const std::string& strAppName);
  // As above with the facility `nFacility` (0 to 23, e.g. 16 to 23 for local0 to local7), and
  // with `bUdp`, one UDP datagram per message (no framing, no backlog once sent: a collector
  // that is down loses them; the result is 0 once the name resolves).
  virtual int EnableSyslog(const std::string& strHost, int nPort, const std::string& strAppName,
                           int nFacility, bool bUdp);

  // What EnableSyslogTls trusts and shows; files are PEM, keys unencrypted.
  struct SyslogTlsOptions {
    std::string strCaFile;      // CA certificate(s) the collector's certificate must chain to
    std::string strCertFile;    // this client's certificate (chain) for mutual TLS; empty: none
    std::string strKeyFile;     // its private key; empty: in strCertFile
    std::string strServerName;  // name or IP address the collector's certificate must carry;
                                // empty: strHost
  };
  // EnableSyslog over TLS (RFC 5425): the same messages and octet-counting frames, the same
  // reconnection and backlog, inside TLS 1.2 or later (OpenSSL). Every connection verifies the
  // collector's certificate against `tls.strCaFile` and its name against `tls.strServerName`
  // (DNS entries, or IP entries for an address; no partial wildcards) before anything is sent;
  // with a client certificate it also shows that. A connection that does not verify, or that
  // the collector refuses (say, this client's certificate), is closed and retried with the
  // backoff; each one is counted in Statistics::syslogTlsRefused and the first is reported on
  // standard error as "Syslog over TLS to HOST:PORT refused: REASON". Lines are never sent in
  // the clear. Returns 0 when the first connection was made and verified, -1 otherwise (still
  // trying); -1 and nothing changed for the argument errors of EnableSyslog, no CA file, or
  // files that cannot be loaded (a key that does not match its certificate), the reason then
  // on standard error as "Syslog over TLS: REASON".
  int EnableSyslogTls(const std::string& strHost, int nPort, const std::string& strAppName,
                      const SyslogTlsOptions& tls, int nFacility = 1);
  // Sends every line written from now on to systemd-journald as one entry of its native
  // protocol on its socket (/run/systemd/journal/socket, or a namespace instance's
  // /run/systemd/journal.NAMESPACE/socket), without libsystemd: MESSAGE the text (for a level
  // line without its "[Level]:[" and "]"), PRIORITY the RFC 5424 severity EnableSyslog uses,
  // SYSLOG_IDENTIFIER `strIdentifier` (none when empty), TID the thread that logged it,
  // CORVANE_LEVEL the level's name, and each field of the line as a journal field named by
  // its key in upper case (bytes other than letters and digits as '_', "F_" in front of a
  // name that would begin with a digit or '_'). A value with a line end goes in the
  // length-prefixed binary form, an entry over 128 KiB in a sealed memfd. The writer never
  // waits: an entry journald cannot take at once is dropped and counted
  // (Statistics::journalDropped). Returns 0 when the socket answers, -1 (nothing changed)
  // when it does not; calling it again replaces the destination; End closes it.
  int EnableJournal(const std::string& strIdentifier, const std::string& strNamespace = "");
  // The most bytes of messages that wait for a syslog collector before the oldest are dropped,
  // for destinations enabled after this call (default 8 MiB; 0 restores it; at least 16 KiB).
  void SetSyslogBacklog(std::size_t nBytes);

  // Makes every line at `emLevel` or more severe durable before its call returns: the call
  // waits until the writer thread has written the line, and every line queued before it, to
  // the file and handed the file's buffer to the operating system (write(2); not fsync), so
  // the line survives the process being killed right after, even by SIGKILL. Lines below the
  // level cost what they cost without it. Without a call nothing waits (lines reach the file
  // when the stream's buffer fills, on Flush or at End); a level above Fatal turns it off
  // again. A call made while no writer runs (before Start, after End) waits for nothing; a
  // writer that cannot open its file still lets the caller go once it has passed the line.
  void SetFlushLevel(LOGLEVEL emLevel);
  // Rolls the file by size as well as by date: when a line would take the current file past
  // `nBytes`, the file is closed and the line goes into the next part (0, the default: no
  // cap). A line is never split, lost or doubled at a roll; a file always takes at least one
  // line, so only a line longer than the cap passes it, and the start marker stays in the file
  // of the level line before it (it passes the cap by its own size at most). The parts:
  // - dated types: "20270103.log", then "20270103.1.log", "20270103.2.log", ... (a higher
  //   number is newer; names never change once given). A logger that starts again (or a new
  //   process) goes on in the period's highest part, rolling at once if it is full; a part
  //   that is already compressed is finished, so it goes on in the next one. In overwrite mode
  //   each period starts at its plain name and each part is emptied when first opened.
  // - ONEFILE: the file keeps its name; when full it is renamed to NAME.N, N one more than the
  //   highest NAME.N or NAME.N.gz in its directory (NAME.1 is the oldest; nothing there is ever
  //   replaced or renumbered), and NAME is started afresh. A rename that fails leaves the file
  //   growing past the cap until it is next opened, with the notice "log rolling: cannot
  //   rename PATH: REASON" (DiagnosticKind::LogRolling, by default on standard error).
  // The size counts what the file held when opened plus what this logger wrote to it. Takes
  // effect with the next line written.
  void SetMaxFileSize(uint64_t nBytes);
  // GzipCompression compresses each file the logger has finished (rolled by size or by date)
  // into NAME.gz on a thread of the logger's own at niceness 10, so that neither the writer nor
  // the host's threads wait for it. The archive is written as NAME.gz.tmp, synced and renamed,
  // and only then is NAME removed, so that a process killed at any moment leaves NAME, or a
  // complete NAME.gz (or both, NAME then still whole), never a truncated archive under the
  // final name. The archive keeps the
  // file's permission bits and modification time. The first file the logger opens after
  // Initialize (or after End) also queues the finished plain files of its own pattern in its
  // directory, and removes the temporary archives a killed process left. A file that cannot
  // be compressed stays as it is, with the notice "log compression: cannot compress PATH:
  // REASON" once for it (DiagnosticKind::LogCompression, by default on standard error). End gives
  // up a compression in progress (that file stays plain, for the next start to compress).
  // NoCompression (the default) compresses nothing.
  void SetCompression(LOGCOMPRESSION emCompression);
  // The flight recorder: from now on the last `nLines` lines of the level operations that are
  // below the logger's level (and so not written) are kept in memory, made as they would have
  // been (a formatted call below the level is formatted then; no file or network work). When a
  // level operation at `emTrigger` or above writes a line, the kept lines are queued just before
  // it, oldest first, each once, as "[stamp]:[replayed]:[Debug]:[text]" with the stamp of the
  // moment it was logged; they go to the file and the outputs like any line. The crash handler
  // (InstallCrashHandler) writes them before its cause line (unless the writer is the thread
  // that crashed or does not end within the bound). Lines kept by all threads share one ring;
  // lines still kept at End are dropped. 0 turns it off and drops what was kept; a trigger at
  // or below the logger's level works too (every written line at it replays what is below).
  void EnableBacktrace(std::size_t nLines, LOGLEVEL emTrigger = LOGLEVEL::Error);
  // Keeps at most `nMaxFiles` files of this logger's own naming pattern in its directory:
  // each time the logger moves to a new file (a new period, a roll by size, the first opening,
  // a reopening), it removes the oldest of its files beyond the newest `nMaxFiles`, the new one
  // included. Its own files are the names it makes: "YYYY.log" for YEAR, "YYYY-MM.log" for
  // MONTH, "YYYYMMDD.log" for DAY, each also numbered ("YYYYMMDD.N.log") and compressed
  // (".gz"), in the logger's own directory; for ONEFILE, NAME.N and NAME.N.gz beside NAME.
  // A file and its archive of the same name count as one. They are ranked by the date and
  // number in their names, which is the order the logger made them. The file being written is
  // never removed; nor is a file whose name ranks after it (dated in the future: the clock was
  // set back) or that was modified after it (the file being written counts as modified now):
  // those are kept and not counted. A file of any other name, a subdirectory, a symbolic link
  // (never followed), or another type's files are never touched. 0 (the default) or less keeps
  // every file. A file that cannot be removed stays, the writer goes on, and a notice says
  // "log retention: cannot remove PATH: REASON" (DiagnosticKind::LogRetention, by default on
  // standard error).
  void SetMaxFiles(int nMaxFiles);

  // Whether the log file can be written, and why not.
  struct FileStatus {
    bool bOpen = false;       // the file is open now
    int nError = 0;           // errno of the failed opening (EACCES, ENOENT, ...), else 0
    std::string strFileName;  // the file's path (as GetFileNameA), empty while not known
    // Empty while the file is open or the last opening succeeded; otherwise why it cannot
    // be opened: strerror of nError ("Permission denied"), or, with nError 0, "No
    // Initialize!" or "Open log file failed.file name is empty.".
    std::string strError;
  };
  // The log file's state. Right after Initialize it is already known: when the writer has not
  // yet tried to open the file, this call opens it itself (as IsOpen would, and as the writer
  // would for the first line), so a host can stop at once when its log cannot be written.
  // Later it is the writer's last opening: the writer tries again for the next lines while it
  // fails, so bOpen turns true once the cause is mended (a directory made, a permission
  // given). Before Initialize: bOpen false and strError "No Initialize!". After End the file is
  // closed (bOpen false) and strError tells the last opening's failure, if any. Never throws;
  // from one host thread at a time, like Initialize.
  FileStatus GetFileStatus();

  // Figures a host can export to its monitoring; each is a snapshot taken when
  // GetStatistics runs, counted since the logger was constructed.
  struct Statistics {
    uint64_t linesWritten = 0;    // lines the writer handed to an open file
    uint64_t bytesWritten = 0;    // bytes of those lines
    uint64_t linesQueued = 0;     // lines logged and not yet written (or given up) by the writer
    uint64_t maxLinesQueued = 0;  // the most linesQueued has been, as the writer saw it
    uint64_t networkClients = 0;  // network-log clients connected now
    uint64_t networkClientsDropped = 0;   // clients closed for falling a backlog behind
    uint64_t syslogSent = 0;              // messages handed to the collector's socket whole
    uint64_t syslogDropped = 0;           // dropped from a full backlog, or given up by End
    uint64_t syslogQueued = 0;            // messages waiting for the collector now
    uint64_t crashFlushes = 0;            // crash flushes this logger made (InstallCrashHandler)
    uint64_t filesRolled = 0;             // files finished by the size cap (SetMaxFileSize)
    uint64_t filesRemoved = 0;            // files retention removed (SetMaxFiles)
    uint64_t filesCompressed = 0;         // finished files compressed (SetCompression)
    uint64_t compressFailures = 0;        // files that could not be compressed, left plain
    uint64_t bytesBeforeCompression = 0;  // bytes of the files compressed
    uint64_t bytesAfterCompression = 0;   // bytes of their archives
    uint64_t linesReplayed = 0;           // lines the flight recorder replayed (EnableBacktrace)
    uint64_t syslogTlsRefused = 0;  // syslog TLS connections refused (certificate, name, peer)
    uint64_t journalSent = 0;       // entries the journal's socket took
    uint64_t journalDropped = 0;    // entries it did not take (journald away or behind)
  };
  // The figures above. Logging threads never wait for it: the writer counts written lines,
  // the queue's number counter (which logging already updates) gives what is queued, and the
  // network log and syslog forwarder are asked under their own locks.
  Statistics GetStatistics();

  // Opt-in and process-wide, idempotent: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT, and
  // when std::terminate runs (an uncaught exception), every running logger first writes
  // every line whose Write returned before the crash, then one line naming the cause,
  // "[Fatal]:[crash: signal 11 (SIGSEGV) in thread TID]" or "[Fatal]:[crash: uncaught
  // exception: WHAT in thread TID]", and hands its file to the operating system; the network log
  // and the syslog forwarder then get up to the rest of the bound to send what they hold. After
  // that the process dies as it would have without the handler: the handler that was installed
  // before runs, or the default action (same signal in the exit status, a core dump if the
  // system makes one). A logger that has made a crash flush writes no more lines.
  //
  // The crashing thread only records the cause, posts a semaphore and polls with nanosleep
  // (no allocation, no lock); a thread of the crash handler's own does the flush. The
  // crashing thread waits at most kCrashFlushMs for it, so a wedged writer cannot turn a
  // crash into a hang. When the thread that crashed is a logger's writer, that logger's
  // lines still queued and in its file buffer are lost; the cause line is appended to its
  // file by name. A fault inside a logging call (an argument that cannot be read) loses that
  // call's line only, and a logger that another thread is ending when the crash comes is
  // flushed as a running one. A crash signal in another thread during the flush waits for
  // the same flush (within the same bound) and then dies as without the handler; a fault
  // inside the flush on the crashing thread kills the process at once with the default
  // action. A child made by fork has no flush thread: its crash dies as without the
  // handler. Throws std::system_error when the flush thread cannot be started (nothing is
  // installed then).
  //
  // A stack overflow is handled too: the handler runs on the thread's alternate signal
  // stack, and a thread that has none gets one of at least 64 KiB from the logger, given
  // back when the thread ends: the calling thread here, each thread the first time it logs
  // to a logger after this call, and the logger's writer and network-log threads as they
  // start. A host's own alternate stack is left alone. Install the handler before the
  // threads log: a thread that had already logged to a logger gets no stack from its later
  // lines to that logger.
  static void InstallCrashHandler();
  // The most a crashing thread waits for the crash flush.
  static constexpr int kCrashFlushMs = 2000;

  // Bytes a network-log client may be behind before it is dropped (8 MiB). Clients share
  // one copy of the stream, so this also bounds the stream's memory.
  static constexpr std::size_t kNetLogBacklog = 8u << 20;
  // Network-log clients served at once.
  static constexpr std::size_t kNetLogMaxClients = 256;
  // How long End lets network-log clients take what is still queued for them.
  static constexpr int kNetLogEndFlushMs = 2000;

 protected:
  // Opens m_szFileName unless the file is open; true when it is open afterwards. Caller
  // holds the file's lock.
  bool OpenFile();
  // Body of the writer thread; `param` is the logger. Returns null.
  static void* LogSystemWorkLoop(void* param);

  // Lock order: m_oRunMutex, then the file's lock, then the process-wide hand-over lock, then
  // m_oLogListMutex or an output's lock; m_oThreadMutex and m_Mutex last.

  std::atomic<LOGLEVEL> m_emLevel;  // lowest level the level operations write
  std::ofstream m_oFile;            // the log file; guarded by the file's lock
  // Naming state, guarded by the file's lock (kept by the file, log/log_file_internal.h).
  std::wstring m_szFilePath;  // directory of the dated files, ends in '/'; empty for ONEFILE
  std::wstring m_szFileName;  // path of the current file
  int32_t m_nLastDate;        // date (yyyymmdd) m_szFileName was computed for; 0: never
  int32_t m_emType;           // a LOGTYPE
  bool m_bOpenFileFirst;      // a file has been opened before (the reopening notice)
  bool m_bIsCoverPrev;        // overwrite mode
  std::atomic<bool> m_bInit;
  std::atomic<bool> m_bDebug;  // echo each line to standard error and flush after it
  int32_t m_nSleepInterval;
  // The writer sleeps on m_CV with m_Mutex when its queue is empty; a thread that queues a
  // line while it sleeps takes m_Mutex to wake it, so no wake-up falls between the writer's
  // last look at the queue and its wait.
  std::condition_variable m_CV;
  std::mutex m_Mutex;
  // Guards the logger's list of per-thread rings and its overflow list (taken when a thread
  // logs to this logger for the first time and when a line does not fit its ring).
  std::mutex m_oLogListMutex;
  std::atomic<RUN_STATUS> m_emStatus;
  std::atomic<int> m_nNetLogListenSocket;  // -1 when the network log is disabled
  // Connected clients' sockets in the order they connected; kept by the network log under
  // its own lock.
  std::vector<int> m_vLogSocketList;

 private:
  // True exactly when this object's dynamic type is CLog itself. Then no operation is
  // overridden, and the direct path (a level line made straight into the queue) gives the
  // very bytes and metadata the virtual chain Info -> Log -> WriteLine -> Write would give;
  // a subclass always takes the chain, so that its overrides see every call.
  bool IsPlainLogger() const;
  // The level operations: the filter, then the line made directly or through Log.
  void LogAtLevel(LOGLEVEL emLevel, std::string& strMsg);
  // The text forms of the level operations: on a plain logger the filter and the line made
  // straight into the queue, on a subclass the level's virtual operation with the text.
  void LogText(LOGLEVEL emLevel, const char* pText, std::size_t nSize);
  // LogText's cases other than a plain logger's line at the level with no flight recorder.
  void LogTextOtherwise(LOGLEVEL emLevel, const char* pText, std::size_t nSize);
  static std::size_t TextSize(const char* szText) {
    return szText == nullptr ? 0 : std::strlen(szText);
  }
  // A plain logger's level line with the text `pText`, which passed the filter.
  void QueueLevelLine(LOGLEVEL emLevel, const char* pText, std::size_t nSize);
  // Its line when the logger has ended: made whole and handed over.
  void HandOverLevelLine(LOGLEVEL emLevel, const char* pText, std::size_t nSize);
  // The level's virtual operation (Info(std::string) for Info) with `strText`.
  void CallLevel(LOGLEVEL emLevel, std::string strText);
  // The formatting level operations: the filter here, so that a line below the level costs
  // no formatting; the rest in the library.
  template <typename... Args>
  void LogFormat(LOGLEVEL emLevel, fmt::string_view format, const Args&... args) {
    if (m_emLevel.load(std::memory_order_relaxed) <= emLevel) {
      FormatAtLevel(emLevel, format, fmt::make_format_args(args...));
    } else if (__builtin_expect(m_bBacktrace.load(std::memory_order_relaxed), 0)) {
      RecordFormatted(emLevel, format, fmt::make_format_args(args...));
    }
  }
  // The flight recorder's side of the level operations (log/log_backtrace.cpp): keeps a line
  // below the level, and replays the kept lines before a line at the trigger.
  void RecordFormatted(LOGLEVEL emLevel, fmt::string_view format, fmt::format_args args);
  void RecordLine(LOGLEVEL emLevel, std::string& strMsg);
  void ReplayBacktrace(LOGLEVEL emLevel);
  // A line at `emLevel` (which passed the filter) with the text `format` makes of `args`:
  // formatted into the queue on a plain logger, else into a string passed to the level's
  // virtual operation.
  void FormatAtLevel(LOGLEVEL emLevel, fmt::string_view format, fmt::format_args args);
  // Wakes the writer if it sleeps; after each line queued.
  void WakeWriter();
  void WakeSleepingWriter();
  // "[stamp]:[tag]:[text]\n" and "[stamp]:text\n" straight into the queue, byte for byte as
  // Log, WriteLine and Write would make them.
  void QueueTagged(int nLevel, const char* szTag, std::size_t nTagSize, const std::string& strText);
  void QueueStamped(int nLevel, const std::string& strText);
  // Queues the concatenation of `pieces` (a run state past End hands it over instead) and
  // wakes the writer if it sleeps.
  void Queue(const log_internal::Piece* pieces, std::size_t count, int nLevel, int64_t nTimeMicros,
             std::size_t nTextBegin, std::size_t nTextEnd);
  // The level operations with fields (log/log_fields_line.cpp).
  void LogFields(LOGLEVEL emLevel, std::string_view strMsg, std::initializer_list<Field> fields);
  // The writer's batch when the file is not in the text form: the outputs get `lines`, the
  // file their converted form (log/log_json.cpp).
  void WriteBatchConverted(const log_internal::LineRef* lines, std::size_t count, std::string& run);
  // The file's form and the line layout (a FileFormat in bit 0, a LineLayout from bit 4);
  // read by the writer for each batch and by the line makers for the clock they need.
  std::atomic<int> m_nFileFormat{0};
  // Whether an output needs the precise time of each line.
  bool PreciseTime() const;
  // The writer thread's loop, and its work for each batch: the file, the outputs beside it,
  // the echo. `run` is the writer's scratch for the file's bytes, kept between batches.
  void RunWriter();
  void WriteBatch(const log_internal::LineRef* lines, std::size_t count, std::string& run);
  void WriteToFile(const log_internal::LineRef* lines, std::size_t count, std::string& run,
                   bool bFlush);
  // With no writer running: moves every line still queued to the hand-over list.
  void HandOverQueued();
  // Stops every output beside the file, each within its bound.
  void StopOutputs();

  // Start, End and destruction one at a time.
  std::mutex m_oRunMutex;
  // The file: naming, opening, reopening; its lock guards the members above it shows.
  std::unique_ptr<log_internal::LogFile> m_pFile;

  // The pending lines: per-thread rings, the overflow, the writer's merge.
  std::unique_ptr<log_internal::LineQueue> m_pQueue;

  // Thread completion, guarded by m_oThreadMutex and signalled on m_oThreadCV.
  std::mutex m_oThreadMutex;
  std::condition_variable m_oThreadCV;
  bool m_bWriterRunning;

  // The outputs beside the file (the network log, syslog), fed by the writer.
  std::unique_ptr<log_internal::Outputs> m_pOutputs;

  // ---- Flush on level, statistics, retention, the crash flush ----

  // Waits until the line this thread queued last through the chain's end (Queue) is durable
  // (see SetFlushLevel); the second form waits for every line numbered up to `nSeq`.
  void WaitDurable();
  void WaitDurable(uint64_t nSeq);
  // The writer's step after a batch: flushes the file when the batch holds a line at the
  // flush level, then publishes how far the file is durable.
  void AfterBatch(const log_internal::LineRef* lines, std::size_t count);
  // The crash flush of one logger, on the crash handler's thread (log/log_crash.cpp).
  // CrashStopWriter tells the writer to end after the lines numbered so far; unless
  // `nCrashedTid` (the thread that crashed) is the writer, CrashFlushFile waits for that up to
  // `nWriterDeadlineNs` (steady clock, nanoseconds), then writes `strCauseLine` last and hands the
  // file to the system, taking the file's lock up to `nFileDeadlineNs` and else appending the line
  // to the file by name.
  void CrashStopWriter();
  void CrashFlushFile(const std::string& strCauseLine, int nCrashedTid, int64_t nWriterDeadlineNs,
                      int64_t nFileDeadlineNs);
  // Then, when the writer has ended, lets the network log and syslog send what they hold
  // (each within its own stop bound) and closes them.
  void CrashFlushOutputs();
  friend struct CrashFlushAccess;

  // The lowest level whose calls wait for their line to be durable; above Fatal: none.
  std::atomic<int> m_nFlushLevel;
  // Lines numbered below this are written and handed to the system; set by the writer.
  std::atomic<uint64_t> m_nDurable{0};
  // Callers waiting in WaitDurable, and the writer's wake-up of them. A writer that ends
  // clears m_bWriterLive and wakes them all.
  std::mutex m_oDurableMutex;
  std::condition_variable m_oDurableCV;
  std::atomic<int> m_nDurableWaiters{0};
  std::atomic<bool> m_bWriterLive{false};
  // Written by the writer only, read by GetStatistics.
  std::atomic<uint64_t> m_nLinesWritten{0};
  std::atomic<uint64_t> m_nBytesWritten{0};
  std::atomic<uint64_t> m_nLinesDone{0};  // lines numbered below this are written or given up
  std::atomic<uint64_t> m_nMaxQueued{0};
  std::atomic<uint64_t> m_nCrashFlushes{0};
  // The writer's thread id (gettid), 0 while none runs: a crash on it cannot be waited for.
  std::atomic<int> m_nWriterTid{0};
  // Files of the logger's own pattern kept; 0: all. Read by the writer in IsOpen.
  std::atomic<int> m_nMaxFiles{0};
  // The flight recorder (EnableBacktrace) and whether it is on (a relaxed look per line).
  std::unique_ptr<log_internal::Backtrace> m_pBacktrace;
  std::atomic<bool> m_bBacktrace{false};
};

}  // namespace Corvane
}  // namespace Kavrel
