// Formatting, strings and the library's exception types.
#include <corvane/corvane.h>
#include <corvane/exception.h>
#include <corvane/luapacket.h>

#include <iostream>
#include <vector>

using namespace Kavrel::Corvane;

int main() {
  std::cout << CCorvane::Format("[%s]:[%d]", "answer", 42) << '\n';  // [answer]:[42]

  std::vector<std::string> parts;
  CCorvane::splitString("a,b,,c", parts, ",");  // a b c
  std::cout << parts.size() << " parts, trimmed: '" << CCorvane::trim("  x  ") << "'\n";

  CLuaPacket packet;
  try {
    packet.GetData("missing", true);
  } catch (const CExceptKeyNoFound& e) {  // a normal_except, not a std::exception
    std::cout << e.what() << '\n';
  }
}
