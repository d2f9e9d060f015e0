// The journal output against a real systemd-journald started here as a namespace instance,
// read back with journalctl -o json and jq: the message, priority, identifier, thread and
// fields of each entry, values with line ends, and an entry too large for a datagram.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <corvane/log.h>

#include "support/journald_support.h"
#include "support/log_support.h"

using namespace Kavrel::Corvane;

namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

class JournalTest : public logtest::LogTest {
 protected:
  void SetUp() override {
    logtest::LogTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "journald's namespace instance needs root";
    ASSERT_FALSE(journaldtest::JournaldPath().empty())
        << "systemd-journald is not installed (systemd, scripts/install-deps)";
    ASSERT_EQ(std::system("command -v journalctl >/dev/null && command -v jq >/dev/null"), 0);
    name_ = "corvanetest" + std::to_string(getpid());
    ASSERT_TRUE(journald_.Start(name_, dir_ + "/journald.out"))
        << logtest::ReadFile(dir_ + "/journald.out");
  }
  // The entries of identifier `id` as journalctl shows them, one JSON object a line.
  std::string Entries(const std::string& id) {
    journald_.Stop();  // what it received is in its files
    const std::string path = dir_ + "/entries.json";
    Output("journalctl --namespace=" + name_ + " -o json --all --no-pager SYSLOG_IDENTIFIER=" + id +
           " > '" + path + "'");
    return path;
  }
  // jq's output for `filter` over the entries, values journalctl wrote as byte arrays made
  // text again.
  std::string Jq(const std::string& path, const std::string& filter) {
    return Output("jq -j 'def s: if type == \"array\" then implode else . end; " + filter + "' '" +
                  path + "'");
  }

  journaldtest::Journald journald_;
  std::string name_;
};

TEST_F(JournalTest, EntriesCarryMessagePriorityIdentifierThreadAndFields) {
  CLog log;
  log.Initialize(dir_ + "/j.log", false, All, ONEFILE, false);
  ASSERT_EQ(log.EnableJournal("corvjt", name_), 0);
  const std::string big(300 * 1024, 'z');  // beyond a datagram: through a memfd
  int tid = 0;
  std::thread t([&] {
    tid = static_cast<int>(syscall(SYS_gettid));
    log.Info("hello");
    log.Warn("two\nlines", {{"user", "alice"},
                            {"request.id", 7},
                            {"multi", "a\nb"},
                            {"9lives", "cat"},
                            {"nul", std::string_view("x\0y", 3)}});
    log.Error(big);
  });
  t.join();
  log.End();
  const CLog::Statistics stats = log.GetStatistics();
  EXPECT_GE(stats.journalSent, 3u);
  EXPECT_EQ(stats.journalDropped, 0u);

  const std::string path = Entries("corvjt");
  EXPECT_EQ(
      Jq(path, "select(.CORVANE_LEVEL == \"Info\") | .MESSAGE, \"|\", .PRIORITY, \"|\", .TID"),
      "hello|6|" + std::to_string(tid));
  EXPECT_EQ(Jq(path,
               "select(.CORVANE_LEVEL == \"Warn\") | (.MESSAGE | s), \"|\", .PRIORITY, "
               "\"|\", .USER, \"|\", .REQUEST_ID, \"|\", (.MULTI | s), \"|\", .F_9LIVES, "
               "\"|\", (.NUL | s | length)"),
            "two\nlines|4|alice|7|a\nb|cat|3");
  EXPECT_EQ(Jq(path,
               "select(.CORVANE_LEVEL == \"Error\") | (.MESSAGE | s | length), \"|\", "
               ".PRIORITY"),
            std::to_string(big.size()) + "|3");
  // The end marker too, with the notice priority of a line no level operation made.
  EXPECT_EQ(Jq(path, "select(.CORVANE_LEVEL == null) | .MESSAGE, \"|\", .PRIORITY, \"\\n\"")
                    .find(g_strEnd + "|5\n") != std::string::npos,
            true);
}

TEST_F(JournalTest, EntriesReachAJournaldThatRestartedAndAreCountedWhileItIsAway) {
  CLog log;
  log.Initialize(dir_ + "/r.log", false, All, ONEFILE, false);
  ASSERT_EQ(log.EnableJournal("corvjr", name_), 0);
  log.Info("first");
  ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().journalSent >= 1; }));
  journald_.Stop();
  log.Info("while away");
  ASSERT_TRUE(logtest::WaitFor([&] { return log.GetStatistics().journalDropped >= 1; }));
  ASSERT_TRUE(journald_.Start(name_, dir_ + "/journald.out"));
  log.Info("after the restart");
  log.End();
  EXPECT_EQ(Jq(Entries("corvjr"), "select(.CORVANE_LEVEL == \"Info\") | .MESSAGE, \"|\""),
            "first|after the restart|");
}

TEST_F(JournalTest, SocketThatDoesNotAnswerChangesNothing) {
  CLog log;
  log.Initialize(dir_ + "/n.log", false, All, ONEFILE, false);
  EXPECT_EQ(log.EnableJournal("corvjt", name_ + "-missing"), -1);
  log.Info("nowhere");
  log.End();
  EXPECT_EQ(log.GetStatistics().journalSent + log.GetStatistics().journalDropped, 0u);
}

}  // namespace
