#include "vorn-a-test/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vorn::atest {

Result<UniqueFd> OpenLogFile(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Error("create " + dir + ": " + ec.message());
  std::string path = dir + "/vorn-a-test.log";
  // Not O_TRUNC: the file is emptied only once it is known to be a plain
  // file; O_NONBLOCK keeps a planted fifo from hanging the open.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return Status::Errno("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::Errno("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return Status::Error(path + ": not a plain file of its own, refusing to write it");
  if (::ftruncate(fd.get(), 0) != 0) return Status::Errno("truncate", path, errno);
  if (!SetNonBlocking(fd.get(), false)) return Status::Errno("fcntl", path, errno);
  return fd;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // CSI: parameters and intermediates, then one final byte.
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
    } else if (i + 1 < text.size() && text[i + 1] == ']') {
      // OSC: up to BEL or ST.
      i += 2;
      while (i < text.size() && text[i] != '\x07' &&
             !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\'))
        ++i;
      if (i < text.size() && text[i] == '\x1b') ++i;
    } else {
      ++i;  // two-byte sequence
    }
  }
  return out;
}

}  // namespace vorn::atest
