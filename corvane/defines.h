// Shared definitions: the export macro and the run states of the pool and the logger.
#pragma once

// Marks a class or function as part of the library's public ABI. The library is built with
// hidden visibility, so only what carries this macro is exported from libcorvane.so
// (type information and vtables of exported classes included, so hosts catch by type).
#define CORVANE_API __attribute__((visibility("default")))

namespace Kavrel {
namespace Corvane {

// Run state of the thread pool and of each logger; stored in atomics.
typedef enum _em_RunStatus_ {
  Created = 0,  // constructed, not started
  Running = 1,  // started and serving
  Exit = 2      // asked to stop
} RUN_STATUS;

}  // namespace Corvane
}  // namespace Kavrel
