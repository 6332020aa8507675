/*
 * Turns an errno value into a Status with a single switch: the message is built first, then moved
 * into whichever kind the code's case selects.
 */
#include "kovra/core/posix_errors.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace kovra {

Status StatusFromErrno(int err, const std::string& context) {
  std::string message = context;
  message += ": ";
  message += std::strerror(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Status::NotFound(std::move(message));
    case EACCES:
    case EPERM:
    case EROFS:
      return Status::PermissionDenied(std::move(message));
    // EACCES, which fcntl may also return for a lock held elsewhere, is taken by the case above
    // and so never becomes Busy.
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return Status::Busy(std::move(message));
    case EMFILE:
    case ENFILE:
      return Status::NoHandles(std::move(message));
    case ENAMETOOLONG:
      return Status::TooLong(std::move(message));
    case EINVAL:
    case EISDIR:
    case ELOOP:
    case EBADF:
    case EEXIST:
      return Status::Invalid(std::move(message));
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Status::NoSpace(std::move(message));
    // Codes not listed land here, EIO for one, and so does 0: callers test for success first.
    default:
      return Status::IoError(std::move(message));
  }
}

}  // namespace kovra
