// Formatting, strings and the library's exception types.
#include <corvane/corvane.h>
#include <corvane/exception.h>
#include <corvane/luapacket.h>

#include <iostream>
#include <vector>

namespace cv = Kavrel::Corvane;

int main() {
  std::cout << cv::CCorvane::Format("[%s]:[%d]", "answer", 42) << '\n';  // [answer]:[42]

  std::vector<std::string> parts;
  cv::CCorvane::splitString("a,b,,c", parts, ",");  // a b c
  std::cout << parts.size() << " parts, trimmed: '" << cv::CCorvane::trim("  x  ") << "'\n";

  cv::CLuaPacket packet;
  try {
    packet.GetData("missing", true);
  } catch (const cv::CExceptKeyNoFound& e) {  // a normal_except, not a std::exception
    std::cout << e.what() << '\n';
  }
}
