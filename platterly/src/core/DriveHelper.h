#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DiskSession.h"

namespace platterly {

// Lists and describes mounted volumes. Holds no state besides its trace
// switch; every call opens a session of its own, so helpers on different
// worker threads never share anything. Calls may block on slow network
// mounts: never call from the JavaScript thread.
class DriveHelper {
 public:
  struct DriveInfo {
    std::string name;
    std::string volumePath;
    std::string type;  // "SD Card", "External HDD", "Virtual Disk Image", "Network Drive", "Unknown" or ""
    uint64_t sizeBytes = 0;
    std::string sizeFormatted;
    uint64_t freeBytes = 0;
    std::string freeFormatted;
    uint64_t availableBytes = 0;  // free space usable without privilege
    std::string availableFormatted;
    bool isNetworkShare = false;
    bool isReadable = false;
    bool isWriteable = false;
    bool isTimeMachine = false;
    bool isExternal = false;
  };

  explicit DriveHelper(bool trace = false);
  // Sessions come from factory instead of the machine (tests).
  DriveHelper(bool trace, DiskSessionFactory factory);

  void setTrace(bool trace);

  std::vector<DriveInfo> getDrives() const;
  // The listed volumes in mount-table order. Here and in getMacOSDriveInfo a
  // mount point that is not UTF-8 is passed over (one line on standard error
  // per process): as JavaScript text it would name no file.
  std::vector<DriveInfo> getMacOSDrives() const;
  DriveInfo getDriveInfoByVolumePath(const std::string& volumePath) const;
  // The mount whose mount point equals volumePath exactly, listed or not; a
  // fresh record (empty volumePath) when none does.
  DriveInfo getMacOSDriveInfo(const std::string& volumePath) const;
  DriveInfo getDriveInfo(DiskSession& session, const FileSystemStatistics& fs) const;
  bool isValidDrive(const DriveInfo& drive) const;
  std::string getDriveType(const DiskReference* disk, const std::optional<DiskDescription>& description) const;

  // A description text without surrounding white space; an absent text, or
  // one that is not UTF-8, is empty.
  static std::string CFStringToString(const std::optional<std::string>& text);
  // "1.50 KB": steps of 1024, two decimals, at most TB.
  static std::string formatByteSize(uint64_t bytes);

  void logMessage(const std::string& message) const;

 private:
  // A new session and its mount table; null when no session can be had.
  std::unique_ptr<DiskSession> openMountTable(std::vector<MountEntry>& table) const;
  void logStatistics(const FileSystemStatistics& fs) const;

  bool trace_;
  DiskSessionFactory factory_;
};

}  // namespace platterly
