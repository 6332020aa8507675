// The check of a whole installation at rest: every file of the system
// directory and of the node directories read as plain bytes, with no lock
// taken, while no other program uses them.
#pragma once

#include <string>
#include <vector>

namespace kovra::torture {

// What a check found wrong, one line per fault, each naming its file; empty
// when the installation is clean.
using Problems = std::vector<std::string>;

// Checks the installation made by kovra-mkinstall in root (root/system and
// root/node1 to root/node<nodes>): file lengths whole records of the right
// sizes, reserved bytes and flags zero, every name of both indexes well
// formed and reachable from its home slot, every queue's positions inside
// its ring, every header file's keys in order, and no byte-range lock held
// on any file. The torture's own check, from the bytes alone; the
// operator's check (kovra-check, in-process) follows it at the end of a run.
Problems CheckWholeInstallation(const std::string& root, int nodes);

}  // namespace kovra::torture
