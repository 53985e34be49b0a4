/*
 * Reads files in 64 KiB pieces; ReadWholeFile only opens the path and leaves the loop to
 * ReadToEnd.
 */
#include "common/file.h"

#include <fcntl.h>

#include "common/fd.h"
#include "common/wipe.h"

namespace vorn {

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return Status::Errno("open", path, errno);
  return ReadToEnd(fd.get(), path);
}

Result<std::string> ReadToEnd(int fd, std::string_view path) {
  std::string text;
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    // Saved at once, because the wipe below could change errno before the message is built.
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  WipeSecret(buf, sizeof buf);
  if (err != 0) {
    // The part read before the failure may hold key bytes too.
    WipeSecret(text);
    return Status::Errno("read", path, err);
  }
  return text;
}

}  // namespace vorn
