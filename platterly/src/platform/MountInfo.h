#pragma once

#include <string>
#include <vector>

#include "DiskSession.h"

namespace platterly {

// The kernel writes blanks, tabs, line feeds and backslashes in mount-table
// fields as a backslash and three octal digits ("\040", "\011", "\012",
// "\134"); this undoes that. Any other byte (a carriage return, a vertical
// tab, a form feed) stands in the field as it is.
std::string decodeMountInfoField(const std::string& field);

// Parses the text of a /proc/<pid>/mountinfo file; malformed lines are
// skipped. When several mounts share a mount point only the last one, which
// covers the others, is kept, at the place of the first.
std::vector<MountEntry> parseMountInfo(const std::string& text);

// Reads and parses the mountinfo file at path (the process's own is
// /proc/self/mountinfo); empty when it cannot be read.
std::vector<MountEntry> readMountInfo(const std::string& path);

}  // namespace platterly
