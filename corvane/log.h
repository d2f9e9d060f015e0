// CLog: the asynchronous logger. Callers' threads stamp and queue lines; a writer thread
// writes them to a file split by year, month or day, and optionally streams them to TCP
// clients (the network log).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

namespace log_internal {
struct LineRef;
}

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

// The start marker: 33 hyphens, "Start", 33 hyphens.
CORVANE_API extern const std::string g_strStart;
// The end marker: 34 hyphens, "End", 34 hyphens.
CORVANE_API extern const std::string g_strEnd;
// The greeting sent to each network-log client as its first frame.
CORVANE_API extern const std::string g_strConnect;
// The line end WriteLine appends.
CORVANE_API extern const char* const g_szNewLine;

class CORVANE_API CLog {
 public:
  // Not initialized, debug mode on, no file, no thread, network log disabled.
  CLog();
  // Ends the logger as End does (unless End has already run), then marks it uninitialized.
  virtual ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Initialize("./log.log", false, All, ONEFILE, false): one file ./log.log, appended to.
  virtual void Initialize();
  // Applies the configuration (SetConfiguration queues the level line), resets the file
  // name so that the next line computes it afresh, then starts the writer thread (Start
  // queues the start marker). `bIsCoverPrev` empties each file name the first time it is
  // opened after this call; otherwise files are appended to. Does not open the file: the
  // first line written does.
  virtual void Initialize(std::wstring szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                          bool bIsCoverPrev);
  // The wide form with `szPathName` converted by CCorvane::toutf.
  virtual void Initialize(std::string szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                          bool bIsCoverPrev);
  // Starts the writer thread and queues the start marker, unless the logger is running.
  virtual void Start();
  // Queues the end marker and returns once the writer thread has written every line queued
  // up to it (to the file and the network clients) and has ended; then closes the file, the
  // network clients and the listening socket, and stops the accept thread. Afterwards no
  // thread of the logger touches the object. If no writer runs, the marker stays queued.
  virtual void End();
  // Stores `nInterval`; nothing reads it.
  virtual void SetWorkInterval(int nInterval);
  // Queues `szMessage` unchanged (no stamp, no line end) and wakes the writer thread.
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
  virtual void Verbos(std::string strMsg);
  virtual void Debug(std::string strMsg);
  virtual void Info(std::string strMsg);
  virtual void Warn(std::string strMsg);
  virtual void Error(std::string strMsg);
  virtual void Assert(std::string strMsg);
  virtual void Fatal(std::string strMsg);
  // Changes, in order, the type (if `pType`), the directory or file (if `szFileName` is not
  // empty; a dated type's directory gets '/' separators and a trailing '/', a new ONEFILE
  // name closes the current file), the level (if `pLevel`; queues
  // "[Info]:[Set Log Level To n]"), and always the debug flag.
  virtual void SetConfiguration(std::wstring szFileName, LOGTYPE* pType, LOGLEVEL* pLevel,
                                bool bDebug);
  // The wide form with `szFileName` converted by CCorvane::toutf.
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
  // (8-byte big-endian length N, the line, one zero byte; N = length + 1). Always returns 0;
  // a port that cannot be bound leaves the network log disabled. Does nothing while the
  // network log is already enabled or after End.
  virtual int EnableNetworkLog(int port);
  // As above, bound to the IPv4 address `strBindAddress` (e.g. "0.0.0.0" for every
  // interface: any host that can reach the port then reads the log). An address that does
  // not parse leaves the network log disabled.
  virtual int EnableNetworkLog(int port, const std::string& strBindAddress);

 protected:
  // Opens m_szFileName unless the file is open; true when it is open afterwards. Caller
  // holds m_oFileMutex.
  bool OpenFile();
  // Body of the writer thread; `param` is the logger. Returns null.
  static void* LogSystemWorkLoop(void* param);
  // Body of the network-log accept thread; `param` is the logger. Returns null.
  static void* AcceptNetlogLoop(void* param);

  // Lock order: m_oFileMutex, then m_oLogListMutex or m_oSocketMutex; m_oThreadMutex last.

  std::atomic<LOGLEVEL> m_emLevel;  // lowest level the level operations write
  std::ofstream m_oFile;            // the log file; guarded by m_oFileMutex
  // Naming state, guarded by m_oFileMutex.
  std::wstring m_szFilePath;  // directory of the dated files, ends in '/'; empty for ONEFILE
  std::wstring m_szFileName;  // path of the current file
  int32_t m_nLastDate;        // day of the month m_szFileName was computed for; 0: never
  int32_t m_emType;           // a LOGTYPE
  bool m_bOpenFileFirst;      // a file has been opened before (the reopening notice)
  bool m_bIsCoverPrev;        // overwrite mode
  std::atomic<bool> m_bInit;
  std::atomic<bool> m_bDebug;  // echo each line to standard error and flush after it
  int32_t m_nSleepInterval;
  std::condition_variable_any m_CV;  // wakes the writer thread; signalled under the list lock
  std::mutex m_Mutex;                // held by the writer thread except while it waits
  // Guards g_logList and the queue counters. One lock for the whole process, since the
  // queue is process-wide.
  static std::mutex& m_oLogListMutex;
  std::atomic<RUN_STATUS> m_emStatus;
  std::atomic<int> m_nNetLogListenSocket;  // -1 when the network log is disabled
  std::vector<int> m_vLogSocketList;       // connected clients; guarded by m_oSocketMutex

 private:
  // The writer's work for lines taken from the queue: the file, the clients, the echo.
  void WriteLines(const std::vector<std::string>& lines, std::string& buffer);
  // Sends each line as one frame to every client; drops a client whose send fails.
  // `buffer` is the writer's scratch space for the frames.
  void SendToClients(const log_internal::LineRef* lines, std::size_t count, std::string& buffer);
  // Stops the accept thread and closes the clients, the listening socket and the wake fd.
  void CloseNetworkLog();

  // Guards the file stream and the naming state above, between the writer and the host.
  std::recursive_mutex m_oFileMutex;
  // Names opened since Initialize (overwrite mode empties a name only the first time).
  std::set<std::wstring> m_setOpenedNames;
  // Once-a-second check of the file on disk: the second of the last check, and the device
  // and inode of the file as opened. Guarded by m_oFileMutex.
  std::time_t m_tLastCheck;
  uint64_t m_nFileDev;
  uint64_t m_nFileIno;
  // The file stream's buffer.
  static constexpr std::size_t kFileBufferSize = 64 * 1024;
  std::unique_ptr<char[]> m_pFileBuffer;

  // Guards m_vLogSocketList.
  std::mutex m_oSocketMutex;
  int m_nWakeFd;  // eventfd that wakes the accept thread for End; -1 when none

  // Writer wake-up state, guarded by m_oLogListMutex: whether the writer waits on m_CV.
  bool m_bWriterWaiting;

  // Thread completion, guarded by m_oThreadMutex and signalled on m_oThreadCV.
  std::mutex m_oThreadMutex;
  std::condition_variable m_oThreadCV;
  bool m_bWriterRunning;
  bool m_bAcceptRunning;
  uint64_t m_nWrittenSeq;  // queue sequence number of the last line the writer finished
};

}  // namespace Corvane
}  // namespace Kavrel
