// The library's exception types: normal_except, which carries a message and a result code, and
// the kinds derived from it.
#include "corvane/exception.h"

#include <utility>

namespace Kavrel {
namespace Corvane {

normal_except::normal_except() : m_hResult(0) {}

normal_except::normal_except(std::string message)
    : m_hResult(0), m_strMessage(std::move(message)) {}

normal_except::normal_except(std::string message, long result)
    : m_hResult(result), m_strMessage(std::move(message)) {}

normal_except::normal_except(const normal_except& other) = default;

normal_except& normal_except::operator=(const normal_except& other) = default;

normal_except::~normal_except() = default;

const char* normal_except::what() const { return m_strMessage.c_str(); }

CExceptKeyNoFound::CExceptKeyNoFound() = default;

CExceptKeyNoFound::CExceptKeyNoFound(std::string message) : normal_except() {
  m_strMessage = std::move(message);
}

CExceptKeyNoFound::CExceptKeyNoFound(std::string message, long result)
    : normal_except(std::move(message), result) {}

CExceptKeyNoFound::CExceptKeyNoFound(const CExceptKeyNoFound& other) = default;

CExceptKeyNoFound& CExceptKeyNoFound::operator=(const CExceptKeyNoFound& other) = default;

CExceptKeyNoFound::~CExceptKeyNoFound() = default;

}  // namespace Corvane
}  // namespace Kavrel
