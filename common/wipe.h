// Wiping secrets (passwords, key material) before their memory is given
// back, in a way the compiler cannot drop as a store nobody reads. Pure
// functions on the caller's memory; thread-safe.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

namespace vorn {

inline void WipeSecret(void* data, std::size_t size) { ::explicit_bzero(data, size); }

// Wipes the whole buffer, past the size too (a short text moved away
// leaves its bytes in the buffer it was stored in), and empties the text.
inline void WipeSecret(std::string& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace vorn
