// A real systemd-journald as a child process, started as a namespace instance of its own
// ("systemd-journald NAME": no systemd as PID 1 needed), for the journal output's tests; the
// entries are read back with `journalctl --namespace=NAME -o json`. Needs root (journald
// makes /run/systemd/journal.NAME and its journal files).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace journaldtest {

inline std::string JournaldPath() {
  for (const char* p : {"/usr/lib/systemd/systemd-journald", "/lib/systemd/systemd-journald"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return std::string();
}

class Journald {
 public:
  ~Journald() {
    Stop();
    Remove();
  }

  // Starts the instance NAME (letters, digits, '-'), its output to `log`; true once it says
  // it is ready (READY=1 on the notification socket it is given, as systemd hears it: its
  // socket can exist before it takes entries) and its native socket exists, within 30 s.
  bool Start(const std::string& name, const std::string& log) {
    name_ = name;
    // A socket left by an instance that ended would look like this one listening.
    unlink(Socket().c_str());
    const std::string binary = JournaldPath();
    if (binary.empty()) return false;
    const std::string notify = log + ".notify";
    const int ready = NotifySocket(notify);
    if (ready < 0) return false;
    std::string arg0 = binary, arg1 = name;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    // The environment with NOTIFY_SOCKET, made before the fork (the child only execs).
    std::vector<std::string> env{"NOTIFY_SOCKET=" + notify};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_ = out < 0 || in < 0 ? -1 : fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    const bool bReady = pid_ > 0 && WaitReady(ready);
    close(ready);
    unlink(notify.c_str());
    if (bReady) return true;
    Stop();
    return false;
  }

  // Ends journald (SIGTERM) and waits for it, so that what it received is in its files.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  // The instance's journal files and run directory, removed.
  void Remove() {
    if (name_.empty()) return;
    const std::string command = "rm -rf /var/log/journal/*." + name_ + " /run/log/journal/*." +
                                name_ + " /run/systemd/journal." + name_;
    if (std::system(command.c_str()) != 0) {
      // Nothing to remove, or no shell: the files stay.
    }
  }

  std::string Socket() const { return "/run/systemd/journal." + name_ + "/socket"; }

 private:
  // A datagram socket bound at `path`, for journald's READY=1; -1 on failure.
  static int NotifySocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Waits up to 30 s for READY=1 on `fd` and the native socket; false when journald ended.
  bool WaitReady(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool bReady = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char message[4096];
        const ssize_t n = recv(fd, message, sizeof message - 1, 0);
        if (n > 0) {
          message[n] = '\0';
          // READY=1 as one of the message's lines.
          const std::string text = "\n" + std::string(message) + "\n";
          bReady = bReady || text.find("\nREADY=1\n") != std::string::npos;
        }
      }
      struct stat st {};
      if (bReady && stat(Socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }

 public:
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace journaldtest
