// Behaviours of the foundation: exception types, formatting, string helpers, and the file,
// process and socket helpers, checked against real files, processes and sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <corvane/corvane.h>
#include <corvane/defines.h>
#include <corvane/exception.h>

#include "support/scratch_dir.h"

using namespace Kavrel::Corvane;

namespace {

// A fresh, empty directory under the test's working directory; the test changes into it so
// relative paths in the cases below land inside it.
class TempDirTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no case runs outside the scratch
  // directory; TearDown is still called.
  void SetUp() override {
    ASSERT_TRUE(scratch_.Enter("corvane_test"));
    dir_ = scratch_.path();
  }
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  // A missing path gives false because the failed stat is tested before st_mode is read. stat
  // follows symbolic links, so a link to a directory counts as one.
  static bool IsDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  // The temporary stream is destroyed at the end of the statement, so the byte is on file before
  // the helper returns. An existing file is cut to that one "x", which the move test looks for
  // later.
  static void Touch(const std::string& p) { std::ofstream(p) << "x"; }

  testsupport::ScratchDir scratch_;
  std::string dir_;
};

// A connected pair of stream sockets that closes itself.
struct SocketPair {
  // The value -1 means there is nothing to close. A test that closes an end itself must store -1
  // here, or the destructor would close that number again, perhaps after the system has given it
  // to something else.
  int fd[2] = {-1, -1};
  // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor. If socketpair
  // fails, both entries stay -1 and the destructor closes nothing.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

}  // namespace

// ---- Exceptions ----

TEST(Exception, MessagesAndCopies) {
  EXPECT_STREQ(normal_except().what(), "");
  normal_except original("boom", 42);
  normal_except copy(original);
  EXPECT_STREQ(copy.what(), "boom");
  // The result code travels with a copy: a copy thrown and caught keeps it.
  struct Peek : normal_except {
    // Building a Peek copies the base part once more, so the code 42 has gone through two copies,
    // original to copy and copy to Peek, before it is read.
    explicit Peek(const normal_except& e) : normal_except(e) {}
    long code() const { return m_hResult; }
  };
  EXPECT_EQ(Peek(copy).code(), 42);
}

// Handlers are tried in order, so the one that must not match stands first in each try block;
// reaching the second proves that the first type did not fit.
TEST(Exception, KeyNotFoundIsCaughtAsNormalExceptButNotAsStdException) {
  bool caught_as_base = false;
  try {
    throw CExceptKeyNoFound("key is not find in maps, key name is :k");
  } catch (const std::exception&) {
    FAIL() << "library exceptions must not derive from std::exception";
  } catch (const normal_except& e) {
    caught_as_base = true;
    EXPECT_STREQ(e.what(), "key is not find in maps, key name is :k");
    // The exception is caught by reference and keeps its full type, which the cast checks;
    // catching by value would cut it down to the base class. The pointer form of the cast gives
    // null on a mismatch instead of throwing.
    EXPECT_NE(dynamic_cast<const CExceptKeyNoFound*>(&e), nullptr);
  }
  EXPECT_TRUE(caught_as_base);
  try {
    throw normal_except("plain");
  } catch (const CExceptKeyNoFound&) {
    FAIL() << "a plain error is not a missing key";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "plain");
  }
}

// ---- Formatting ----

enum Color { Red = 3 };

// Plain directives take the arguments from left to right, while numbered ones pick by position:
// with "a" first and 7 second, "%2%-%1%" gives "7-a". An unscoped enum prints as its number, so
// Red gives "3".
TEST(Format, FeedsArgumentsInOrder) {
  EXPECT_EQ(CCorvane::Format("[%s]:[%s]", "x", "y"), "[x]:[y]");
  EXPECT_EQ(CCorvane::Format("%d", Red), "3");
  EXPECT_EQ(CCorvane::Format("%2%-%1%", std::string("a"), 7L), "7-a");
  std::string key = "k";
  EXPECT_EQ(CCorvane::Format("key is not find in maps, key name is :%s", key),
            "key is not find in maps, key name is :k");
  EXPECT_EQ(CCorvane::Format(L"%s=%d", "n", 5), L"n=5");  // narrow text widened
  EXPECT_EQ(CCorvane::Format(L"[%s]", std::wstring(L"w")), L"[w]");
}

// Two arguments for one directive, one argument for two directives, and a lone percent sign each
// raise their own Boost type, and Format lets all three pass through unchanged.
TEST(Format, BoostErrorsReachTheCaller) {
  EXPECT_THROW(CCorvane::Format("%s", "a", "b"), boost::io::too_many_args);
  EXPECT_THROW(CCorvane::Format("[%s]:[%s]", "a"), boost::io::too_few_args);
  EXPECT_THROW(CCorvane::Format("%", 1), boost::io::bad_format_string);
}

TEST(Format, NtosWritesDecimalText) {
  EXPECT_EQ(CCorvane::ntos(0L), "0");
  EXPECT_EQ(CCorvane::ntos(-12L), "-12");
  // The magnitude of LONG_MIN does not fit in a long, so code that negated the value before
  // writing digits would overflow. The expected text assumes a 64-bit long.
  EXPECT_EQ(CCorvane::ntos(LONG_MIN), "-9223372036854775808");
  EXPECT_EQ(CCorvane::ntos(1234567L), "1234567");  // no digit grouping
}

// ---- Strings ----

TEST(Strings, VersionIsTheBanner) {
  EXPECT_EQ(CCorvane::Version(),
            L"Corvane utility library 1.0.0 (Lua host, logger, thread pool, ciphers)");
}

TEST(Strings, CopyStringToPointReplacesTheBuffer) {
  // The pointer must start as null or hold memory from new[], since the function releases the old
  // buffer before it puts a new one in its place. The caller owns the result and frees it with
  // delete[].
  char* target = nullptr;
  CCorvane::CopyStringToPoint(target, "hello");
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target, "hello");
  CCorvane::CopyStringToPoint(target, "");  // releases "hello" (ASan would report a leak)
  EXPECT_STREQ(target, "");
  delete[] target;

  wchar_t* wide = nullptr;
  CCorvane::CopyStringToPoint(wide, L"wide");
  CCorvane::CopyStringToPoint(wide, L"again");
  EXPECT_EQ(std::wstring(wide), L"again");
  delete[] wide;
}

TEST(Strings, CopyStringToPointFromNullCopiesTheEmptyString) {
  char* target = nullptr;
  CCorvane::CopyStringToPoint(target, "old");
  // A null source is treated as empty text and still yields a real buffer holding just the
  // terminator. The literal nullptr fits both overloads, so the type of the target selects the
  // narrow or the wide one.
  CCorvane::CopyStringToPoint(target, nullptr);  // releases "old" (ASan would report a leak)
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target, "");
  delete[] target;

  wchar_t* wide = nullptr;
  CCorvane::CopyStringToPoint(wide, nullptr);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::wstring(wide), L"");
  delete[] wide;
}

TEST(Strings, TrimRemovesOnlySpaces) {
  // Text made up only of spaces comes back as it was, while outer spaces around other characters
  // are removed. Tabs and line ends count as content, so "\ta " loses just its last character.
  const std::pair<std::string, std::string> cases[] = {{"   ", "   "},     {"", ""},
                                                       {"  a b  ", "a b"}, {"\ta ", "\ta"},
                                                       {"x", "x"},         {"a\r\n", "a\r\n"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(CCorvane::trim(in), out) << '[' << in << ']';
    // The same table drives the wide overload. It holds only ASCII text, which toutf converts in
    // the default C locale.
    EXPECT_EQ(CCorvane::trim(CCorvane::toutf(in)), CCorvane::toutf(out)) << '[' << in << ']';
  }
}

TEST(Strings, SplitStringAppendsNonEmptyPieces) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {"a", ",", {"a"}},
      {" ;a;b", "; ", {"a;b"}},  // leading characters skipped as a set, then no "; " pair
      {"a--b", "--", {"a", "b"}},
      {",,,", ",", {}},
      {"a, b", ",", {"a", " b"}},  // pieces are not trimmed
  };
  for (const auto& c : cases) {
    // The vector starts with one element to show that pieces are added behind existing content
    // rather than replacing it. The return value is 0 even when the text yields no piece at all.
    std::vector<std::string> got = {"kept"};
    EXPECT_EQ(CCorvane::splitString(c.text, got, c.sep), 0);
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(got, want) << '[' << c.text << "] sep [" << c.sep << ']';
  }
}

// The text searched for is a single character, but its replacement may have any length: two
// characters make the result grow, and an empty one deletes the match.
TEST(Strings, ReplaceOneCharacter) {
  EXPECT_EQ(CCorvane::replace("a\\b\\c", "\\", "/"), "a/b/c");
  EXPECT_EQ(CCorvane::replace("abc", "\\", "/"), "abc");
  EXPECT_EQ(CCorvane::replace("ab\\", "\\", "//"), "ab//");
  EXPECT_EQ(CCorvane::replace("\\", "\\", ""), "");
  EXPECT_EQ(CCorvane::replace(std::wstring(L"log\\d\\f"), L"\\", L"/"), L"log/d/f");
}

// The search goes on behind the inserted text, so "aa" with "a" turned into "aa" ends at four
// letters instead of growing for ever. Matches are taken from the left without overlap: in "aaa"
// the first two letters become "b" and one "a" remains.
TEST(Strings, ReplaceAnyLengthDoesNotRescanInsertedText) {
  EXPECT_EQ(CCorvane::Replace("aXbXc", "X", "YY"), "aYYbYYc");
  EXPECT_EQ(CCorvane::Replace("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(CCorvane::Replace("%pathdir%x", "%pathdir%", "/s/"), "/s/x");
  EXPECT_EQ(CCorvane::Replace("aaa", "aa", "b"), "ba");
  EXPECT_EQ(CCorvane::Replace("none", "zz", "y"), "none");
}

TEST(Strings, BinaryToHex) {
  // The zero byte must still give two digits, and 0xAB has its top bit set, so it would come out
  // wrong if it were widened as a signed char.
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(CCorvane::BinaryToHex(bytes, 3), "00ab7f");
  EXPECT_EQ(CCorvane::BinaryToHex(bytes, 0), "");
  EXPECT_EQ(CCorvane::BinaryToHex(bytes, -1), "");
}

TEST(Strings, LocaleConversionsInCLocale) {
  EXPECT_EQ(CCorvane::toutf("abc"), L"abc");
  EXPECT_EQ(CCorvane::toutf("abc").size(), 3u);
  EXPECT_EQ(CCorvane::toansi(L"abc"), "abc");
  EXPECT_EQ(CCorvane::toansi(L""), "");
  EXPECT_EQ(CCorvane::toutf(""), L"");
}

TEST(Strings, LocaleConversionsUnderUtf8AreComplete) {
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  // The text that setlocale returns may be overwritten by the next call, so it is copied before
  // the locale is changed.
  const std::string saved = old ? old : "C";
  // A failed setlocale leaves the locale as it was, so skipping at this point needs no restore.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // Multi-byte characters must not cut the conversion short.
  EXPECT_EQ(CCorvane::toansi(L"h\u00e9llo"), "h\xc3\xa9llo");
  // The eight wide characters need thirteen bytes: three for each of the first two, two for the
  // accented letter and one for each of the other five. A buffer sized by the character count
  // would be too small.
  EXPECT_EQ(CCorvane::toansi(L"\u65e5\u5fd7/\u00e9.log"), "\xe6\x97\xa5\xe5\xbf\x97/\xc3\xa9.log");
  EXPECT_EQ(CCorvane::toutf("h\xc3\xa9llo"), L"h\u00e9llo");
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
  // follows, and "c" and "d" are such digits.
  EXPECT_EQ(CCorvane::toutf("ab\xff"
                            "cd"),
            L"ab");  // stops at an invalid sequence
  std::setlocale(LC_CTYPE, "C");
  // The C locale cannot represent U+00E9: the text ends where conversion stopped.
  EXPECT_EQ(CCorvane::toansi(L"ab\u00e9cd"), "ab");
  // The locale belongs to the whole process, so it must be put back for later tests. The checks
  // above are EXPECT, which do not return on failure, so this line is still reached.
  std::setlocale(LC_CTYPE, saved.c_str());
}

// This holds only while no earlier test in the same process has changed these globals.
TEST(Strings, GlobalsStartEmpty) {
  EXPECT_TRUE(g_MessageMap.empty());
  EXPECT_FALSE(g_bIsInst);
}

// ---- Files ----

using Files = TempDirTest;

// With a separator at the end, every part is a directory and gets created. Without one, the last
// part is taken as a file: its parents are created, but their path is returned only if that last
// part exists. Backslashes count as separators and come back as slashes.
TEST_F(Files, CheckFileDirectoryCreatesPrefixesEndingAtSeparators) {
  EXPECT_EQ(CCorvane::CheckFileDirectory(""), "");
  EXPECT_EQ(CCorvane::CheckFileDirectory("a/b/c/"), "a/b/c");
  EXPECT_TRUE(IsDir("a/b/c"));

  EXPECT_EQ(CCorvane::CheckFileDirectory("d\\e\\f.log"), "");  // f.log does not exist yet
  EXPECT_TRUE(IsDir("d/e"));
  EXPECT_FALSE(Exists("d/e/f.log"));
  Touch("d/e/f.log");
  EXPECT_EQ(CCorvane::CheckFileDirectory("d\\e\\f.log"), "d/e");

  EXPECT_EQ(CCorvane::CheckFileDirectory("g/h"), "");  // the last part is never created
  EXPECT_TRUE(IsDir("g"));
  EXPECT_FALSE(Exists("g/h"));
  // The last part may also be an existing directory; the answer is still its parent, "g".
  ASSERT_EQ(mkdir("g/h", 0755), 0);
  EXPECT_EQ(CCorvane::CheckFileDirectory("g/h"), "g");

  EXPECT_EQ(CCorvane::CheckFileDirectory("plain"), "");  // missing file, no separator
  Touch("plain");
  EXPECT_EQ(CCorvane::CheckFileDirectory("plain"), "");  // writable, but no directory part
}

TEST_F(Files, CheckFileDirectorySkipsTheRootAndFailsUnderAFile) {
  // An absolute path starts with a separator, so the text before the first one is empty and must
  // not be created. The upper directories exist already, which must not count as a failure.
  const std::string abs = dir_ + "/x/";
  EXPECT_EQ(CCorvane::CheckFileDirectory(abs), dir_ + "/x");
  EXPECT_TRUE(IsDir("x"));

  Touch("file");
  EXPECT_EQ(CCorvane::CheckFileDirectory("file/sub/"), "");  // cannot create under a file
  EXPECT_EQ(CCorvane::CheckFileDirectory("file/"), "");      // present, but not a directory
}

TEST_F(Files, MoveFileRenamesAndReplaces) {
  Touch("old");
  std::ofstream("target") << "previous";
  EXPECT_TRUE(CCorvane::MoveFile("old", "target"));
  EXPECT_FALSE(Exists("old"));
  std::ifstream in("target");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "x");
  EXPECT_FALSE(CCorvane::MoveFile("missing", "other"));
}

// ---- Processes ----

TEST(Process, RunSystemCmdReportsExitStatus) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(CCorvane::RunSystemCmd("true"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "exit status value = [0x0]\nrun shell script successfully.\n");

  testing::internal::CaptureStdout();
  // The wait status holds the exit code in its second byte, so code 3 appears as 3 * 256 = 0x300.
  EXPECT_FALSE(CCorvane::RunSystemCmd("exit 3"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "exit status value = [0x300]\nrun shell script fail, script exit code: 3\n");

  testing::internal::CaptureStdout();
  // The shell replaces $$ with its own process number and so kills itself. A signal number sits in
  // the low bits of the status, giving 0x9, and the exit code byte stays 0.
  EXPECT_FALSE(CCorvane::RunSystemCmd("kill -9 $$"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "exit status value = [0x9]\nexit status = [0]\n");
}

// ---- Sockets ----

TEST(Socket, LongToBytesIsBigEndian) {
  const std::pair<long long, std::vector<unsigned char>> cases[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {258, {0, 0, 0, 0, 0, 0, 1, 2}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x0102030405060708LL, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& [value, bytes] : cases) {
    char buf[8];
    CCorvane::LongToBytes(value, buf);
    // Copying into unsigned char turns a char of -1 into 255, so the comparison does not depend on
    // whether char is signed. For 258 the last two bytes are 1 and 2, as 258 = 1 * 256 + 2.
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 8), bytes) << value;
  }
  // htonll: the value whose bytes in memory are the most significant first, on any host.
  const uint64_t net = htonll(0x0102030405060708ULL);
  unsigned char bytes[8];
  std::memcpy(bytes, &net, sizeof bytes);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8),
            (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Applying the conversion twice gives the value back, whether it swaps the bytes or leaves them
  // alone.
  EXPECT_EQ(htonll(htonll(0x0102030405060708ULL)), 0x0102030405060708ULL);
}

TEST(Socket, SendExSendsFromOffsetAndReportsTheOffsetReached) {
  SocketPair sp;
  std::vector<char> data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  EXPECT_EQ(CCorvane::SendEx(sp.fd[0], data.data(), 100, 100, false), 100);  // nothing left
  // The result is the position reached in the buffer, not the count sent: starting at 40, sixty
  // bytes go out and 100 is returned.
  EXPECT_EQ(CCorvane::SendEx(sp.fd[0], data.data(), 100, 40, false), 100);
  std::vector<char> got(60);
  ASSERT_EQ(CCorvane::RecvEx(sp.fd[1], got.data(), 60, 2, false), 60);
  // The first bytes received are those from position 40, which also shows that the earlier call
  // with start 100 put nothing on the wire.
  EXPECT_EQ(std::vector<char>(data.begin() + 40, data.end()), got);
}

// The buffer lies in the middle of a larger area, so a start outside [0, nSize] would send
// readable bytes that are not the buffer's and the peer would see them.
TEST(Socket, SendExRejectsAStartOutsideTheBuffer) {
  SocketPair sp;
  std::vector<char> area(300, 'A');
  const char* buf = area.data() + 100;
  for (int start : {-1, -40, -100, INT_MIN, 101, 150, INT_MAX}) {
    EXPECT_EQ(CCorvane::SendEx(sp.fd[0], buf, 100, start, false), -1) << start;
  }
  EXPECT_EQ(CCorvane::SendEx(sp.fd[0], buf, -5, 0, false), -1);  // start beyond a negative size
  char c;
  // MSG_DONTWAIT makes recv return at once on an empty socket. The other end is still open, so -1
  // with EAGAIN means that no byte was sent, not that the stream ended.
  EXPECT_EQ(recv(sp.fd[1], &c, 1, MSG_DONTWAIT), -1) << "nothing reached the peer";
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Socket, SendExToAClosedPeerDoesNotRaiseSigpipe) {
  SocketPair sp;
  close(sp.fd[1]);
  // The destructor must not close this descriptor a second time.
  sp.fd[1] = -1;
  const char data[16] = {};
  // Without MSG_NOSIGNAL the process would die here.
  EXPECT_EQ(CCorvane::SendEx(sp.fd[0], data, sizeof data, 0, false), 0);
}

TEST(Socket, RecvExCollectsPiecesInOrder) {
  SocketPair sp;
  // The pauses make the text arrive in parts of 3, 4 and 3 bytes, well within the five seconds
  // allowed. The lambda uses sp by reference, so the thread has to be joined before sp is
  // destroyed.
  std::thread sender([&] {
    for (const char* piece : {"abc", "defg", "hij"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(send(sp.fd[0], piece, std::strlen(piece), 0),
                static_cast<ssize_t>(std::strlen(piece)));
    }
  });
  char buf[10];
  EXPECT_EQ(CCorvane::RecvEx(sp.fd[1], buf, 10, 5, false), 10);
  sender.join();
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
}

TEST(Socket, RecvExTimeoutsAndErrors) {
  SocketPair sp;
  char buf[4];
  EXPECT_EQ(CCorvane::RecvEx(sp.fd[1], buf, 0, 1, false), 0);  // nothing wanted

  // One deadline for the whole receive, even though a byte arrives in the middle.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    send(sp.fd[0], "x", 1, 0);
  });
  const auto start = std::chrono::steady_clock::now();
  // A timeout gives 0 even though one of the four bytes has arrived by then, so the result is not
  // a count of partial data.
  EXPECT_EQ(CCorvane::RecvEx(sp.fd[1], buf, 4, 1, false), 0);
  // The time is taken before the join, so waiting for the sender thread does not count towards it.
  const auto waited = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(1800));

  // A peer that closes early ends the receive with -1.
  send(sp.fd[0], "ab", 2, 0);
  // Bytes already sent stay readable after the close. They fall short of the four wanted, so the
  // receive goes on and meets the end of the stream.
  close(sp.fd[0]);
  sp.fd[0] = -1;
  EXPECT_EQ(CCorvane::RecvEx(sp.fd[1], buf, 4, 2, false), -1);
  EXPECT_EQ(CCorvane::RecvEx(-5, buf, 4, 1, false), -1);  // bad descriptor
}

TEST(Socket, RecvExWorksOnDescriptorsAbove1024) {
  SocketPair sp;
  // F_DUPFD returns the lowest free number from 1500 up, or fails if the process limit is below
  // that. Such a number lies outside the 1024 descriptors of an fd_set, so a wait built on select
  // could not handle it.
  const int high = fcntl(sp.fd[1], F_DUPFD, 1500);
  if (high < 0) GTEST_SKIP() << "descriptor limit too low";
  send(sp.fd[0], "data", 4, 0);
  char buf[4];
  EXPECT_EQ(CCorvane::RecvEx(high, buf, 4, 2, false), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  // SocketPair knows only its own two descriptors, so the duplicate is closed by hand.
  close(high);
}
