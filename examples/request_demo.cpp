// request_demo: a small host that serves requests the way a server built on Corvane does.
//
// Each request line ("key=value&key=value", values percent-encoded) becomes a job of the thread
// pool. The job fills a user packet and a request packet, calls the script function
// HandleRequest with them and an empty response packet, prints the response as one line
// "key=value&..." in key order, and logs the outcome. The script reaches the library's
// ciphers, digests and encodings through host functions.
//
//   request_demo [--scripts DIR] [--logdir DIR] [--netlog PORT] [--syslog HOST:PORT]
//                [--workers N] [FILE | -]
//
// --syslog forwards the log to a syslog collector (RFC 5424 over TCP), e.g. 127.0.0.1:514.
//
// The Blowfish key of the encrypt/decrypt actions comes from the environment variable
// CORVANE_DEMO_KEY; without it those actions fail. Exit status: 0 when every request was
// answered, 1 when some request failed, 2 when the demo could not start.
#include <sys/stat.h>

#include <atomic>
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

using namespace Kavrel::Corvane;

namespace {

struct Options {
  std::string scripts = std::string(CORVANE_EXAMPLES_DIR) + "/scripts";
  std::string logdir = "logs";
  int netlog_port = 0;
  std::string syslog_host;  // empty: no syslog forwarding
  int syslog_port = 0;
  int workers = 2;
  std::string input = std::string(CORVANE_EXAMPLES_DIR) + "/requests.txt";
};

// Shared by the jobs. Jobs run one at a time in queue order, so the Lua host, the current
// request's error text and standard output are never used by two jobs at once.
struct Demo {
  CLog log;
  std::unique_ptr<CLua> lua;
  std::unique_ptr<CBlowFish> cipher;  // null without CORVANE_DEMO_KEY
  std::string script_error;           // set by the script's OnError through report_error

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
      *error = "bad percent escape in '" + in + "'";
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
  CCorvane::splitString(line, pairs, "&");
  if (pairs.empty()) {
    *error = "empty request";
    return false;
  }
  for (const std::string& pair : pairs) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "expected key=value, got '" + pair + "'";
      return false;
    }
    std::string key, value;
    if (!PercentDecode(pair.substr(0, eq), &key, error) ||
        !PercentDecode(pair.substr(eq + 1), &value, error)) {
      return false;
    }
    if (!fields->emplace(key, value).second) {
      *error = "field '" + key + "' given twice";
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

int LuaSha256Hex(lua_State* l) {
  CLua::PushString(l, CSHA256::Encode(CLua::GetString(l, 1, ""), false));
  return 1;
}

int LuaBase64Encode(lua_State* l) {
  CLua::PushString(l, CBase64::Encode(CLua::GetString(l, 1, "")));
  return 1;
}

// Returns the bytes, or nil and a reason for text that is not Base64.
int LuaBase64Decode(lua_State* l) {
  size_t size = 0;
  const char* text = luaL_checklstring(l, 1, &size);
  const std::string plain = CBase64::Decode(std::string(text, size));
  if (plain.empty() && size > 0) {
    lua_pushnil(l);
    lua_pushstring(l, "not valid Base64");
    return 2;
  }
  lua_pushlstring(l, plain.data(), plain.size());
  return 1;
}

CBlowFish& RequireCipher() {
  if (!g_demo->cipher) throw normal_except("no Blowfish key: set CORVANE_DEMO_KEY");
  return *g_demo->cipher;
}

int LuaBlowfishEncrypt(lua_State* l) {
  const std::string text = CLua::GetString(l, 1, "");
  CBlowFish& cipher = RequireCipher();
  const size_t padded = (text.size() + 7) / 8 * 8;
  std::vector<unsigned char> out(2 * padded + 1);
  cipher.Encrypt(reinterpret_cast<const unsigned char*>(text.c_str()), out.data(), text.size(),
                 CBlowFish::CBC);
  CLua::PushString(l, reinterpret_cast<const char*>(out.data()));
  return 1;
}

int LuaBlowfishDecrypt(lua_State* l) {
  const std::string hex = CLua::GetString(l, 1, "");
  CBlowFish& cipher = RequireCipher();
  std::vector<unsigned char> out(hex.size() / 2 + 1);
  cipher.Decrypt(reinterpret_cast<const unsigned char*>(hex.c_str()), out.data(), hex.size(),
                 CBlowFish::CBC);
  CLua::PushString(l, reinterpret_cast<const char*>(out.data()));
  return 1;
}

int LuaReportError(lua_State* l) {
  g_demo->script_error = CLua::GetString(l, 1, "script error");
  return 0;
}

// Load and run errors of the handler script arrive here as a report with a call stack.
void OnLuaError(std::string report) {
  std::string flat = CCorvane::Replace(CCorvane::Replace(report, "\r\n", " "), "\n", " ");
  g_demo->log.Error(CCorvane::trim(flat));
  std::fprintf(stderr, "request_demo: %s\n", CCorvane::trim(flat).c_str());
}

// ---- The job ----

// A packet whose entries the host can walk, to print the whole response.
class ResponsePacket : public CLuaPacket {
 public:
  const std::map<std::string, std::string>& Entries() const { return m_oDataMap; }
};

bool Serve(const Job& job, std::string* error) {
  std::map<std::string, std::string> fields;
  if (!ParseRequest(job.line, &fields, error)) return false;

  CLuaPacket user, request;
  ResponsePacket response;
  for (const auto& [key, value] : fields) {
    if (key == "user") {
      user.SetData("name", value);
    } else {
      request.SetData(key, value);
    }
  }
  g_demo->script_error.clear();
  if (!g_demo->lua->RunFunction("HandleRequest", &user, &request, &response)) {
    *error = g_demo->script_error.empty() ? "the script failed" : g_demo->script_error;
    return false;
  }
  if (response.GetData("status", false) == "rejected") {
    *error = "rejected: " + response.GetData("error", false);
    return false;
  }
  const std::map<std::string, std::string>& answer = response.Entries();
  std::cout << ResponseLine(answer) << std::endl;
  g_demo->log.Info("request " + std::to_string(job.number) + " answered: " + ResponseLine(answer));
  return true;
}

void* RunJob(void* param) {
  std::unique_ptr<Job> job(static_cast<Job*>(param));
  std::string error;
  bool ok = false;
  try {
    ok = Serve(*job, &error);
  } catch (const normal_except& e) {
    error = e.what();
  }
  if (!ok) {
    g_demo->failed++;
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

int Usage() {
  std::fprintf(stderr,
               "usage: request_demo [--scripts DIR] [--logdir DIR] [--netlog PORT] "
               "[--syslog HOST:PORT] [--workers N] [FILE | -]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "request_demo: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--syslog") {
      const char* v = value("--syslog");
      if (v == nullptr) return false;
      // HOST:PORT, the host in brackets when it is an IPv6 address ([::1]:514).
      const std::string target = v;
      const std::size_t colon = target.rfind(':');
      std::string host = colon == std::string::npos ? "" : target.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      const std::string port = colon == std::string::npos ? "" : target.substr(colon + 1);
      char* end = nullptr;
      const long n = std::strtol(port.c_str(), &end, 10);
      if (host.empty() || port.empty() || *end != '\0' || n < 1 || n > 65535) {
        std::fprintf(stderr, "request_demo: --syslog wants HOST:PORT, got '%s'\n", v);
        return false;
      }
      options->syslog_host = host;
      options->syslog_port = static_cast<int>(n);
    } else if (arg == "--scripts" || arg == "--logdir" || arg == "--netlog" || arg == "--workers") {
      const char* v = value(arg.c_str());
      if (v == nullptr) return false;
      if (arg == "--scripts") options->scripts = v;
      if (arg == "--logdir") options->logdir = v;
      if (arg == "--netlog" || arg == "--workers") {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (*v == '\0' || *end != '\0' || n < 1 || n > 65535) {
          std::fprintf(stderr, "request_demo: %s wants a number, got '%s'\n", arg.c_str(), v);
          return false;
        }
        (arg == "--netlog" ? options->netlog_port : options->workers) = static_cast<int>(n);
      }
    } else if (arg == "-h" || arg == "--help") {
      return false;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      std::fprintf(stderr, "request_demo: unknown option %s\n", arg.c_str());
      return false;
    } else {
      options->input = arg;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();

  struct stat st{};
  if (stat(options.scripts.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "request_demo: script folder '%s' does not exist\n",
                 options.scripts.c_str());
    return 2;
  }
  std::ifstream file;
  if (options.input != "-") {
    file.open(options.input);
    if (!file) {
      std::fprintf(stderr, "request_demo: cannot read requests from '%s'\n",
                   options.input.c_str());
      return 2;
    }
  }
  std::istream& in = options.input == "-" ? std::cin : file;

  Demo demo;
  g_demo = &demo;
  demo.log.Initialize(options.logdir, false, Info, DAY, false);
  if (options.netlog_port > 0) {
    demo.log.EnableNetworkLog(options.netlog_port);
    std::printf("network log: 127.0.0.1:%d\n", options.netlog_port);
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
    demo.cipher = std::make_unique<CBlowFish>(bytes.data(), bytes.size(), SBlock(0, 0));
  }

  demo.lua = std::make_unique<CLua>();
  demo.lua->SetScriptFolder(options.scripts);
  demo.lua->SetErrorHandle(OnLuaError);
  std::vector<LuaFunctionRegistr> functions = {
      {"sha256_hex", LuaSha256Hex},           {"base64_encode", LuaBase64Encode},
      {"base64_decode", LuaBase64Decode},     {"blowfish_encrypt", LuaBlowfishEncrypt},
      {"blowfish_decrypt", LuaBlowfishDecrypt}, {"report_error", LuaReportError}};
  demo.lua->AddFunctions(&functions);
  int status = 0;
  int queued = 0;
  if (!demo.lua->RunScript("handler")) {
    std::fprintf(stderr, "request_demo: cannot load handler.lua from '%s'\n",
                 options.scripts.c_str());
    status = 2;
  } else {
    CThreadPool::Run();
    CThreadPool::Initialize(options.workers);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (CCorvane::trim(line).empty() || line[0] == '#') continue;
      CThreadPool::EnqueTask(RunJob, new Job{++queued, line});
    }
    std::unique_lock<std::mutex> lock(demo.done_mutex);
    demo.done_cv.wait(lock, [&] { return demo.finished == queued; });
    if (demo.failed > 0) status = 1;
    demo.log.Info("served " + std::to_string(queued) + " requests, " +
                  std::to_string(demo.failed.load()) + " failed");
  }
  demo.log.End();
  CThreadPool::Exit();
  std::printf("log file: %s\n", demo.log.GetFileNameA().c_str());
  return status;
}
