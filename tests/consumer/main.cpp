// A minimal host: formats a message and catches a library exception by type; takes the
// logger's formatting form, so the build needs fmt through the library's link line.
#include <corvane/corvane.h>
#include <corvane/exception.h>
#include <corvane/log.h>

#include <iostream>

int main() {
  using namespace Kavrel::Corvane;
  const std::string text = CCorvane::Format("[%s]:[%s]", "x", "y");
  void (CLog::*info)(fmt::format_string<int>, int&&) = &CLog::Info<int>;
  if (info == nullptr) return 1;
  try {
    throw CExceptKeyNoFound("missing");
  } catch (const normal_except& e) {
    std::cout << text << ' ' << e.what() << '\n';
    return text == "[x]:[y]" ? 0 : 1;
  }
}
