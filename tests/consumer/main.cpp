// A minimal host: formats a message and catches a library exception by type.
#include <corvane/corvane.h>
#include <corvane/exception.h>

#include <iostream>

int main() {
  using namespace Kavrel::Corvane;
  const std::string text = CCorvane::Format("[%s]:[%s]", "x", "y");
  try {
    throw CExceptKeyNoFound("missing");
  } catch (const normal_except& e) {
    std::cout << text << ' ' << e.what() << '\n';
    return text == "[x]:[y]" ? 0 : 1;
  }
}
