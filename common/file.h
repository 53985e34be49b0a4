// Reading a whole file: configuration, key and certificate files. Blocks
// the calling thread; no shared state, so any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace vorn {

// Opens `path` and reads it to its end, bytes as they are. Errors name the
// step and the path: "open /etc/x: No such file or directory (os error 2)",
// "read /etc: Is a directory (os error 21)".
Result<std::string> ReadWholeFile(const std::string& path);

// Reads what is left of `fd` to its end; a failure reads
// "read <path>: <system error>". The read buffer is wiped afterwards, as
// key files pass through it.
Result<std::string> ReadToEnd(int fd, std::string_view path);

}  // namespace vorn
