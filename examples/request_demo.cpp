// request_demo: a small host that serves requests the way a server built on Corvane does.
//
// Each request line ("key=value&key=value", values percent-encoded) becomes a job of the thread
// pool. The job fills a user packet and a request packet, calls the script function
// HandleRequest with them and an empty response packet, prints the request and its response
// (numbered), and logs the outcome. The script reaches the library's ciphers, digests and
// encodings through host functions that take and give every byte of a Lua string.
// `request_demo --help` describes the options, the request format and the exit codes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <corvane/Base64.h>
#include <corvane/blowfish.h>
#include <corvane/corvane.h>
#include <corvane/exception.h>
#include <corvane/log.h>
#include <corvane/lua.h>
#include <corvane/luapacket.h>
#include <corvane/sha.h>
#include <corvane/threadpool.h>

#include "terminal_text.h"

namespace cv = Kavrel::Corvane;

namespace {

constexpr char kHelp[] =
    R"(usage: request_demo [OPTIONS] [FILE | -]

Serves the requests in FILE (standard input for "-"; the sample requests.txt by default)
the way a server built on Corvane does: each request is a job of the thread pool that
calls the script function HandleRequest(user, request, response) of handler.lua with
three packets. Prints "request N: ..." and "response N: ..." for each request, and
"request N: error: ..." on standard error for a request that failed.

Options:
  --scripts DIR   folder of handler.lua (default: the sample scripts folder)
  --logdir DIR    folder of the daily log file (default: logs)
  --netlog PORT   also stream the log on 127.0.0.1:PORT (1-65535); watch it from another
                  terminal with:  logtail PORT
  --syslog HOST:PORT
                  also forward the log to a syslog collector (RFC 5424 over TCP), e.g.
                  127.0.0.1:514 or [::1]:514
  --workers N     pool workers (1-64, default 2); jobs run one at a time whatever N is
  -h, --help      this text

Requests: one per line, "key=value&key=value...", keys and values percent-encoded
(%41 is "A", %00 a zero byte). The field "user" goes into the user packet, the others
into the request packet. Empty lines, lines of blanks and lines whose first non-blank
character is '#' are skipped. Actions of handler.lua:
  action=hash&text=T        SHA-256 of T (every byte)
  action=encode&text=T      Base64 of T
  action=decode&data=B      the bytes of Base64 B: field "text", or field "hex" when
                            they hold a zero byte
  action=encrypt&text=T     Blowfish CBC of T as hexadecimal, with a round-trip check
  action=decrypt&cipher=H   the deciphered bytes: "text", or "hex" as for decode
Responses are printed as "key=value&..." in key order, values percent-encoded.

Environment:
  CORVANE_DEMO_KEY  the Blowfish key of encrypt and decrypt; without it they fail

The sample requests.txt and scripts/handler.lua are the examples/ folder of the build's
sources, or /usr/share/corvane-tools/ for the installed corvane-request-demo.

Exit status: 0 when every request was answered, 1 when some request failed,
2 when the demo could not start (bad option, missing file or scripts, no network log).
)";

// Where the sample requests and scripts are: share/corvane-tools/ beside the program's own
// bin/ when it was installed (the corvane-tools package), else the examples/ folder of the
// sources it was built from.
std::string SampleDir() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    const std::string installed = dir + "/../share/corvane-tools";
    struct stat st {};
    if (stat((installed + "/scripts").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return installed;
  }
  return CORVANE_EXAMPLES_DIR;
}

// Untrusted text is shown at most this long in messages, the log and the terminal: a field,
// and a whole error message (which may hold a field and a script's call stack).
constexpr size_t kShownBytes = 256;
constexpr size_t kShownErrorBytes = 1024;

struct Options {
  std::string scripts = SampleDir() + "/scripts";
  std::string logdir = "logs";
  int netlog_port = 0;
  std::string syslog_host;  // empty: no syslog forwarding
  int syslog_port = 0;
  int workers = 2;
  std::string input = SampleDir() + "/requests.txt";
};

// Shared by the jobs. Jobs run one at a time in queue order, so the Lua host, the current
// request's error text and standard output are never used by two jobs at once.
struct Demo {
  cv::CLog log;
  std::unique_ptr<cv::CLua> lua;
  std::unique_ptr<cv::CBlowFish> cipher;  // null without CORVANE_DEMO_KEY
  std::string script_error;               // set by the script's OnError through report_error

  std::mutex done_mutex;  // guards `finished`
  std::condition_variable done_cv;
  int finished = 0;
  std::atomic<int> failed{0};
};

Demo* g_demo = nullptr;

struct Job {
  int number;
  std::string line;
};

// ---- Showing untrusted text ----

// Every control character escaped (line feed and tab too, terminal_text.h), so a text cannot
// start a line of its own or drive a terminal; other text unchanged.
using terminal_text::EscapeControls;

// EscapeControls of at most `limit` bytes of `in`, with a marker saying how much was left out.
std::string Quote(const std::string& in, size_t limit = kShownBytes) {
  if (in.size() <= limit) return EscapeControls(in);
  return EscapeControls(in.substr(0, limit)) + "...[" + std::to_string(in.size() - limit) +
         " more bytes]";
}

// ---- Request lines ----

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(const std::string& in, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      *error = "bad percent escape in '" + Quote(in) + "'";
      return false;
    }
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Percent-encodes what would make the line ambiguous or unprintable.
std::string PercentEncode(const std::string& in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '&' || c == '=') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ParseRequest(const std::string& line, std::map<std::string, std::string>* fields,
                  std::string* error) {
  std::vector<std::string> pairs;
  cv::CCorvane::splitString(line, pairs, "&");
  if (pairs.empty()) {
    *error = "empty request";
    return false;
  }
  for (const std::string& pair : pairs) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "expected key=value, got '" + Quote(pair) + "'";
      return false;
    }
    std::string key, value;
    if (!PercentDecode(pair.substr(0, eq), &key, error) ||
        !PercentDecode(pair.substr(eq + 1), &value, error)) {
      return false;
    }
    if (!fields->emplace(key, value).second) {
      *error = "field '" + Quote(key) + "' given twice";
      return false;
    }
  }
  return true;
}

std::string ResponseLine(const std::map<std::string, std::string>& fields) {
  std::string line;
  for (const auto& [key, value] : fields) {
    if (!line.empty()) line += '&';
    line += PercentEncode(key) + '=' + PercentEncode(value);
  }
  return line;
}

// ---- Host functions the script calls ----
//
// CLua::GetString and PushString stop at the first zero byte; these functions read and push
// Lua strings with their lengths instead, so every byte of a request reaches the library.

std::string ArgBytes(lua_State* l, int index) {
  size_t size = 0;
  const char* data = luaL_optlstring(l, index, "", &size);
  return std::string(data, size);
}

int PushBytes(lua_State* l, const std::string& bytes) {
  lua_pushlstring(l, bytes.data(), bytes.size());
  return 1;
}

int LuaSha256Hex(lua_State* l) { return PushBytes(l, cv::CSHA256::Encode(ArgBytes(l, 1), false)); }

int LuaBase64Encode(lua_State* l) { return PushBytes(l, cv::CBase64::Encode(ArgBytes(l, 1))); }

// Returns the bytes, or nil and a reason for text that is not Base64.
int LuaBase64Decode(lua_State* l) {
  const std::string text = ArgBytes(l, 1);
  const std::string plain = cv::CBase64::Decode(text);
  if (plain.empty() && !text.empty()) {
    lua_pushnil(l);
    lua_pushstring(l, "not valid Base64");
    return 2;
  }
  return PushBytes(l, plain);
}

cv::CBlowFish& RequireCipher() {
  if (!g_demo->cipher) throw cv::normal_except("no Blowfish key: set CORVANE_DEMO_KEY");
  return *g_demo->cipher;
}

// Blowfish CBC of every byte, padded with spaces to whole blocks as the library's text form
// pads, as upper-case hexadecimal. The empty text gives the empty text.
int LuaBlowfishEncrypt(lua_State* l) {
  std::string bytes = ArgBytes(l, 1);
  const cv::CBlowFish& cipher = RequireCipher();
  if (bytes.empty()) return PushBytes(l, "");
  if (bytes.size() > INT_MAX / 4) throw cv::normal_except("text too long to encipher");
  bytes.resize((bytes.size() + 7) / 8 * 8, ' ');
  std::vector<unsigned char> block(bytes.begin(), bytes.end());
  cipher.Encrypt(block.data(), block.size(), cv::CBlowFish::CBC);
  std::vector<char> hex(2 * block.size() + 1);
  cv::CBlowFish::CharStr2HexStr(block.data(), hex.data(), static_cast<int>(block.size()));
  return PushBytes(l, std::string(hex.data(), 2 * block.size()));
}

// The bytes of a ciphertext made by blowfish_encrypt, without the trailing padding spaces.
int LuaBlowfishDecrypt(lua_State* l) {
  const std::string hex = ArgBytes(l, 1);
  const cv::CBlowFish& cipher = RequireCipher();
  if (hex.empty()) return PushBytes(l, "");
  if (hex.size() % 2 != 0) throw cv::normal_except("ciphertext has an odd number of digits");
  std::vector<unsigned char> block(hex.size() / 2);
  for (size_t i = 0; i < block.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw cv::normal_except("ciphertext is not hexadecimal");
    block[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  cipher.Decrypt(block.data(), block.size(), cv::CBlowFish::CBC);  // whole blocks or throws
  size_t size = block.size();
  while (size > 0 && block[size - 1] == ' ') --size;
  return PushBytes(l, std::string(block.begin(), block.begin() + static_cast<long>(size)));
}

int LuaReportError(lua_State* l) {
  g_demo->script_error = ArgBytes(l, 1);
  return 0;
}

// Load and run errors of the handler script arrive here as a report with a call stack.
void OnLuaError(std::string report) {
  const std::string flat = Quote(cv::CCorvane::trim(cv::CCorvane::Replace(
                                     cv::CCorvane::Replace(report, "\r\n", " "), "\n", " ")),
                                 kShownErrorBytes);
  g_demo->log.Error(flat);
  std::fprintf(stderr, "request_demo: %s\n", flat.c_str());
}

// ---- The job ----

// A packet whose entries the host can walk, to print the whole response.
class ResponsePacket : public cv::CLuaPacket {
 public:
  const std::map<std::string, std::string>& Entries() const { return m_oDataMap; }
};

bool Serve(const Job& job, std::string* error) {
  std::map<std::string, std::string> fields;
  if (!ParseRequest(job.line, &fields, error)) return false;

  cv::CLuaPacket user, request;
  ResponsePacket response;
  for (const auto& [key, value] : fields) {
    if (key == "user") {
      user.SetData("name", value);
    } else {
      request.SetData(key, value);
    }
  }
  g_demo->script_error.clear();
  // The three-packet form reports a failure by its false result alone: the text comes from
  // the script's OnError, which hands it over through report_error.
  if (!g_demo->lua->RunFunction("HandleRequest", &user, &request, &response)) {
    *error = g_demo->script_error.empty() ? "the script failed" : g_demo->script_error;
    return false;
  }
  if (response.GetData("status", false) == "rejected") {
    *error = "rejected: " + response.GetData("error", false);
    return false;
  }
  const std::string answer = ResponseLine(response.Entries());
  std::printf("response %d: %s\n", job.number, answer.c_str());
  std::fflush(stdout);
  g_demo->log.Info("request " + std::to_string(job.number) + " answered: " + Quote(answer));
  return true;
}

void* RunJob(void* param) {
  std::unique_ptr<Job> job(static_cast<Job*>(param));
  std::printf("request %d: %s\n", job->number, Quote(job->line).c_str());
  std::fflush(stdout);
  std::string error;
  bool ok = false;
  try {
    ok = Serve(*job, &error);
  } catch (const cv::normal_except& e) {
    error = e.what();
  }
  if (!ok) {
    g_demo->failed++;
    // Errors may carry text of the request or of the script: never a line break in them.
    error = Quote(error, kShownErrorBytes);
    std::fprintf(stderr, "request %d: error: %s\n", job->number, error.c_str());
    g_demo->log.Error("request " + std::to_string(job->number) + " failed: " + error);
  }
  {
    std::lock_guard<std::mutex> lock(g_demo->done_mutex);
    g_demo->finished++;
  }
  g_demo->done_cv.notify_all();
  return nullptr;
}

// A line with nothing to serve: empty, blanks only, or a comment.
bool Skipped(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r\f\v");
  return first == std::string::npos || line[first] == '#';
}

enum class Parse { kRun, kHelp, kError };

// Reads a whole number in [low, high]; on failure says why on standard error.
bool ReadNumber(const char* text, long low, long high, const char* what, int* out) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || n < low || n > high) {
    std::fprintf(stderr, "request_demo: %s must be %ld\u2013%ld, got '%s'\n", what, low, high,
                 EscapeControls(text).c_str());
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

// Reads HOST:PORT, the host in brackets when it is an IPv6 address ([::1]:514).
bool ReadTarget(const char* text, std::string* host, int* port) {
  const std::string target = text;
  const size_t colon = target.rfind(':');
  std::string name = colon == std::string::npos ? "" : target.substr(0, colon);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) {
    std::fprintf(stderr, "request_demo: --syslog wants HOST:PORT, got '%s'\n",
                 EscapeControls(target).c_str());
    return false;
  }
  *host = name;
  return ReadNumber(target.c_str() + colon + 1, 1, 65535, "--syslog port", port);
}

Parse ParseOptions(int argc, char** argv, Options* options) {
  bool have_input = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Parse::kHelp;
    if (arg == "--scripts" || arg == "--logdir" || arg == "--netlog" || arg == "--workers" ||
        arg == "--syslog") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "request_demo: %s needs a value\n", arg.c_str());
        return Parse::kError;
      }
      const char* v = argv[++i];
      if (arg == "--scripts") options->scripts = v;
      if (arg == "--logdir") options->logdir = v;
      if (arg == "--netlog" && !ReadNumber(v, 1, 65535, "port", &options->netlog_port)) {
        return Parse::kError;
      }
      if (arg == "--workers" && !ReadNumber(v, 1, 64, "--workers", &options->workers)) {
        return Parse::kError;
      }
      if (arg == "--syslog" && !ReadTarget(v, &options->syslog_host, &options->syslog_port)) {
        return Parse::kError;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "request_demo: unknown option %s\n", EscapeControls(arg).c_str());
      return Parse::kError;
    } else if (have_input) {
      std::fprintf(stderr, "request_demo: one request file only\n");
      return Parse::kError;
    } else {
      options->input = arg;
      have_input = true;
    }
  }
  return Parse::kRun;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (ParseOptions(argc, argv, &options)) {
    case Parse::kHelp:
      std::fputs(kHelp, stdout);
      return 0;
    case Parse::kError:
      std::fprintf(stderr, "try 'request_demo --help'\n");
      return 2;
    case Parse::kRun:
      break;
  }

  struct stat st {};
  if (stat(options.scripts.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "request_demo: script folder '%s' does not exist\n",
                 options.scripts.c_str());
    return 2;
  }
  std::ifstream file;
  if (options.input != "-") {
    file.open(options.input);
    if (!file) {
      std::fprintf(stderr, "request_demo: cannot read requests from '%s'\n", options.input.c_str());
      return 2;
    }
  }
  std::istream& in = options.input == "-" ? std::cin : file;

  Demo demo;
  g_demo = &demo;
  demo.log.Initialize(options.logdir, false, cv::Info, cv::DAY, false);
  if (options.netlog_port > 0) {
    if (demo.log.EnableNetworkLog(options.netlog_port, "127.0.0.1") != 0) {
      std::fprintf(stderr, "request_demo: network log: cannot listen on 127.0.0.1:%d\n",
                   options.netlog_port);
      demo.log.End();
      return 2;
    }
    std::printf("network log: 127.0.0.1:%d (watch it with: logtail %d)\n", options.netlog_port,
                options.netlog_port);
    std::fflush(stdout);
  }
  if (!options.syslog_host.empty()) {
    const bool connected =
        demo.log.EnableSyslog(options.syslog_host, options.syslog_port, "request_demo") == 0;
    std::printf("syslog: %s:%d%s\n", options.syslog_host.c_str(), options.syslog_port,
                connected ? "" : " (not reachable yet; retrying in the background)");
    std::fflush(stdout);
  }
  if (const char* key = std::getenv("CORVANE_DEMO_KEY"); key != nullptr && *key != '\0') {
    std::vector<unsigned char> bytes(key, key + std::strlen(key));
    demo.cipher = std::make_unique<cv::CBlowFish>(bytes.data(), bytes.size(), SBlock(0, 0));
  }

  demo.lua = std::make_unique<cv::CLua>();
  demo.lua->SetScriptFolder(options.scripts);
  demo.lua->SetErrorHandle(OnLuaError);
  std::vector<cv::LuaFunctionRegistr> functions = {{"sha256_hex", LuaSha256Hex},
                                                   {"base64_encode", LuaBase64Encode},
                                                   {"base64_decode", LuaBase64Decode},
                                                   {"blowfish_encrypt", LuaBlowfishEncrypt},
                                                   {"blowfish_decrypt", LuaBlowfishDecrypt},
                                                   {"report_error", LuaReportError}};
  demo.lua->AddFunctions(&functions);
  int status = 0;
  int queued = 0;
  if (!demo.lua->RunScript("handler")) {
    std::fprintf(stderr, "request_demo: cannot load handler.lua from '%s'\n",
                 options.scripts.c_str());
    status = 2;
  } else {
    cv::CThreadPool::Run();
    cv::CThreadPool::Initialize(options.workers);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Skipped(line)) continue;
      cv::CThreadPool::EnqueTask(RunJob, new Job{++queued, line});
    }
    // Jobs report their end; the pool itself has no call that waits for them.
    std::unique_lock<std::mutex> lock(demo.done_mutex);
    demo.done_cv.wait(lock, [&] { return demo.finished == queued; });
    if (demo.failed > 0) status = 1;
    demo.log.Info("served " + std::to_string(queued) + " requests, " +
                  std::to_string(demo.failed.load()) + " failed");
  }
  demo.log.End();
  cv::CThreadPool::Exit();
  std::printf("log file: %s\n", demo.log.GetFileNameA().c_str());
  return status;
}
