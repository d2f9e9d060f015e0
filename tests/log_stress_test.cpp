// The logger under faults and load: its directory removed while it writes, a file on a full
// device, and 200 network clients that come, go and reset while four threads log. Figures
// are printed. CORVANE_STRESS_SCALE=n divides the line counts by n (for slow sanitizer runs).
#include "support/log_support.h"
#include "support/netlog_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

using namespace Kavrel::Corvane;
using namespace logtest;
using namespace nettest;
using namespace std::chrono_literals;

namespace {

const std::string kEnd = std::string(34, '-') + "End" + std::string(34, '-');

// How long End may take once the producers stopped: it must write everything still queued
// (to the file and every live client), which sanitizer builds do many times slower. The
// bound is there to catch an End that hangs, not to time it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long kEndLimitMs = 60000;
#else
constexpr long long kEndLimitMs = 5000;
#endif

int Scaled(int n) {
  int scale = 1;
  if (const char* s = std::getenv("CORVANE_STRESS_SCALE")) scale = std::max(1, std::atoi(s));
  return std::max(1, n / scale);
}

// The numbers n of the lines "[Info]:[seq n]" in a file, in file order.
std::vector<int> Sequence(const std::string& path) {
  std::vector<int> numbers;
  for (const std::string& line : Lines(path)) {
    int n = 0;
    const std::size_t at = line.find("[Info]:[seq ");
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "[Info]:[seq %d]", &n) == 1) {
      numbers.push_back(n);
    }
  }
  return numbers;
}

TEST_F(LogTest, TheWriterSurvivesItsDirectoryBeingRemovedAndResumesInTheNewFile) {
  CLog log;
  log.Initialize(std::string("faulty/dir/app.log"), false, Info, ONEFILE, false);
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::thread producer([&] {
    for (int n = 0; !stop.load(); ++n) {
      log.Info("seq " + std::to_string(n));
      logged = n + 1;
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(WaitForText(log, "faulty/dir/app.log", "[Info]:[seq 10]"));
  testing::internal::CaptureStdout();
  ASSERT_EQ(std::system("rm -rf faulty"), 0);
  const int removedAt = logged.load();
  std::this_thread::sleep_for(50ms);
  std::system("mkdir -p faulty/dir");  // the logger may have made it again already
  // The writer notices within about a second and reopens the file under its name.
  const bool resumed = WaitFor([&] { return Sequence("faulty/dir/app.log").size() > 100; }, 10s);
  stop = true;
  producer.join();
  const auto endStart = std::chrono::steady_clock::now();
  log.End();
  const auto endMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - endStart)
                         .count();
  const std::string notices = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(resumed);
  const std::vector<int> fresh = Sequence("faulty/dir/app.log");
  ASSERT_FALSE(fresh.empty());
  // The new file holds one unbroken run of lines up to the last one logged, then the marker.
  for (std::size_t i = 1; i < fresh.size(); ++i) ASSERT_EQ(fresh[i], fresh[i - 1] + 1) << i;
  EXPECT_EQ(fresh.back(), logged.load() - 1);
  // Lines already in the old file are not written again; where the new file starts depends on
  // how far behind the writer was when the directory went, so it is only printed below.
  EXPECT_GT(fresh.front(), 10);
  EXPECT_EQ(Body(Lines("faulty/dir/app.log").back()), kEnd);
  EXPECT_NE(notices.find("File no open , try open file. file path is :faulty/dir/app.log\n"),
            std::string::npos);
  EXPECT_LT(endMs, 2000);
  std::printf(
      "directory removed: %d lines logged, removed after line %d, new file holds lines "
      "%d..%d, %d lines went to the removed file after its removal, End took %lld ms\n",
      logged.load(), removedAt, fresh.front(), fresh.back(), fresh.front() - removedAt,
      static_cast<long long>(endMs));
}

TEST_F(LogTest, OnAFullDeviceLinesAreLostForTheFileOnlyAndTheWriterRecovers) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const int lines = Scaled(20000);
  CLog log;
  log.Initialize(std::string("/dev/full"), false, Info, ONEFILE, false);
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);
  const int client = Connect(port);
  ASSERT_GE(client, 0);
  std::string text;
  ASSERT_TRUE(ReadExact(client, text, 51));
  FrameReader reader(client);
  for (int n = 0; n < lines; ++n) log.Info("seq " + std::to_string(n));
  std::vector<int> received;
  bool sawEnd = false;
  auto take = [&](const std::string& frame) {
    int n = 0;
    const std::size_t at = frame.find("[Info]:[seq ");
    if (at != std::string::npos && std::sscanf(frame.c_str() + at, "[Info]:[seq %d]", &n) == 1) {
      received.push_back(n);
    }
    sawEnd = Body(frame) == kEnd + "\n";
  };
  while (received.size() < static_cast<std::size_t>(lines) && reader.Next(text, 5000)) {
    take(text);
  }
  // The writer goes on after the failed writes: a real file gets the next lines.
  log.SetConfiguration(std::string("after.log"), nullptr, nullptr, false);
  log.Info("seq " + std::to_string(lines));
  log.End();
  while (reader.Next(text, 5000)) {
    take(text);
  }
  close(client);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(lines + 1));
  for (int n = 0; n <= lines; ++n) ASSERT_EQ(received[static_cast<std::size_t>(n)], n);
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(Sequence("after.log"), std::vector<int>{lines});
  std::printf(
      "full device: %d lines lost for the file, %zu of %d received by the client, "
      "the next file got its line\n",
      lines, received.size() - 1, lines);
}

TEST_F(LogTest, AWriterStalledOnItsFileCostsEachThreadOneWaitAndLosesNoLine) {
  // The log file is a pipe whose reader reads nothing until the producers are done: the
  // writer blocks in its write, the rings fill, and every further line must spill at once
  // (a thread that logs never waits for the file), then all arrive once and in order.
  ASSERT_EQ(mkfifo("stalled.log", 0600), 0);
  constexpr int kThreads = 8;
  const int lines = Scaled(5000);  // 40,000 in all: below the overflow's free spilling
  std::atomic<bool> produced{false};
  std::string got;
  std::thread reader([&] {
    const int fd = open("stalled.log", O_RDONLY | O_CLOEXEC);  // waits for the logger
    if (fd < 0) return;
    for (int i = 0; i < 30000 && !produced.load(); ++i) std::this_thread::sleep_for(1ms);
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    close(fd);
  });
  CLog log;
  log.Initialize(std::string("stalled.log"), false, Info, ONEFILE, false);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < lines; ++n)
        log.Info("t " + std::to_string(t) + " n " + std::to_string(n));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const long long producingMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
  produced = true;
  log.End();
  reader.join();

  // A wait in vain per line would take at least lines * 200 us per thread. Sanitizer builds
  // spill too slowly for the bound to tell the two apart.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(producingMs, lines / 10) << "ms for " << lines << " lines per thread";
#endif
  std::vector<int> next(kThreads, 0);
  std::istringstream in(got);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    int t = -1;
    int n = -1;
    const std::size_t at = line.find("[Info]:[t ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "[Info]:[t %d n %d]", &t, &n) == 2) {
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(n, next[static_cast<std::size_t>(t)])
          << "thread " << t << ": lost, doubled or out of order";
      ++next[static_cast<std::size_t>(t)];
    }
    last = line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], lines) << t;
  EXPECT_NE(last.find(kEnd), std::string::npos) << last;
  std::printf("stalled writer: %d threads logged %d lines each in %lld ms, all arrived in order\n",
              kThreads, lines, producingMs);
}

TEST_F(LogTest, AfterAStallHasPassedAFormattedLineWaitsForRoomAgainBeforeItSpills) {
  // The log file is a pipe the test reads only when it chooses. A stall (the reader away, the
  // writer blocked in its write, a line's wait for ring room in vain) lets the lines that
  // find the ring full spill at once, until the ring has room again. Once the reader has
  // taken everything, the next stall must again cost one wait before lines spill: a thread
  // whose ring later fills while the writer is merely slower than it would otherwise spill
  // every line to the heap.
  ASSERT_EQ(mkfifo("paused.log", 0600), 0);
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> lineEnds{0};
  std::string got;
  std::thread reader([&] {
    const int fd = open("paused.log", O_RDONLY | O_CLOEXEC);  // waits for the logger
    if (fd < 0) return;
    char buffer[65536];
    for (;;) {
      if (!reading.load()) {
        if (done.load()) break;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
      lineEnds += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    close(fd);
  });
  CLog log;
  log.Initialize(std::string("paused.log"), false, Info, ONEFILE, false);
  // Far more than the pipe, the writer's run and the ring hold together.
  constexpr int kLines = 30000;
  // Each phase with the reader away; returns the longest single call.
  auto phase = [&](const char* name) {
    std::chrono::steady_clock::duration longest{};
    for (int n = 0; n < kLines; ++n) {
      const auto start = std::chrono::steady_clock::now();
      log.Info("{} {}", name, n);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    return longest;
  };
  const auto first = phase("a");
  reading = true;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The start lines and the first phase's lines all read: nothing is left queued.
  while (lineEnds.load() < 2 + kLines && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(lineEnds.load(), 2u + kLines);
  reading = false;
  std::this_thread::sleep_for(5ms);  // the reader is back in its pause
  const auto second = phase("b");
  reading = true;
  log.End();
  done = true;
  reader.join();

  EXPECT_GE(first, 1ms) << "the first stall's wait for room";
  EXPECT_GE(second, 1ms) << "the second stall spilled without waiting for room first";
  // Every line arrived once and in order.
  std::istringstream in(got);
  std::string line;
  std::map<std::string, int> next;
  while (std::getline(in, line)) {
    char name[2] = {};
    int n = -1;
    const std::size_t at = line.find("[Info]:[");
    if (at == std::string::npos || std::sscanf(line.c_str() + at, "[Info]:[%1s %d]", name, &n) != 2)
      continue;
    ASSERT_EQ(n, next[name]) << name << ": lost, doubled or out of order";
    ++next[name];
  }
  EXPECT_EQ(next["a"], kLines);
  EXPECT_EQ(next["b"], kLines);
}

// What one live client saw: per logging thread, the numbers it received in order.
struct Seen {
  std::map<int, std::vector<int>> perThread;
  bool endMarkerLast = false;
  bool closed = false;
  int frames = 0;
  int localPort = 0;  // tells the client in the logger's drop line
};

TEST_F(LogTest, TwoHundredClientsComeGoAndResetWhileFourThreadsLog) {
  constexpr int kClients = 200;
  constexpr int kLoggers = 4;
  const int linesPerThread = Scaled(20000);
  const std::map<int, std::string> fdsBefore = DescriptorTargets();
  CLog log;
  log.Initialize(std::string("load.log"), false, Info, ONEFILE, false);
  const int port = ListenOnFreePort(log);
  ASSERT_GT(port, 0);

  // The threads log at least linesPerThread lines each, and go on until every client has
  // joined or left, so that joining happens while lines flow.
  std::atomic<int> settled{0};
  std::vector<int> last(kLoggers, -1);
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    loggers.emplace_back([&, t] {
      int n = 0;
      for (; n < linesPerThread || settled.load() < kClients; ++n) {
        log.Info("t" + std::to_string(t) + " n" + std::to_string(n));
        if (n % 8 == 0) std::this_thread::sleep_for(20us);
      }
      last[static_cast<std::size_t>(t)] = n - 1;
    });
  }

  // A third of the clients stay and read everything, a third close right after the greeting,
  // a third reset the connection.
  std::vector<Seen> seen(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> connected{0}, greeted{0};
  // The listening backlog is 10, so at most a few clients connect at any one moment.
  std::mutex gateMutex;
  std::condition_variable gateCv;
  int connecting = 0;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::this_thread::sleep_for(std::chrono::microseconds(500 * (c % 50)));
      {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateCv.wait(lock, [&] { return connecting < 6; });
        ++connecting;
      }
      const int s = Connect(port);
      std::string text;
      const bool greetedHere = s >= 0 && ReadExact(s, text, 51);
      {
        std::lock_guard<std::mutex> lock(gateMutex);
        --connecting;
      }
      gateCv.notify_one();
      connected += s >= 0;
      greeted += greetedHere;
      ++settled;
      if (!greetedHere) {
        if (s >= 0) close(s);
        return;
      }
      if (c % 3 == 1) {
        close(s);
        return;
      }
      if (c % 3 == 2) {
        linger reset{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(s);
        return;
      }
      Seen& mine = seen[static_cast<std::size_t>(c)];
      sockaddr_in local{};
      socklen_t localLen = sizeof local;
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen);
      mine.localPort = ntohs(local.sin_port);
      FrameReader reader(s);
      const char* frame = nullptr;
      std::size_t size = 0;
      const std::string endFrame = kEnd + "\n";
      while (reader.Next(&frame, &size, 20000)) {
        ++mine.frames;
        // "[stamp]:[Info]:[t<t> n<n>]\n", parsed in place: the clients keep up with the
        // writer only if reading costs little.
        const char* body = static_cast<const char*>(memmem(frame, size, "]:", 2));
        const std::size_t rest =
            body == nullptr ? 0 : size - static_cast<std::size_t>(body + 2 - frame);
        mine.endMarkerLast =
            rest == endFrame.size() && std::memcmp(body + 2, endFrame.data(), rest) == 0;
        int t = 0, n = 0;
        if (rest > 10 && std::memcmp(body + 2, "[Info]:[t", 9) == 0 &&
            std::sscanf(body + 2, "[Info]:[t%d n%d]", &t, &n) == 2) {
          mine.perThread[t].push_back(n);
        }
      }
      char c1;
      mine.closed = recv(s, &c1, 1, MSG_DONTWAIT) == 0;
      close(s);
    });
  }
  for (std::thread& t : loggers) t.join();
  const auto endStart = std::chrono::steady_clock::now();
  log.End();
  const auto endMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - endStart)
                         .count();
  for (std::thread& t : clients) t.join();

  // The logger does not wait for its clients, so a live client that cannot keep up (a loaded
  // machine, a sanitizer build) is dropped once it is a backlog behind, and one still behind
  // when End's time for clients runs out is closed then. Every live client got, from each
  // thread, every line from its first one on without a gap, then the close; a complete one
  // also the end marker last; one without it was dropped (the log says so) or cut by End.
  // A drop reported while End waited for the writer is queued after the end marker: it
  // stays queued for the next logger, so the lines still queued are read too.
  DrainQueue("after_end.log");
  std::vector<std::string> written = Lines("load.log");
  for (const std::string& line : Lines("after_end.log")) written.push_back(line);
  std::set<int> droppedPorts;
  for (const std::string& line : written) {
    int p = 0;
    const std::size_t at = line.find("[Warn]:[network log: client 127.0.0.1:");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "[Warn]:[network log: client 127.0.0.1:%d dropped", &p) ==
            1) {
      droppedPorts.insert(p);
    }
  }
  int live = 0, complete = 0, dropped = 0, cut = 0;
  long long frames = 0;
  for (int c = 0; c < kClients; c += 3) {
    const Seen& mine = seen[static_cast<std::size_t>(c)];
    ++live;
    frames += mine.frames;
    bool gapFree = mine.closed;
    bool whole = mine.endMarkerLast;
    for (const auto& [t, numbers] : mine.perThread) {
      for (std::size_t i = 1; i < numbers.size(); ++i) {
        gapFree = gapFree && numbers[i] == numbers[i - 1] + 1;
      }
      whole = whole && !numbers.empty() && numbers.back() == last[static_cast<std::size_t>(t)];
    }
    EXPECT_TRUE(gapFree) << "client " << c << ": " << mine.frames << " frames";
    if (whole) {
      ++complete;
    } else if (droppedPorts.count(mine.localPort) != 0) {
      ++dropped;
    } else {
      ++cut;
      EXPECT_GE(endMs, CLog::kNetLogEndFlushMs)
          << "client " << c << " missed lines, was not dropped, and End did not cut it";
    }
  }
  EXPECT_EQ(connected.load(), kClients);
  EXPECT_EQ(greeted.load(), kClients);
  EXPECT_EQ(complete + dropped + cut, live);
  EXPECT_LT(endMs, kEndLimitMs);
  const std::map<int, std::string> fdsAfter = DescriptorTargets();
  EXPECT_EQ(NewDescriptors(fdsBefore, fdsAfter), "") << "descriptors that outlived End";
  long long logged = 0;
  for (int n : last) logged += n + 1;
  std::printf(
      "200 clients: %d threads logged %lld lines, %d clients live (%d got every line after "
      "they joined, %d fell behind and were dropped, %d were cut by End; %lld frames), %d "
      "closed at once, %d reset; descriptors %d before, %d after; End took %lld ms\n",
      kLoggers, logged, live, complete, dropped, cut, frames, (kClients + 1) / 3, kClients / 3,
      static_cast<int>(fdsBefore.size()), static_cast<int>(fdsAfter.size()),
      static_cast<long long>(endMs));
}

// Per logging thread, the numbers n of the lines "[Info]:[e t<t> n<n>]" of a file, in order.
std::map<int, std::vector<int>> EndLines(const std::string& path) {
  std::map<int, std::vector<int>> numbers;
  for (const std::string& line : Lines(path)) {
    int t = 0, n = 0;
    const std::size_t at = line.find("[Info]:[e t");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "[Info]:[e t%d n%d]", &t, &n) == 2) {
      numbers[t].push_back(n);
    }
  }
  return numbers;
}

TEST_F(LogTest, LinesLoggedWhileALoggerEndsLandOnceInItsFileOrTheNextLoggers) {
  // Threads log on through End, deletion and the next logger's start: each line is written
  // once, by the ending logger (up to its marker) or by the next one (the rest), and each
  // file keeps each thread's order.
  constexpr int kThreads = 4;
  const int lines = Scaled(20000);
  for (int round = 0; round < 5; ++round) {
    auto* log = new CLog();
    log->Initialize(std::string("ending.log"), false, Info, ONEFILE, false);
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < lines; ++n) {
          log->Info("e t" + std::to_string(t) + " n" + std::to_string(n));
          ++logged;
        }
      });
    }
    ASSERT_TRUE(WaitFor([&] { return logged.load() >= kThreads * lines / (2 + round); }));
    log->End();
    for (std::thread& thread : threads) thread.join();
    delete log;
    CLog next;
    next.Initialize(std::string("next.log"), false, Info, ONEFILE, false);
    next.End();
    const auto before = EndLines("ending.log");
    const auto after = EndLines("next.log");
    EXPECT_EQ(Body(Lines("ending.log").back()), kEnd);
    int inBefore = 0, inAfter = 0;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<int> all;
      if (before.count(t)) all = before.at(t);
      inBefore += static_cast<int>(all.size());
      if (after.count(t)) {
        all.insert(all.end(), after.at(t).begin(), after.at(t).end());
        inAfter += static_cast<int>(after.at(t).size());
      }
      ASSERT_EQ(all.size(), static_cast<std::size_t>(lines))
          << "round " << round << " thread " << t;
      for (int n = 0; n < lines; ++n) {
        ASSERT_EQ(all[static_cast<std::size_t>(n)], n) << "round " << round << " thread " << t;
      }
    }
    std::printf("round %d: %d lines before the end marker, %d handed over to the next logger\n",
                round, inBefore, inAfter);
    std::remove("ending.log");
    std::remove("next.log");
  }
}

}  // namespace
