// The library's exception types. They are deliberately not derived from std::exception:
// a host handler for std::exception does not catch them.
#pragma once

#include <string>

#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

// Root of every error the library throws. Thrown by value, caught by reference.
class CORVANE_API normal_except {
 public:
  // Empty message.
  normal_except();
  // Copies `message`; what() returns it.
  explicit normal_except(std::string message);
  // Message plus a result code carried along with the object.
  normal_except(std::string message, long result);
  // Copies the message and the result code.
  normal_except(const normal_except& other);
  normal_except& operator=(const normal_except& other);
  virtual ~normal_except();

  // The message as a NUL-terminated string, valid while this object lives unchanged.
  virtual const char* what() const;

 protected:
  long m_hResult;            // result code; copied, read by nothing in the library
  std::string m_strMessage;  // the text what() returns
};

// Thrown when a key is missing from a packet, so callers can tell that case apart by type.
class CORVANE_API CExceptKeyNoFound : public normal_except {
 public:
  CExceptKeyNoFound();
  // Stores `message`; what() returns it.
  explicit CExceptKeyNoFound(std::string message);
  CExceptKeyNoFound(std::string message, long result);
  CExceptKeyNoFound(const CExceptKeyNoFound& other);
  CExceptKeyNoFound& operator=(const CExceptKeyNoFound& other);
  ~CExceptKeyNoFound() override;
};

}  // namespace Corvane
}  // namespace Kavrel
