// A convenience header for hosts (no file of the library includes it): the standard headers
// most of the public headers use, and the library's shared definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvane/defines.h"
