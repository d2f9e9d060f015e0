// The common include header shared by the library's modules: the standard headers most of them
// use and the shared definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvane/defines.h"
