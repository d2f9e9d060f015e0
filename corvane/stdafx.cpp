// Compiles the common include header once on its own, so a header that stops being
// self-contained fails here first.
#include "corvane/stdafx.h"
