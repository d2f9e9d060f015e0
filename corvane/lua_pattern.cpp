#include "corvane/lua_pattern_internal.h"

namespace Kavrel {
namespace Corvane {

void InstallBoundedPatterns(lua_State* /*L*/) {}

}  // namespace Corvane
}  // namespace Kavrel
