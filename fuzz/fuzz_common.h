// What every fuzz target shares: the property check that stops the run, and the helpers that
// cut libFuzzer's input into the pieces a target feeds to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fuzz_common {

// Stops the run (libFuzzer keeps the input as a crash) when a property does not hold.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// The `n` bytes at `p` as a string, zero bytes included.
inline std::string Bytes(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// An exactly sized heap copy of the `n` bytes at `p` followed by a terminator, so that
// AddressSanitizer sees any read past it.
inline std::unique_ptr<char[]> Terminated(const uint8_t* p, size_t n) {
  std::unique_ptr<char[]> s(new char[n + 1]);
  if (n > 0) std::memcpy(s.get(), p, n);
  s[n] = 0;
  return s;
}

// The input cut into `nParts` pieces at the byte `separator` (missing pieces are empty; the
// last piece keeps any further separators).
inline std::vector<std::string> Split(const uint8_t* data, size_t size, size_t nParts,
                                      uint8_t separator) {
  std::vector<std::string> parts(nParts);
  size_t part = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == separator && part + 1 < parts.size()) {
      ++part;
    } else {
      parts[part] += static_cast<char>(data[i]);
    }
  }
  return parts;
}

}  // namespace fuzz_common
