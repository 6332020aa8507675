// When a symbolic link may be followed. Operators run the tools as root over
// directories that callers and door programs can write, so a link planted
// there must not lead root to a file the planter could not reach: a link is
// followed only when it is the operator's own (owned by root or by the user
// running the program) or when the file it leads to belongs to the link's
// owner, the rule of the kernel's protected_symlinks and of a safe path walk
// that refuses to pass from one owner's component to another's. The same
// rule holds for a directory reached through a link.
#pragma once

#include <cstdint>

namespace kovra {

// Whether a link owned by linkOwner that leads to a file or directory owned
// by targetOwner may be followed by a program running as runningUser.
constexpr bool MayFollowLink(uint32_t linkOwner, uint32_t targetOwner,
                             uint32_t runningUser) {
  return linkOwner == 0 || linkOwner == runningUser || linkOwner == targetOwner;
}

}  // namespace kovra
