// Retention (SetMaxFiles): which names are a logger's own (plain, numbered, compressed), how
// they are ranked, and real files removed across simulated changes of day, month and year,
// beside other files, links, folders named like log files, and another logger.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/log/log_retention_internal.h"
#include "support/log_support.h"

namespace {

namespace cv = Kavrel::Corvane;
using cv::log_internal::ChooseRemovals;
using cv::log_internal::FileRank;
using cv::log_internal::IsOwnDatedName;
using cv::log_internal::NamesBeyondNewest;
using cv::log_internal::ParseOwnName;
using cv::log_internal::RetentionEntry;
using logtest::LocalSecond;

// Checks the shape and the ranges of a name for each logger type: month 13, day 00 and day 32 are
// refused, as is anything before or after the pattern. The name 20180105.log belongs to a DAY
// logger but not to a MONTH or YEAR one, so loggers of different types can share a directory.
TEST(LogRetentionNames, OnlyTheTypesOwnPattern) {
  struct Case {
    int type;
    const char* name;
    bool own;
  };
  const Case cases[] = {{cv::DAY, "20180105.log", true},     {cv::DAY, "20181231.log", true},
                        {cv::DAY, "20181305.log", false},    {cv::DAY, "20180100.log", false},
                        {cv::DAY, "20180132.log", false},    {cv::DAY, "2018010.log", false},
                        {cv::DAY, "20180105.log.1", false},  {cv::DAY, "20180105.log.gz", false},
                        {cv::DAY, "20180105.txt", false},    {cv::DAY, "x20180105.log", false},
                        {cv::DAY, "2018-01.log", false},     {cv::DAY, "2018.log", false},
                        {cv::DAY, "2018a105.log", false},    {cv::MONTH, "2018-01.log", true},
                        {cv::MONTH, "2018-12.log", true},    {cv::MONTH, "2018-13.log", false},
                        {cv::MONTH, "2018-00.log", false},   {cv::MONTH, "201801.log", false},
                        {cv::MONTH, "2018_01.log", false},   {cv::MONTH, "20180105.log", false},
                        {cv::YEAR, "2018.log", true},        {cv::YEAR, "201.log", false},
                        {cv::YEAR, "20180105.log", false},   {cv::YEAR, "2018-01.log", false},
                        {cv::YEAR, "log.log", false},        {cv::ONEFILE, "2018.log", false},
                        {cv::ONEFILE, "20180105.log", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnDatedName(c.type, c.name), c.own) << c.type << " " << c.name;
  }
}

TEST(LogRetentionNames, NumberedAndCompressedNamesAndTheirRanks) {
  struct Case {
    int type;
    const char* name;
    bool own;
    int64_t date;
    int64_t number;
    bool compressed;
  };
  const Case cases[] = {
      {cv::DAY, "20180105.log", true, 20180105, 0, false},
      {cv::DAY, "20180105.1.log", true, 20180105, 1, false},
      {cv::DAY, "20180105.12.log.gz", true, 20180105, 12, true},
      {cv::DAY, "20180105.log.gz", true, 20180105, 0, true},
      {cv::DAY, "20180105.0.log", false, 0, 0, false},
      {cv::DAY, "20180105.01.log", false, 0, 0, false},
      {cv::DAY, "20180105..log", false, 0, 0, false},
      {cv::DAY, "20180105.x.log", false, 0, 0, false},
      {cv::DAY, "20180105.1234567890.log", false, 0, 0, false},
      {cv::DAY, "20180105.1.log.gz.tmp", false, 0, 0, false},
      {cv::DAY, "20180105.log.gz.gz", false, 0, 0, false},
      {cv::DAY, "20180105.1.log.1", false, 0, 0, false},
      {cv::MONTH, "2018-01.3.log", true, 20180100, 3, false},
      {cv::MONTH, "2018-01.3.log.gz", true, 20180100, 3, true},
      {cv::YEAR, "2018.2.log", true, 20180000, 2, false},
      {cv::YEAR, "2018-01.2.log", false, 0, 0, false},
      {cv::ONEFILE, "app.log.1", true, 0, 1, false},
      {cv::ONEFILE, "app.log.7.gz", true, 0, 7, true},
      {cv::ONEFILE, "app.log", false, 0, 0, false},
      {cv::ONEFILE, "app.log.gz", false, 0, 0, false},
      {cv::ONEFILE, "app.log.0", false, 0, 0, false},
      {cv::ONEFILE, "app.log.1.gz.tmp", false, 0, 0, false},
      {cv::ONEFILE, "app.log.1x", false, 0, 0, false},
      {cv::ONEFILE, "other.log.1", false, 0, 0, false},
      {cv::ONEFILE, "xapp.log.1", false, 0, 0, false},
      {cv::ONEFILE, "20180105.log", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    FileRank rank;
    bool compressed = false;
    EXPECT_EQ(ParseOwnName(c.type, "app.log", c.name, &rank, &compressed), c.own)
        << c.type << " " << c.name;
    if (!c.own) continue;
    EXPECT_EQ(rank.date, c.date) << c.name;
    EXPECT_EQ(rank.number, c.number) << c.name;
    EXPECT_EQ(compressed, c.compressed) << c.name;
  }
}

// Ranked by the names' order; the current file, names ranked after it and files modified
// after it are never removed, and the last two are not counted either.
TEST(LogRetentionNames, RankingTrustsNeitherFutureNamesNorNewerFiles) {
  auto entry = [](const char* name, int64_t date, int64_t number, int64_t mtime) {
    RetentionEntry e;
    e.name = name;
    e.rank.date = date;
    e.rank.number = number;
    e.mtimeNs = mtime;
    return e;
  };
  const FileRank current{20270103, 1};
  const int64_t now = 1000;
  const std::vector<RetentionEntry> dir = {
      entry("20270101.log", 20270101, 0, 100), entry("20270101.log.gz", 20270101, 0, 100),
      entry("20270102.log.gz", 20270102, 0, 200), entry("20270102.1.log.gz", 20270102, 1, 300),
      entry("20270102.2.log", 20270102, 2, 400), entry("20270103.log.gz", 20270103, 0, 500),
      entry("20270103.1.log", 20270103, 1, now),
      // The clock was set back: these were written "in the future" and carry such names.
      entry("20300101.log", 20300101, 0, 2000), entry("20300102.log", 20300102, 0, 3000),
      // Old by name, but written after the current file (a host appended to it).
      entry("20261231.log", 20261231, 0, 5000)};
  struct Case {
    int keep;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {0, {}},
      {7, {}},
      {6, {}},
      {5, {"20270101.log", "20270101.log.gz"}},
      {4, {"20270101.log", "20270101.log.gz", "20270102.log.gz"}},
      {2,
       {"20270101.log", "20270101.log.gz", "20270102.log.gz", "20270102.1.log.gz",
        "20270102.2.log"}},
      {1,
       {"20270101.log", "20270101.log.gz", "20270102.log.gz", "20270102.1.log.gz", "20270102.2.log",
        "20270103.log.gz"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseRemovals(dir, current, now, c.keep), c.removed) << "keep " << c.keep;
  }
  // Six real recent logs beside six dated in the future: none of the real ones goes.
  std::vector<RetentionEntry> future;
  for (int d = 1; d <= 6; ++d) {
    const std::string real = "2027010" + std::to_string(d) + ".log";
    const std::string ahead = "2031010" + std::to_string(d) + ".log";
    future.push_back(entry(real.c_str(), 20270100 + d, 0, 100 * d));
    future.push_back(entry(ahead.c_str(), 20310100 + d, 0, 50 * d));
  }
  EXPECT_EQ(ChooseRemovals(future, FileRank{20270106, 0}, 600, 6), std::vector<std::string>{});
  EXPECT_EQ(ChooseRemovals(future, FileRank{20270106, 0}, 600, 3),
            (std::vector<std::string>{"20270101.log", "20270102.log", "20270103.log"}));
}

TEST(LogRetentionNames, OldestBeyondTheNewestKept) {
  const std::vector<std::string> dir = {"20180103.log", "20180101.log",   "notes.txt",
                                        "20180102.log", "2018-01.log",    "20180104.log",
                                        "2018.log",     "20180101.log.gz"};
  struct Case {
    const char* current;
    int keep;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"20180104.log", 0, {}},
      {"20180104.log", -1, {}},
      {"20180104.log", 4, {}},
      {"20180104.log", 10, {}},
      // A file and its archive count as one, and go together.
      {"20180104.log", 3, {"20180101.log", "20180101.log.gz"}},
      {"20180104.log", 2, {"20180101.log", "20180101.log.gz", "20180102.log"}},
      {"20180104.log", 1, {"20180101.log", "20180101.log.gz", "20180102.log", "20180103.log"}},
      // The clock went back: the current file is kept although it is the oldest, and the
      // files dated after it are not trusted to be older than it, so none is removed.
      {"20180101.log", 2, {}},
      {"20180102.log", 1, {"20180101.log", "20180101.log.gz"}},
      // The current file not on disk yet (it was just named): the others keep n - 1 places.
      {"20180105.log", 2, {"20180101.log", "20180101.log.gz", "20180102.log", "20180103.log"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamesBeyondNewest(cv::DAY, dir, c.current, c.keep), c.removed)
        << c.current << " keep " << c.keep;
  }
  EXPECT_EQ(NamesBeyondNewest(cv::MONTH, dir, "2018-02.log", 1),
            std::vector<std::string>{"2018-01.log"});
  EXPECT_EQ(NamesBeyondNewest(cv::YEAR, dir, "2019.log", 1), std::vector<std::string>{"2018.log"});
  EXPECT_TRUE(NamesBeyondNewest(cv::ONEFILE, dir, "log.log", 1).empty());
}

// Directory iteration has no defined order, hence the sort. It goes by bytes, which puts
// 2018-01.log before 20180101.log.1 because '-' sorts below the digits. Subdirectories are listed
// too, but not entered.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LogRetention : public logtest::LogTest {
 protected:
  // Logs one line at `second` and waits until the writer has written it.
  // Logs `text` at `second` and waits until the writer has written it. Every line queued
  // before (the level line and start marker among them) is written first, so that none of
  // them meets the next clock and lands in another period's file.
  static void LineAt(cv::CLog& log, std::time_t second, const std::string& text) {
    ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().linesQueued == 0; }));
    logtest::FakeNow() = second;
    const uint64_t before = log.GetStatistics().linesWritten;
    log.Info(text);
    ASSERT_TRUE(logtest::WaitFor([&] {
      const cv::CLog::Statistics stats = log.GetStatistics();
      return stats.linesWritten > before && stats.linesQueued == 0;
    }));
  }
};

TEST_F(LogRetention, DaysMonthsAndYearsBesideOtherFilesAndLoggers) {
  std::filesystem::create_directories("logs/keep");
  for (const char* other :
       {"notes.txt", "20180101.log.bak", "20180101.log.1", "20180101.log.gz.tmp", "app.log"}) {
    std::ofstream("logs/" + std::string(other)) << "not the logger's\n";
  }
  std::filesystem::create_directories("logs/20171231.log");  // a directory of a dated name
  logtest::FakeNow() = LocalSecond(2018, 1, 1, 10, 0, 0);

  cv::CLog day;
  day.SetMaxFiles(3);
  day.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  // Another logger in the same directory, of another type, keeping all its files.
  cv::CLog month;
  month.Initialize(std::string("logs"), false, cv::All, cv::MONTH, false);
  for (int d = 1; d <= 6; ++d) {
    LineAt(day, LocalSecond(2018, 1, d, 10, 0, 0), "day " + std::to_string(d));
    LineAt(month, LocalSecond(2018, 1, d, 10, 0, 1), "month " + std::to_string(d));
  }
  // Into February: the day logger's new month keeps its three newest days.
  LineAt(day, LocalSecond(2018, 2, 1, 10, 0, 0), "february");
  LineAt(month, LocalSecond(2018, 2, 1, 10, 0, 1), "february");
  day.End();
  month.End();
  const std::vector<std::string> expected = {"20171231.log",
                                             "2018-01.log",
                                             "2018-02.log",
                                             "20180101.log.1",
                                             "20180101.log.bak",
                                             "20180101.log.gz.tmp",
                                             "20180105.log",
                                             "20180106.log",
                                             "20180201.log",
                                             "app.log",
                                             "keep",
                                             "notes.txt"};
  EXPECT_EQ(Names("logs"), expected);
  EXPECT_NE(logtest::ReadFile("logs/20180106.log").find("[Info]:[day 6]"), std::string::npos);

  // Months and years, each keeping its newest.
  cv::CLog months;
  months.SetMaxFiles(2);
  months.Initialize(std::string("logs/keep"), false, cv::All, cv::MONTH, false);
  for (int m : {11, 12}) LineAt(months, LocalSecond(2018, m, 3, 9, 0, 0), "m");
  for (int m : {1, 2}) LineAt(months, LocalSecond(2019, m, 3, 9, 0, 0), "m");
  months.End();
  cv::CLog years;
  years.SetMaxFiles(1);
  years.Initialize(std::string("logs/keep"), false, cv::All, cv::YEAR, false);
  for (int y : {2017, 2018, 2019}) LineAt(years, LocalSecond(y, 6, 1, 9, 0, 0), "y");
  years.End();
  EXPECT_EQ(Names("logs/keep"),
            (std::vector<std::string>{"2019-01.log", "2019-02.log", "2019.log"}));
}

// SetMaxFiles is not called here, so this checks the default limit.
TEST_F(LogRetention, ZeroKeepsEveryFile) {
  logtest::FakeNow() = LocalSecond(2018, 3, 1, 9, 0, 0);  // the markers' file is the first day's
  cv::CLog log;
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  for (int d = 1; d <= 4; ++d) LineAt(log, LocalSecond(2018, 3, d, 10, 0, 0), "x");
  log.End();
  EXPECT_EQ(Names("logs").size(), 4u);
}

// Makes `path` impossible to remove: immutable for root, a read-only directory otherwise.
bool MakeUnremovable(const std::string& path, bool bOn) {
  // Removing a file needs write permission on its directory, not on the file. Root passes over
  // permission bits, so it needs the immutable flag instead.
  if (geteuid() != 0) {
    return chmod(std::filesystem::path(path).parent_path().c_str(), bOn ? 0555 : 0755) == 0;
  }
  // Reading is enough for both flag calls, and an immutable file can still be opened this way, so
  // the same path also clears the flag.
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  // Fetched first so that setting or clearing one bit leaves the file's other attributes as they
  // were. A file system without such flags fails here, and the test is then skipped.
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = bOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

TEST_F(LogRetention, FileThatCannotBeRemovedIsReportedAndTheWriterGoesOn) {
  std::filesystem::create_directories("logs");
  std::ofstream("logs/20180101.log") << "old\n";
  if (!MakeUnremovable("logs/20180101.log", true)) {
    GTEST_SKIP() << "cannot make a file unremovable here";
  }
  logtest::FakeNow() = LocalSecond(2018, 1, 2, 9, 0, 0);
  cv::CLog log;
  // The current file, 20180102.log, takes the only place, which makes 20180101.log due for
  // removal.
  log.SetMaxFiles(1);
  // Capturing starts before Initialize so that a removal tried during startup is caught as well.
  testing::internal::CaptureStderr();
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  LineAt(log, LocalSecond(2018, 1, 2, 10, 0, 0), "after the failure");
  LineAt(log, LocalSecond(2018, 1, 2, 10, 0, 1), "still writing");
  log.End();
  const std::string err = testing::internal::GetCapturedStderr();
  // Undone before the checks, since the file could not be cleaned up while it is protected.
  MakeUnremovable("logs/20180101.log", false);
  // Only the fixed part of the message is compared; what follows the colon is left open.
  EXPECT_NE(err.find("log retention: cannot remove logs/20180101.log: "), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists("logs/20180101.log"));
  EXPECT_NE(logtest::ReadFile("logs/20180102.log").find("[Info]:[still writing]"),
            std::string::npos);
}

// Sets `path`'s modification time to `offset` seconds from the real clock (not the test
// clock: the file system stamps with the real one).
void SetMtime(const std::string& path, long offset) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {now, {now.tv_sec + offset, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(LogRetention, CountsNumberedAndCompressedFilesNeverLinksOrFolders) {
  namespace fs = std::filesystem;
  fs::create_directories("logs");
  fs::create_directories("outside");
  for (const char* victim : {"outside/20261201.log", "outside/victim.log", "outside/victim.gz"}) {
    std::ofstream(victim) << "outside the folder\n";
  }
  for (const char* own : {"logs/20270101.log.gz", "logs/20270102.1.log", "logs/20270102.log"}) {
    std::ofstream(own) << "old\n";
    SetMtime(own, -3600);
  }
  // Folders and links named like the logger's files, old by name.
  fs::create_directories("logs/20261231.log");
  fs::create_directories("logs/20261230.log.gz");
  fs::create_symlink("../outside/victim.log", "logs/20261229.log");
  fs::create_symlink("../outside/victim.gz", "logs/20261228.log.gz");
  fs::create_symlink("../outside", "logs/20261227.log");
  fs::create_symlink("../outside/victim.log", "logs/20261226.3.log");
  logtest::FakeNow() = LocalSecond(2027, 1, 3, 10, 0, 0);
  cv::CLog log;
  log.SetMaxFiles(3);
  log.SetMaxFileSize(200);
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  for (int i = 0; i < 12; ++i)
    LineAt(log, LocalSecond(2027, 1, 3, 10, 0, 1),
           "line " + std::to_string(i) + std::string(100, 'x'));
  log.End();
  const cv::CLog::Statistics stats = log.GetStatistics();
  EXPECT_GE(stats.filesRolled, 5u);
  std::vector<std::string> regular;
  for (const std::string& name : Names("logs")) {
    if (fs::is_regular_file(fs::symlink_status("logs/" + name))) regular.push_back(name);
  }
  // The newest three parts; every older own file gone, plain, numbered and compressed.
  const std::string last = std::to_string(stats.filesRolled);
  const std::string before = std::to_string(stats.filesRolled - 1);
  const std::string first = std::to_string(stats.filesRolled - 2);
  std::vector<std::string> expected = {"20270103." + before + ".log", "20270103." + last + ".log",
                                       "20270103." + first + ".log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(regular, expected);
  EXPECT_GE(stats.filesRemoved, 3u);
  for (const char* kept : {"logs/20261231.log", "logs/20261230.log.gz"}) {
    EXPECT_TRUE(fs::is_directory(kept)) << kept;
  }
  for (const char* link :
       {"logs/20261229.log", "logs/20261228.log.gz", "logs/20261227.log", "logs/20261226.3.log"}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  EXPECT_EQ(Names("outside"),
            (std::vector<std::string>{"20261201.log", "victim.gz", "victim.log"}));
  EXPECT_EQ(logtest::ReadFile("outside/victim.log"), "outside the folder\n");
}

// The clock was set back: files dated in the future sit beside the real recent ones.
TEST_F(LogRetention, FilesDatedInTheFutureOrNewerThanTheCurrentOneCostNoRealLog) {
  std::filesystem::create_directories("logs");
  for (int d = 1; d <= 6; ++d) {
    const std::string real = "logs/2027010" + std::to_string(d) + ".log";
    std::ofstream(real) << "real " << d << "\n";
    SetMtime(real, -3600 * (7 - d));
    // Written while the clock was years ahead.
    const std::string ahead = "logs/2031010" + std::to_string(d) + ".log";
    std::ofstream(ahead) << "ahead " << d << "\n";
    SetMtime(ahead, 86400 * 365 * 4);
  }
  // Old by name, but modified after the file the logger opens now.
  std::ofstream("logs/20261215.log") << "appended to later\n";
  SetMtime("logs/20261215.log", 3600);
  logtest::FakeNow() = LocalSecond(2027, 1, 7, 9, 0, 0);
  cv::CLog log;
  log.SetMaxFiles(6);
  log.Initialize(std::string("logs"), false, cv::All, cv::DAY, false);
  LineAt(log, LocalSecond(2027, 1, 7, 9, 0, 1), "today");
  log.End();
  const std::vector<std::string> names = Names("logs");
  // The current file and the five newest real ones; the oldest real one goes.
  for (int d = 2; d <= 7; ++d) {
    EXPECT_NE(std::find(names.begin(), names.end(), "2027010" + std::to_string(d) + ".log"),
              names.end())
        << d;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "20270101.log"), names.end());
  for (int d = 1; d <= 6; ++d) {
    EXPECT_NE(std::find(names.begin(), names.end(), "2031010" + std::to_string(d) + ".log"),
              names.end())
        << d;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "20261215.log"), names.end());
}

TEST_F(LogRetention, OneFileKeepsItsNewestNumberedParts) {
  std::filesystem::create_directories("one");
  std::ofstream("one/app.log.bak") << "not the logger's\n";
  std::ofstream("one/app.log.1x") << "not the logger's\n";
  std::ofstream("one/other.log.1") << "not the logger's\n";
  cv::CLog log;
  log.SetMaxFiles(3);
  log.SetMaxFileSize(150);
  log.Initialize(std::string("one/app.log"), false, cv::All, cv::ONEFILE, false);
  for (int i = 0; i < 10; ++i)
    LineAt(log, LocalSecond(2027, 1, 3, 10, 0, i),
           "line " + std::to_string(i) + std::string(100, 'x'));
  log.End();
  const uint64_t rolled = log.GetStatistics().filesRolled;
  ASSERT_GE(rolled, 5u);
  EXPECT_EQ(Names("one"),
            (std::vector<std::string>{"app.log", "app.log." + std::to_string(rolled - 1),
                                      "app.log." + std::to_string(rolled), "app.log.1x",
                                      "app.log.bak", "other.log.1"}));
}

}  // namespace
