// Internal to the library (not installed): a logger's file. Naming by date, opening
// (appending or overwriting), reopening after the file was removed or replaced, the day
// change, rolling at the size cap, retention, handing finished files to the compressor, and
// the narrow and wide forms of its paths. The one place a log file is opened.
//
// The logger's protected members that show a subclass the file (the stream, the directory,
// the name, the date, the type and the two flags) are the storage this class works on, so
// they stay current. The logger's public IsOpen, Close and Flush call in here, and IsOpen
// calls the logger's virtual Close when Refresh says the file must change, so a subclass sees
// every call.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvane/log/log_compress_internal.h"
#include "corvane/log/log_retention_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// The date a dated file name is computed for, as yyyymmdd.
int32_t DateNumber(const std::tm& local);

class LogFile {
 public:
  // The logger's members this class keeps.
  struct Fields {
    std::ofstream& stream;
    std::wstring& path;  // directory of the dated files, ends in '/'; empty for ONEFILE
    std::wstring& name;  // path of the current file
    int32_t& lastDate;   // date (yyyymmdd) `name` was computed for; 0: never
    int32_t& type;       // a LOGTYPE
    bool& openedBefore;  // a file has been opened before (the reopening notice)
    bool& coverPrev;     // overwrite mode
  };
  explicit LogFile(const Fields& fields);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Guards the stream and every naming field, between the writer thread and the host's
  // calls. Recursive: IsOpen holds it across the virtual Close it may call.
  std::recursive_mutex& Mutex() { return m_mutex; }

  // ---- Configuration (caller holds Mutex) ----

  // Initialize: no directory, no name, no date, no name opened yet; `bCoverPrev` sets the
  // mode. Leaves an open file open.
  void Reset(bool bCoverPrev);
  void SetType(int32_t type) { m_f.type = type; }
  bool Dated() const;
  // A dated type's directory: '\' becomes '/', and a '/' is appended unless there is one.
  // `narrow` is the same path as the file system gets it.
  void SetDirectory(const std::wstring& wide, const std::string& narrow);
  // ONEFILE's file, unchanged. The caller closes the current file first.
  void SetFile(const std::wstring& wide, const std::string& narrow);

  // ---- Opening (caller holds Mutex) ----

  // Brings the name up to date with `now` (dated types) and looks, once a second, whether
  // the open file is still the one on disk under its name. True when the open file must be
  // closed: the name changed, or the file was removed or replaced.
  bool Refresh(std::time_t now);
  // Opens the file unless it is open; true when it is open afterwards. Makes the reopening
  // notice (each opening but the logger's first), creates the missing directories, empties a
  // file in overwrite mode the first time its name is opened since Reset. A failure makes a
  // notice of the path and its cause, once until an opening succeeds again, and keeps the
  // cause for LastError. Throws normal_except "Open log file failed.file name is empty." when
  // there is no name.
  bool Open();
  void Close();
  void Flush();
  // Retention: removes the oldest of this logger's own files in its directory (plain,
  // numbered, compressed; log_retention_internal.h chooses them) beyond the newest `nKeep`,
  // the current one always kept. Only regular files, never a link or a directory; one that
  // cannot be removed stays, and standard error gets "log retention: cannot remove PATH:
  // REASON". Nothing for `nKeep` 0.
  void RemoveOldFiles(int nKeep);
  bool IsOpen() const { return m_f.stream.is_open(); }
  // Open has tried since Reset; the errno of its last failure (0 after a success).
  bool Attempted() const { return m_bAttempted; }
  int LastError() const { return m_nLastError; }
  // Appends `size` bytes to the open file (nothing when it is closed); flushes with `bFlush`.
  // A failed earlier write (a full disk) is cleared first, so the next lines try again.
  void Write(const char* data, std::size_t size, bool bFlush);

  // ---- The size cap, rolling and compression (caller holds Mutex) ----

  // The size a file may reach; 0: no cap.
  void SetMaxSize(uint64_t nBytes) { m_nMaxSize = nBytes; }
  // Whether a line of `nLine` bytes, after `nPending` bytes not yet handed to Write, would
  // take the open file past the cap. Never for an empty file: a file gets at least one line.
  bool NeedsRoll(std::size_t nPending, std::size_t nLine) const {
    const uint64_t nUsed = m_nSize + nPending;
    return m_nMaxSize != 0 && m_f.stream.is_open() && !m_bRollFailed && nUsed != 0 &&
           nUsed + nLine > m_nMaxSize;
  }
  // Moves on to the next part, the file being closed: a dated type's next numbered name, or
  // ONEFILE's file renamed to NAME.N (N one more than the highest there) so that its own
  // name starts afresh. The finished file is handed to the compressor when compression is
  // on. False (and the cause once on standard error) when ONEFILE's rename fails: the file
  // then goes on past the cap until it is next opened.
  bool Roll();
  // Compression of finished files (rolled by size or by date); also, at the first opening
  // after Reset or after the compressor stopped, of the finished plain files of the logger's
  // own pattern in its directory, and the removal of temporary archives a killed process left.
  void SetCompression(bool bGzip) { m_bGzip = bGzip; }
  // Gives up the compression in progress and the queue (the files stay plain until the next
  // scan) and ends the compressor's thread.
  void StopCompressor();
  Compressor::Counts CompressorCounts() const { return m_compressor.Get(); }
  bool CompressorIdle() const { return m_compressor.Idle(); }
  uint64_t FilesRolled() const { return m_nRolled.load(std::memory_order_relaxed); }
  uint64_t FilesRemoved() const { return m_nRemoved.load(std::memory_order_relaxed); }
  // The directory and the name of the current file, narrow (the directory "./" when none).
  std::string Directory() const;
  std::string BaseName() const;

  // ---- Narrow and wide paths ----

  // For its lifetime, makes the bytes of a narrow Initialize or SetConfiguration known to
  // the wide call it makes, so that the file system gets them unchanged whatever the locale.
  class NarrowCall {
   public:
    NarrowCall(LogFile& file, const std::string& strPath);
    ~NarrowCall();
    NarrowCall(const NarrowCall&) = delete;
    NarrowCall& operator=(const NarrowCall&) = delete;
    // The path's wide form, as the wide call gets it.
    std::wstring Wide();

   private:
    LogFile& m_file;
    bool m_bWasSet = false;
    std::string m_strOldNarrow;
    std::wstring m_szOldWide;
  };
  // The narrow form of a path: the bytes a narrow call in progress gave for it, else its
  // conversion in the current locale (empty for an empty path). Throws normal_except "Log path
  // cannot be expressed in the current locale." when the locale cannot express it. Takes Mutex.
  std::string NarrowForm(const std::wstring& szPath);

  // ---- Names (caller holds Mutex) ----

  // The narrow form of a wide name or path a getter returned: the bytes the file system
  // got for the current one, else `shown`'s conversion (an override returned another).
  std::string NarrowName(const std::wstring& shown) const;
  std::string NarrowPath(const std::wstring& shown) const;

 private:
  Fields m_f;
  std::recursive_mutex m_mutex;
  // The narrow forms of the directory and the name, as the file system gets them.
  std::string m_strPathA;
  std::string m_strNameA;
  // A narrow call in progress (NarrowCall): its path and that path's wide form.
  bool m_bCallPath = false;
  std::string m_strCallPathA;
  std::wstring m_szCallPath;
  // Names opened since Reset (overwrite mode empties a name only the first time).
  std::set<std::string> m_setOpenedNames;
  // Once-a-second check of the file on disk: the second of the last check, and the device
  // and inode of the file as opened.
  std::time_t m_tLastCheck;
  uint64_t m_nFileDev;
  uint64_t m_nFileIno;
  // An opening failed and its cause was printed; cleared by the next success.
  bool m_bFailureReported;
  // Part of a dated period (0: the plain date name), and the period's date text.
  int64_t m_nPart = 0;
  std::string m_strDate;
  // Size of the open file: what it held when opened, plus every Write since.
  uint64_t m_nSize = 0;
  uint64_t m_nMaxSize = 0;
  bool m_bRollFailed = false;  // ONEFILE's rename failed: no roll until the next opening
  bool m_bGzip = false;
  bool m_bScanned = false;  // the directory was scanned for finished files since Reset
  Compressor m_compressor;
  std::atomic<uint64_t> m_nRolled{0};
  std::atomic<uint64_t> m_nRemoved{0};
  // The highest part of the period `strDate` on disk, one more when that part is compressed
  // (finished); 0 when there is none.
  int64_t NextPartOnDisk(const std::string& strDate) const;
  // Sets the name of part m_nPart of m_strDate.
  void NamePart();
  // Hands a finished file to the compressor (when compression is on).
  void Finished(const std::string& strPath);
  // A file finished by a change of name, handed over once it is closed.
  std::string m_strFinishing;
  // The current file's place among the logger's files.
  FileRank CurrentRank() const;
  // Queues the finished plain files of the own pattern and removes stale temporary archives.
  void ScanFinished();
  bool m_bAttempted = false;
  int m_nLastError = 0;
  // The stream's buffer: larger than the default, so one write to the system per few
  // hundred lines.
  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> m_pBuffer;
};

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
