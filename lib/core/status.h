// The library's one result type for anything that can fail: ok, or a code
// and a message for people. Callers ask with the predicates and never compare
// codes by hand; the message names the file and the system's reason.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kovra {

enum class StatusCode : uint8_t {
  kOk,
  kNotFound,          // no such file or directory, an unmapped drive
  kAmbiguous,         // several entries match a path component ignoring case
  kPermissionDenied,  // access refused, a read-only file system
  kBusy,              // another process holds it; it may end that
  kNoHandles,         // no descriptor free in this process or the system
  kInvalid,           // a request that can never succeed as made
  kTooLong,           // a path or name longer than its limit
  kNoSpace,           // the disk or a quota is full
  kEndOfFile,         // a read met the end of the file first
  kNoLocking,         // byte-range locking does not work on this file
  kUnsupported,       // the system does not offer this for these files
  kIoError,           // any other input or output failure
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status NotFound(std::string m) { return {StatusCode::kNotFound, std::move(m)}; }
  static Status Ambiguous(std::string m) {
    return {StatusCode::kAmbiguous, std::move(m)};
  }
  static Status PermissionDenied(std::string m) {
    return {StatusCode::kPermissionDenied, std::move(m)};
  }
  static Status Busy(std::string m) { return {StatusCode::kBusy, std::move(m)}; }
  static Status NoHandles(std::string m) {
    return {StatusCode::kNoHandles, std::move(m)};
  }
  static Status Invalid(std::string m) { return {StatusCode::kInvalid, std::move(m)}; }
  static Status TooLong(std::string m) { return {StatusCode::kTooLong, std::move(m)}; }
  static Status NoSpace(std::string m) { return {StatusCode::kNoSpace, std::move(m)}; }
  static Status EndOfFile(std::string m) {
    return {StatusCode::kEndOfFile, std::move(m)};
  }
  static Status NoLocking(std::string m) {
    return {StatusCode::kNoLocking, std::move(m)};
  }
  static Status Unsupported(std::string m) {
    return {StatusCode::kUnsupported, std::move(m)};
  }
  static Status IoError(std::string m) { return {StatusCode::kIoError, std::move(m)}; }

  bool ok() const { return code_ == StatusCode::kOk; }
  bool IsNotFound() const { return code_ == StatusCode::kNotFound; }
  bool IsAmbiguous() const { return code_ == StatusCode::kAmbiguous; }
  bool IsPermissionDenied() const { return code_ == StatusCode::kPermissionDenied; }
  bool IsBusy() const { return code_ == StatusCode::kBusy; }
  bool IsNoHandles() const { return code_ == StatusCode::kNoHandles; }
  bool IsInvalid() const { return code_ == StatusCode::kInvalid; }
  bool IsTooLong() const { return code_ == StatusCode::kTooLong; }
  bool IsNoSpace() const { return code_ == StatusCode::kNoSpace; }
  bool IsEndOfFile() const { return code_ == StatusCode::kEndOfFile; }
  bool IsNoLocking() const { return code_ == StatusCode::kNoLocking; }
  bool IsUnsupported() const { return code_ == StatusCode::kUnsupported; }
  bool IsIoError() const { return code_ == StatusCode::kIoError; }
  // Whether another process may end the failure, so that waiting can mend it.
  bool IsTransient() const { return IsBusy() || IsNoHandles(); }

  StatusCode code() const { return code_; }
  // "" for ok; otherwise what failed and why, for example
  // "open /srv/bbs/NODE.DAT: Permission denied".
  const std::string& message() const { return message_; }
  // "OK", or the message.
  std::string ToString() const { return ok() ? "OK" : message_; }

 private:
  Status(StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace kovra
