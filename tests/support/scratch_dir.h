// A fresh directory under /tmp for one test case, shared by the test programs.
#pragma once

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// Made by Make (and entered by Enter); Remove leaves it, if entered, and deletes it with
// everything in it.
class ScratchDir {
 public:
  // Makes /tmp/<prefix>_XXXXXX; false when it cannot be made.
  bool Make(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    path_ = tmpl;
    return true;
  }
  // Makes it as above and makes it the working directory, remembering the one before.
  bool Enter(const std::string& prefix) {
    if (getcwd(oldCwd_, sizeof oldCwd_) == nullptr || !Make(prefix)) return false;
    entered_ = chdir(path_.c_str()) == 0;
    return entered_;
  }
  // Goes back to the earlier working directory if it was entered, then deletes it; false
  // when either fails.
  bool Remove() {
    bool ok = true;
    if (entered_) ok = chdir(oldCwd_) == 0;
    entered_ = false;
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
    return ok && !error;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  char oldCwd_[PATH_MAX] = {};
  bool entered_ = false;
};

}  // namespace testsupport
