// Key/value fields on a line: the text file's documented form, the JSON-lines file read back
// by jq whatever the input holds, and syslog's structured data as rsyslog parses it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <corvane/log.h>

#include "support/log_support.h"
#include "support/rsyslog_support.h"

using namespace Kavrel::Corvane;

namespace {

// What `command` prints on standard output, and whether it exited 0.
std::string Output(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int status = pclose(p);
  if (ok != nullptr) *ok = status == 0;
  return out;
}

// The text after the stamp of each line of `path` that begins with "[stamp]:[Info]:[".
std::vector<std::string> InfoLines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : logtest::Lines(path)) {
    const std::size_t at = line.find("]:[Info]:[");
    if (at != std::string::npos && line.find("Set Log Level To") == std::string::npos) {
      out.push_back(line.substr(at + 2));
    }
  }
  return out;
}

class FieldsTest : public logtest::LogTest {};

TEST_F(FieldsTest, FileLineCarriesFieldsInTheirDocumentedForm) {
  struct Case {
    std::string key, value, text;
  };
  const std::vector<Case> cases = {
      {"user", "alice", " user=alice"},
      {"note", "two words", " note=\"two words\""},
      {"empty", "", " empty=\"\""},
      {"q", "a\"b\\c", " q=\"a\\\"b\\\\c\""},
      {"eq", "a=b", " eq=\"a=b\""},
      {"lines", "x\ny\r\tz", " lines=\"x\\ny\\r\\tz\""},
      {"ctl", std::string("\x01\x7f", 2), " ctl=\"\\x01\\x7f\""},
      {"utf", "caf\xc3\xa9", " utf=\"caf\xc3\xa9\""},
      {"bad key!", "v", " bad_key_=v"},
      {"", "v", " _=v"},
      {std::string(40, 'k'), "v", " " + std::string(32, 'k') + "=v"},
  };
  CLog log;
  const std::string path = dir_ + "/f.log";
  log.Initialize(path, false, All, ONEFILE, false);
  for (const Case& c : cases) log.Info("m", {{c.key, c.value}});
  // Numbers and bools, several fields in order, and a line without fields as it always was.
  log.Info("request done", {{"user", "alice"}, {"ms", 12}, {"ratio", 2.5}, {"ok", true}});
  log.Info("plain");
  log.Info(std::string("with {} braces"), {{"n", -7LL}});
  log.End();
  const std::vector<std::string> lines = InfoLines(path);
  ASSERT_EQ(lines.size(), cases.size() + 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], "[Info]:[m]" + cases[i].text) << "key " << cases[i].key;
  }
  EXPECT_EQ(lines[cases.size()], "[Info]:[request done] user=alice ms=12 ratio=2.5 ok=true");
  EXPECT_EQ(lines[cases.size() + 1], "[Info]:[plain]");
  EXPECT_EQ(lines[cases.size() + 2], "[Info]:[with {} braces] n=-7");
}

TEST_F(FieldsTest, BelowTheLevelNothingIsWrittenAndASubclassSeesEveryText) {
  struct Seen : CLog {
    using CLog::Info;
    std::vector<std::string> texts;
    void Info(std::string strMsg) override {
      texts.push_back(strMsg);
      CLog::Info(std::move(strMsg));
    }
    ~Seen() override { End(); }
  };
  Seen log;
  const std::string path = dir_ + "/sub.log";
  log.Initialize(path, false, Warn, ONEFILE, false);
  log.Info("hidden", {{"a", 1}});
  log.Warn("shown", {{"a", 1}});
  log.SetConfiguration(std::string(), nullptr, nullptr, false);
  LOGLEVEL all = All;
  log.SetConfiguration(std::string(), nullptr, &all, false);
  log.Info("sub", {{"k", "v w"}});
  log.End();
  // The override sees every call, below the level too, as it does for the other text forms;
  // its level operation decides what is written.
  const std::vector<std::string> seen = {"hidden a=1", "sub k=\"v w\""};
  EXPECT_EQ(log.texts, seen);
  const std::string file = logtest::ReadFile(path);
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  EXPECT_NE(file.find("[Warn]:[shown a=1]\n"), std::string::npos) << file;
}

// The valid UTF-8 form jq reads back: bytes that are not valid UTF-8 become U+FFFD.
std::string AsJqReadsIt(const std::string& bytes) {
  // Only the invalid inputs the test uses: lone 0xff, 0xc3 cut short, an overlong '/'.
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0xff ||
        (c == 0xc3 &&
         (i + 1 == bytes.size() || (static_cast<unsigned char>(bytes[i + 1]) & 0xc0) != 0x80)) ||
        c == 0xc0 || c == 0xaf) {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

TEST_F(FieldsTest, JsonLinesAreOneValidObjectPerLineWhateverTheInput) {
  ASSERT_EQ(std::system("command -v jq >/dev/null"), 0) << "jq is not installed";
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls.push_back('\x7f');
  const std::vector<std::string> hostile = {
      "plain",
      "quote \" backslash \\ slash /",
      controls,
      "line\nfeed and\r\nCRLF",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff byte, cut \xc3",
      "overlong \xc0\xaf slash",
      std::string("nul \0 inside", 12),
      "{\"not\":\"json\"} ]}",
  };
  CLog log;
  const std::string path = dir_ + "/j.log";
  log.SetFileFormat(CLog::FileFormat::JsonLines);
  log.Initialize(path, false, All, ONEFILE, false);
  int tid = 0;
  std::thread t([&] {
    tid = static_cast<int>(syscall(SYS_gettid));
    for (const std::string& text : hostile) log.Warn(text, {{"v", text}, {text, "key"}});
  });
  t.join();
  log.Info("count", {{"n", 3}, {"ok", false}});
  log.End();

  // Every line parses on its own; as many objects as lines.
  bool ok = false;
  const std::string compact = Output("jq -c . '" + path + "'", &ok);
  ASSERT_TRUE(ok) << logtest::ReadFile(path);
  const std::vector<std::string> lines = logtest::Lines(path);
  EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), static_cast<long>(lines.size()));
  // The messages and values read back as given (invalid UTF-8 as U+FFFD), NUL-separated.
  const std::string got = Output(
      "jq -j 'select(.level == \"Warn\") | .message, \"\\u0001\", .fields.v, \"\\u0002\"' '" +
      path + "'");
  std::string expected;
  for (const std::string& text : hostile) {
    expected += AsJqReadsIt(text) + "\x01" + AsJqReadsIt(text) + "\x02";
  }
  EXPECT_EQ(got, expected);
  // time with microseconds and the offset, the level, the thread, fields only where given.
  const std::string meta =
      Output("jq -r 'select(.level == \"Warn\") | \"\\(.time) \\(.thread)\"' '" + path + "'");
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d )" +
                        std::to_string(tid) + "\n");
  std::size_t n = 0;
  for (std::size_t at = 0; at < meta.size(); ++n) {
    const std::size_t end = meta.find('\n', at) + 1;
    EXPECT_TRUE(std::regex_match(meta.substr(at, end - at), form)) << meta.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(n, hostile.size());
  EXPECT_EQ(Output("jq -c 'select(.message == \"count\") | .fields' '" + path + "'"),
            "{\"n\":\"3\",\"ok\":\"false\"}\n");
  // The markers and the level line: no level, no fields.
  EXPECT_EQ(Output("jq -r 'select(.level == null) | .message' '" + path + "'"),
            "[Info]:[Set Log Level To 0]\n" + g_strStart + "\n" + g_strEnd + "\n");
  EXPECT_EQ(Output("jq -r 'select(.fields == null) | .message' '" + path + "' | wc -l"), "3\n");
}

TEST_F(FieldsTest, SyslogCarriesFieldsAsStructuredDataRsyslogParses) {
  ASSERT_FALSE(rsyslogtest::RsyslogdPath().empty()) << "rsyslogd is not installed";
  ASSERT_EQ(std::system("command -v jq >/dev/null"), 0) << "jq is not installed";
  rsyslogtest::Rsyslogd collector;
  int port = -1;
  for (int attempt = 0; attempt < 3 && !collector.Running(); ++attempt) {
    port = rsyslogtest::FreeLoopbackPort();
    collector.Start(dir_, port);
  }
  ASSERT_TRUE(collector.Running()) << logtest::ReadFile(dir_ + "/rsyslogd.out");
  CLog log;
  log.Initialize(dir_ + "/sd.log", false, All, ONEFILE, false);
  ASSERT_EQ(log.EnableSyslog("127.0.0.1", port, "sdapp"), 0);
  const std::string hostile = "quote \" close ] back \\ caf\xc3\xa9";
  log.Info("request done", {{"user", "alice"}, {"ms", 12}, {"hostile", hostile}});
  log.Info("after");
  ASSERT_TRUE(logtest::WaitFor(
      [&] {
        for (const rsyslogtest::Received& r : collector.Messages()) {
          if (r.msg == "[Info]:[after]") return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  log.End();
  collector.Stop();
  // The lines the test logged (the level line and the start marker may be forwarded too, when
  // the writer reaches them after EnableSyslog).
  std::vector<std::string> msgs;
  for (const rsyslogtest::Received& r : collector.Messages()) {
    if (r.app == "sdapp" && r.msg.rfind("[Info]:[Set Log Level", 0) != 0 &&
        r.msg.find("Start---") == std::string::npos) {
      msgs.push_back(r.msg);
    }
  }
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "[Info]:[request done]") << "the fields are not in the message";
  const std::string sd = collector.structuredDataFile();
  const std::string q = "'.[\"rfc5424-sd\"][\"fields@32473\"]";
  EXPECT_EQ(Output("jq -j " + q + " | select(. != null) | .user, \"|\", .ms, \"|\", .hostile' '" +
                   sd + "'"),
            "alice|12|" + hostile);
}

}  // namespace
