#include "MountInfo.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

namespace platterly {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Fields are separated by single blanks; every other character, carriage
// returns, vertical tabs and form feeds in a mount point included, belongs to
// its field, as the kernel escapes only the blank, the tab, the line feed and
// the backslash.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return fields;
    start = blank + 1;
  }
}

bool parseDevice(const std::string& text, uint32_t& major, uint32_t& minor) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  try {
    size_t used = 0;
    major = static_cast<uint32_t>(std::stoul(text.substr(0, colon), &used));
    if (used != colon) return false;
    const std::string minorText = text.substr(colon + 1);
    minor = static_cast<uint32_t>(std::stoul(minorText, &used));
    return used == minorText.size();
  } catch (const std::exception&) {
    return false;
  }
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
// optional fields before "-" vary in number.
bool parseLine(const std::string& line, MountEntry& entry) {
  const std::vector<std::string> fields = splitFields(line);
  if (fields.size() < 7) return false;
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 2 >= fields.size()) return false;
  if (!parseDevice(fields[2], entry.deviceMajor, entry.deviceMinor)) return false;
  entry.mountPoint = decodeMountInfoField(fields[4]);
  entry.fileSystemType = decodeMountInfoField(fields[separator + 1]);
  entry.source = decodeMountInfoField(fields[separator + 2]);
  return true;
}

}  // namespace

std::string decodeMountInfoField(const std::string& field) {
  // The kernel escapes the backslash itself, so every backslash followed by
  // three octal digits in its table is one of its escapes (the blank, the
  // tab, the line feed, the backslash, and '#' where newer kernels add it).
  std::string decoded;
  decoded.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      decoded += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      decoded += field[i];
    }
  }
  return decoded;
}

std::vector<MountEntry> parseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::unordered_map<std::string, size_t> byMountPoint;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    MountEntry entry;
    if (!parseLine(line, entry)) continue;
    const auto known = byMountPoint.find(entry.mountPoint);
    if (known != byMountPoint.end()) {
      // A later mount on the same point hides the earlier one: only the
      // visible mount can be asked for its statistics.
      entries[known->second] = std::move(entry);
      continue;
    }
    byMountPoint.emplace(entry.mountPoint, entries.size());
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> readMountInfo(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parseMountInfo(text);
}

}  // namespace platterly
