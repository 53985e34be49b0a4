/*
 * Builds error texts as step, object, system text and errno number; an empty object is dropped
 * together with its space.
 */
#include "common/status.h"

#include <cstring>

#include <fmt/format.h>

namespace vorn {

std::string OsErrorText(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

Status Status::Errno(std::string_view step, std::string_view object, int err) {
  if (object.empty()) return Error(fmt::format("{}: {}", step, OsErrorText(err)));
  return Error(fmt::format("{} {}: {}", step, object, OsErrorText(err)));
}

}  // namespace vorn
