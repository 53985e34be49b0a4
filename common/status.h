// Error values for fallible calls: a message that names the step, the
// object and the system's error, and Result<T> for a value or that error.
// Plain values, no shared state: safe to pass between threads.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vorn {

class Status {
 public:
  Status() = default;
  static Status Error(std::string message) { return Status(std::move(message)); }
  // "open /dev/ttyS1: Device or resource busy (os error 16)"
  static Status Errno(std::string_view step, std::string_view object, int err);

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

// Text of an errno value in the form the suite prints everywhere:
// "Address already in use (os error 98)".
std::string OsErrorText(int err);

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Status error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Status& status() const { return std::get<1>(v_); }
  const std::string& error() const { return status().message(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace vorn
