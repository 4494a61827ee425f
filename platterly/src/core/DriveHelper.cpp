/*
 * Turns the platform's mount table and disk descriptions into DriveInfo records. Each query opens
 * a fresh session through openMountTable, which also drops mount points that are not UTF-8, then
 * passes a mount's statistics to getDriveInfo. The full listing filters the records through
 * isValidDrive; a lookup by path returns its match unfiltered. Missing data does not raise an
 * error here: it leaves fields empty, and an empty name or path is what later keeps a record out
 * of the list.
 */
#include "DriveHelper.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "LogConsole.h"

namespace platterly {

namespace {

const std::string kVolumesPrefix = "/Volumes/";
const std::string kTimeMachineMarker = "com.apple.TimeMachine";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A text shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The part after the last "/", when something follows it.
std::string lastPathComponent(const std::string& path) {
  // "/Volumes/USB" gives "USB"; "/" and any path ending in a slash give an empty text, which
  // getDriveInfo replaces with "Untitled".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return {};
  return path.substr(slash + 1);
}

// A shared folder's source reads "//user@host/share": the host names it.
std::string networkShareName(const std::string& source) {
  // "//user@host/share" gives "host", and a source without "@", such as "//host/share", gives the
  // generic name. With "@" but no later slash the result is empty, and isValidDrive drops a record
  // without a name.
  const auto at = source.find('@');
  if (source.empty() || at == std::string::npos) return "Network Drive";
  const auto slash = source.find('/', at + 1);
  if (slash == std::string::npos) return {};
  return source.substr(at + 1, slash - at - 1);
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points past U+10FFFF.
bool isUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    uint32_t codePoint = byte;
    // The lead byte sets the sequence length and contributes its low bits. 0xF5 and above fall
    // into the three-byte branch below and are turned away by the check after the chain; 0x80 to
    // 0xC1 cannot start a character and fail at once.
    if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      codePoint = byte & 0x07;
    } else if (byte >= 0xE0) {
      length = 3;
      codePoint = byte & 0x0F;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      codePoint = byte & 0x1F;
    } else if (byte >= 0x80) {
      return false;
    }
    // Must come before the loop, which reads length - 1 bytes past i without a bounds check of its
    // own.
    if (byte >= 0xF5 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
      // 0xE9.
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Only the decoded value reveals these cases: E0 80 80 decodes to 0, which needs no three
    // bytes, and ED A0 80 to the surrogate 0xD800. Two-byte forms need no test, since their lead
    // byte starts at 0xC2.
    if ((length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) ||
        (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

// Bytes outside printable ASCII as "\xNN", so the log line stays readable
// text whatever the path holds.
std::string escapedForLog(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a name that literally contains "\x41" cannot be
    // confused with an escaped byte.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      escaped += c;
    } else {
      // Four characters and the terminator. The unsigned byte matters: a negative char would be
      // widened and print as more than two digits.
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      escaped += code;
    }
  }
  return escaped;
}

// JavaScript receives paths as text: a mount point that is not UTF-8 would
// reach it as a lossy string that names no file and matches no mount, so
// such mounts are not reported. Each one is told once per process, not on
// every call of a host that polls the drive list.
void reportUnreachableMountPoint(const std::string& mountPoint) {
  static std::mutex reportedMutex;
  static std::set<std::string> reported;
  {
    std::lock_guard<std::mutex> lock(reportedMutex);
    // insert reports false for a name already in the set. The lock covers only this check, so a
    // slow console does not hold up other threads.
    if (!reported.insert(mountPoint).second) return;
  }
  mixloom::logging::writeConsoleLine(
      mixloom::logging::ConsoleStream::error,
      "[DriveHelper] Leaving out a mount point whose name is not UTF-8: " + escapedForLog(mountPoint));
}

}  // namespace

DriveHelper::DriveHelper(bool trace) : DriveHelper(trace, systemDiskSessionFactory()) {}

// The factory is only stored; it runs once per query, in openMountTable.
DriveHelper::DriveHelper(bool trace, DiskSessionFactory factory) : trace_(trace), factory_(std::move(factory)) {}

void DriveHelper::setTrace(bool trace) { trace_ = trace; }

std::vector<DriveHelper::DriveInfo> DriveHelper::getDrives() const { return getMacOSDrives(); }

std::vector<DriveHelper::DriveInfo> DriveHelper::getMacOSDrives() const {
  std::vector<DriveInfo> drives;
  std::vector<MountEntry> table;
  std::unique_ptr<DiskSession> session = openMountTable(table);
  // Without a session the list is empty, which a caller cannot tell from a machine with no drives
  // to show.
  if (!session) return drives;
  for (size_t i = 0; i < table.size(); ++i) {
    logMessage("Checking volume " + std::to_string(i));
    // Statistics are read for each mount before the filter runs, so one that hangs stalls the
    // whole list even if it would have been left out.
    DriveInfo drive = getDriveInfo(*session, session->statistics(table[i]));
    if (isValidDrive(drive)) drives.push_back(std::move(drive));
  }
  return drives;
}

// Fills table only when a session exists; on null it stays as the caller passed it. The session is
// returned along with the table because getDriveInfo needs it for the later reads.
std::unique_ptr<DiskSession> DriveHelper::openMountTable(std::vector<MountEntry>& table) const {
  std::unique_ptr<DiskSession> session = factory_();
  if (!session) {
    logMessage("Failed to create disk arbitration session");
    return session;
  }
  table = session->mountTable();
  table.erase(std::remove_if(table.begin(), table.end(),
                             [](const MountEntry& entry) {
                               if (isUtf8(entry.mountPoint)) return false;
                               reportUnreachableMountPoint(entry.mountPoint);
                               return true;
                             }),
              table.end());
  logMessage("Found " + std::to_string(table.size()) + " mounted volumes");
  return session;
}

DriveHelper::DriveInfo DriveHelper::getDriveInfoByVolumePath(const std::string& volumePath) const {
  return getMacOSDriveInfo(volumePath);
}

DriveHelper::DriveInfo DriveHelper::getMacOSDriveInfo(const std::string& volumePath) const {
  DriveInfo drive;
  std::vector<MountEntry> table;
  std::unique_ptr<DiskSession> session = openMountTable(table);
  if (!session) return drive;
  for (const MountEntry& entry : table) {
    // The comparison is literal: "/Volumes/USB/" does not find a mount at "/Volumes/USB".
    // isValidDrive is not consulted, so a volume hidden from the list can still be described.
    if (entry.mountPoint == volumePath) {
      // Only the matching mount is asked for its statistics, so a hung
      // network mount elsewhere cannot stall the description of this one.
      drive = getDriveInfo(*session, session->statistics(entry));
      break;
    }
  }
  if (drive.volumePath.empty()) logMessage("No drive found with volume path: " + volumePath);
  return drive;
}

// Builds the record in stages: sizes and flags come from the statistics and access checks, name
// and type from the disk description. isExternal is computed last because it depends on type and
// isTimeMachine.
DriveHelper::DriveInfo DriveHelper::getDriveInfo(DiskSession& session, const FileSystemStatistics& fs) const {
  DriveInfo drive;
  if (trace_) logStatistics(fs);

  drive.volumePath = fs.f_mntonname;
  const uint64_t blockSize = fs.f_bsize;
  // Block counts times the block size: 262144 blocks of 4096 bytes are 1073741824 bytes, formatted
  // as "1.00 GB". Refused statistics leave zero counts and thus "0.00 B".
  drive.sizeBytes = blockSize * fs.f_blocks;
  drive.sizeFormatted = formatByteSize(drive.sizeBytes);
  drive.freeBytes = blockSize * fs.f_bfree;
  drive.freeFormatted = formatByteSize(drive.freeBytes);
  drive.availableBytes = blockSize * fs.f_bavail;
  drive.availableFormatted = formatByteSize(drive.availableBytes);

  // The type names count as network shares even when the session reports the mount as local.
  drive.isNetworkShare =
      !fs.local || fs.f_fstypename == "smbfs" || fs.f_fstypename == "afpfs" || fs.f_fstypename == "nfs";
  drive.isReadable = session.isAccessible(drive.volumePath, R_OK);
  drive.isWriteable = session.isAccessible(drive.volumePath, W_OK);
  drive.isTimeMachine = contains(drive.volumePath, kTimeMachineMarker.c_str()) ||
                        contains(fs.f_mntfromname, kTimeMachineMarker.c_str());

  const std::optional<DiskReference> disk = session.createDisk(fs);
  // The record goes back with its sizes but with name and type empty, so isValidDrive rejects it
  // while a lookup by path still returns it.
  if (!disk) {
    logMessage("Failed to create DADisk for " + fs.f_mntfromname);
    return drive;
  }

  const std::optional<DiskDescription> description = session.copyDescription(*disk);
  // A description takes precedence over the network flag. A local mount without one, such as a
  // memory file system, matches neither branch and keeps an empty name.
  if (description) {
    drive.name = CFStringToString(description->volumeName);
    if (drive.name.empty()) {
      drive.name = lastPathComponent(drive.volumePath);
      if (drive.name.empty()) drive.name = "Untitled";
    }
    drive.type = getDriveType(&*disk, description);
    // Only mounts below /Volumes/ can be external, and the type must have been recognised: "SD
    // Card" at "/Volumes/CARD" qualifies, "Unknown" at the same place does not.
    drive.isExternal = startsWith(drive.volumePath, kVolumesPrefix) && drive.type != "Unknown" &&
                       drive.volumePath != "/Volumes/Macintosh HD" && !drive.isTimeMachine;
  } else if (drive.isNetworkShare) {
    drive.name = networkShareName(fs.f_mntfromname);
    drive.type = "Network Drive";
  }
  return drive;
}

// Decides what the drive list shows. Unreadable and nameless volumes go first, then system,
// simulator, maintenance, disk image and Time Machine ones.
bool DriveHelper::isValidDrive(const DriveInfo& drive) const {
  if (drive.volumePath.empty() || drive.name.empty() || !drive.isReadable) return false;
  // Plain prefix and substring tests rather than std::regex: compiling a
  // pattern writes the locale's shared character cache, which several threads
  // asking at once would race on.
  static const char* const kSystemVolumes[] = {"Preboot", "Update", "Data", "VM", "iSCPreboot", "xarts", "Hardware"};
  static const char* const kMaintenanceNames[] = {"Recovery", "Update", "GoogleUpdater"};
  const std::string systemPrefix = "/System/Volumes/";
  if (startsWith(drive.volumePath, systemPrefix)) {
    // These are prefix tests on the remainder, so "Data" also covers "/System/Volumes/Data/home".
    const std::string rest = drive.volumePath.substr(systemPrefix.size());
    for (const char* volume : kSystemVolumes)
      if (startsWith(rest, volume)) return false;
  }
  if (startsWith(drive.volumePath, "/Library/Developer/CoreSimulator")) return false;
  // Matches anywhere in the volume name and is case-sensitive: "My Updates" is left out, "my
  // updates" is not.
  for (const char* name : kMaintenanceNames)
    if (contains(drive.name, name)) return false;
  if (drive.type == "Virtual Disk Image") return false;
  return !drive.isTimeMachine;
}

// The first matching rule wins, so the order matters: a USB reader whose model contains "SDXC" is
// an "SD Card" because that test precedes the USB one. Protocols without a rule, such as "SATA" or
// "NVMe", end as "Unknown".
std::string DriveHelper::getDriveType(const DiskReference* /*disk*/,
                                      const std::optional<DiskDescription>& description) const {
  if (!description) return "Unknown";
  const std::string protocol = CFStringToString(description->deviceProtocol);
  const std::string model = CFStringToString(description->deviceModel);
  logMessage("\tProtocol: " + protocol);
  logMessage("\tModel: " + model);

  if (protocol == "Secure Digital") return "SD Card";
  if (description->deviceModel && (contains(model, "SDXC") || contains(model, "Card Reader"))) return "SD Card";
  if ((protocol == "USB" || protocol == "Thunderbolt" || protocol == "PCI-Express") &&
      !contains(model, "APPLE SSD") && !contains(model, "Disk Image")) {
    return "External HDD";
  }
  // describeBlockDevice reports loop devices with exactly this pair of texts; changing one side
  // without the other would let them into the drive list.
  if (protocol == "Virtual Interface" && model == "Disk Image") return "Virtual Disk Image";
  return "Unknown";
}

std::string DriveHelper::CFStringToString(const std::optional<std::string>& text) {
  // A text that is not UTF-8 cannot be shown; the caller then falls back as
  // for a missing one.
  if (!text || !isUtf8(*text)) return {};
  // Trims both ends and keeps inner spaces: "  My Disk " becomes "My Disk". A text of nothing but
  // white space is empty, like a missing one.
  static const char kWhiteSpace[] = " \t\n\v\f\r";
  const auto first = text->find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return {};
  const auto last = text->find_last_not_of(kWhiteSpace);
  return text->substr(first, last - first + 1);
}

std::string DriveHelper::formatByteSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The bound on unit keeps the index inside kUnits, so larger values stay in TB: 2048 TB prints
  // as "2048.00 TB". Rounding happens after the unit is chosen, hence 1048575 bytes print as
  // "1024.00 KB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f %s", value, kUnits[unit]);
  return buffer;
}

void DriveHelper::logMessage(const std::string& message) const {
  // The switch is tested after the caller has built its text; getDriveInfo checks trace_ itself
  // before logStatistics to spare that work for the long dump.
  if (!trace_) return;
  mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, "[DriveHelper] " + message);
}

void DriveHelper::logStatistics(const FileSystemStatistics& fs) const {
  logMessage("=== Logging struct statfs for volume ===");
  logMessage("f_bsize (block size): " + std::to_string(fs.f_bsize));
  logMessage("f_iosize (optimal I/O size): " + std::to_string(fs.f_iosize));
  logMessage("f_blocks (total blocks): " + std::to_string(fs.f_blocks));
  logMessage("f_bfree (free blocks): " + std::to_string(fs.f_bfree));
  logMessage("f_bavail (available blocks): " + std::to_string(fs.f_bavail));
  logMessage("f_files (total inodes): " + std::to_string(fs.f_files));
  logMessage("f_ffree (free inodes): " + std::to_string(fs.f_ffree));
  logMessage("f_fsid (filesystem ID): " + std::to_string(fs.f_fsid[0]) + "," + std::to_string(fs.f_fsid[1]));
  logMessage("f_owner (owner UID): " + std::to_string(fs.f_owner));
  logMessage("f_type (filesystem type code): " + std::to_string(fs.f_type));
  logMessage("f_flags (mount flags): " + std::to_string(fs.f_flags));
  logMessage("f_fstypename (filesystem type name): " + fs.f_fstypename);
  logMessage("f_mntonname (mount point): " + fs.f_mntonname);
  logMessage("f_mntfromname (device name): " + fs.f_mntfromname);
  logMessage(std::string(38, '='));
}

}  // namespace platterly
