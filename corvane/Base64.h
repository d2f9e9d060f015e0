// CBase64: Base64 with the standard alphabet and "=" padding (RFC 4648), no line breaks.
#pragma once

#include <string>

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

// Stateless Base64 codec; safe to call from several threads at once. Never throws.
class CORVANE_API CBase64 {
 public:
  // The Base64 text of every byte of `input` (zero bytes included), padded with "=" to a
  // multiple of 4 characters, on one line.
  static std::string Encode(const std::string& input);
  // The bytes the Base64 text `input` stands for. "=" counts as the value 0 wherever it stands;
  // a final "==" drops the last two decoded bytes and a final "=" the last one. Padding is
  // optional. Any character outside the alphabet and "=" (blanks and line breaks included), or
  // a length of the form 4k+1, gives the empty string.
  static std::string Decode(const std::string& input);
};

}  // namespace Corvane
}  // namespace Kavrel
