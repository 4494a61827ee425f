/*
 * Describes a block device, given by its major and minor numbers, from sysfs, udev's database and,
 * for the label, the file system itself. describeBlockDevice resolves the number to a sysfs
 * directory, finds the whole disk behind a partition, and fills protocol, model and volume name
 * from the first source that has each. The helpers return an empty optional for an absent value,
 * and that is what moves the search to the next source; a value that is present but empty ends it.
 */
#include "BlockDevices.h"

#include <blkid/blkid.h>

#include <filesystem>
#include <fstream>

namespace platterly {

namespace fs = std::filesystem;

namespace {

// Returns -1 for anything else, which lets decodeUdevValue test a digit before using it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> readFirstLine(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  // An empty file counts as absent, while a blank first line is a present, empty text. Padding is
  // kept here; DriveHelper trims it later.
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

std::optional<std::string> property(const std::map<std::string, std::string>& properties, const std::string& key) {
  const auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  return found->second;
}

// udev's plain values have unsafe characters replaced by "_"; the encoded
// ones keep the original bytes.
std::optional<std::string> encodedOrPlain(const std::map<std::string, std::string>& properties,
                                          const std::string& key) {
  // Matching depends on the encoded form: "Card\x20Reader" decodes to "Card Reader", which
  // getDriveType looks for, whereas the plain "Card_Reader" would not match.
  if (auto encoded = property(properties, key + "_ENC")) return decodeUdevValue(*encoded);
  return property(properties, key);
}

std::optional<std::string> ueventValue(const fs::path& device, const std::string& key) {
  std::ifstream file(device / "uevent");
  std::string line;
  while (std::getline(file, line)) {
    // The "=" is part of the comparison, so a longer key that merely begins with this one does not
    // match.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The label as the file system itself records it.
std::optional<std::string> probeLabel(const std::string& deviceNode) {
  // Opening the node needs read permission; without it the probe is null and the label simply
  // stays absent.
  blkid_probe probe = blkid_new_probe_from_filename(deviceNode.c_str());
  if (probe == nullptr) return std::nullopt;
  std::optional<std::string> label;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
  if (blkid_do_safeprobe(probe) == 0) {
    const char* value = nullptr;
    size_t length = 0;
    // value points into memory owned by the probe, so it is copied into label before the probe is
    // freed.
    if (blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value != nullptr) label = value;
  }
  blkid_free_probe(probe);
  return label;
}

// Tests run from the outermost connection inwards. devicePath must begin with "/", as the caller
// arranges, because the patterns match the start of a path component.
std::optional<std::string> protocolOf(const std::string& devicePath, const fs::path& disk,
                                      const std::map<std::string, std::string>& udev) {
  auto has = [&](const char* part) { return devicePath.find(part) != std::string::npos; };
  const std::string bus = property(udev, "ID_BUS").value_or("");
  // A stick or card reader on USB is USB whatever sits inside it.
  if (has("/usb") || bus == "usb") return "USB";
  if (disk.filename().string().rfind("mmcblk", 0) == 0 || has("/mmc_host/")) {
    // Soldered eMMC storage sits on the same host as a card slot.
    if (readFirstLine(disk / "device" / "type") == "MMC") return std::nullopt;
    return "Secure Digital";
  }
  if (has("/nvme/") || bus == "nvme") return "NVMe";
  if (has("/ata") || bus == "ata") return "SATA";
  return std::nullopt;
}

}  // namespace

std::string decodeUdevValue(const std::string& value) {
  std::string decoded;
  decoded.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // The bounds test comes first so that the three characters after the backslash exist. "\x20"
    // gives 2 * 16 + 0 = 32, a space; an incomplete or malformed escape is copied unchanged.
    // Decoded bytes are not examined again, so "\x5cx20" yields the literal text "\x20".
    if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' && hexDigit(value[i + 2]) >= 0 &&
        hexDigit(value[i + 3]) >= 0) {
      decoded += static_cast<char>(hexDigit(value[i + 2]) * 16 + hexDigit(value[i + 3]));
      i += 3;
    } else {
      decoded += value[i];
    }
  }
  return decoded;
}

std::map<std::string, std::string> readUdevProperties(const std::string& path) {
  std::map<std::string, std::string> properties;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, 2, "E:") != 0) continue;
    // Splits at the first "=", so a value may contain more of them: "E:ID_BUS=usb" has it at index
    // 8, giving a six-character key. A repeated key keeps its last value.
    const auto equals = line.find('=', 2);
    if (equals == std::string::npos) continue;
    properties[line.substr(2, equals - 2)] = line.substr(equals + 1);
  }
  return properties;
}

std::optional<DiskDescription> describeBlockDevice(const SystemPaths& paths, uint32_t major, uint32_t minor) {
  // Unreadable sysfs entries leave a text out; they never fail the call.
  std::error_code error;
  const std::string number = std::to_string(major) + ":" + std::to_string(minor);
  // Both paths are resolved through their symbolic links, otherwise the relative path computed
  // below would not be the device's place in the tree.
  const fs::path sysfsRoot = fs::canonical(paths.sysfs, error);
  if (error) return std::nullopt;
  const fs::path device = fs::canonical(sysfsRoot / "dev" / "block" / number, error);
  if (error) return std::nullopt;

  // A partition's model, transport and loop backing belong to its disk.
  const fs::path disk = fs::exists(device / "partition", error) ? device.parent_path() : device;
  const std::string devicePath = device.lexically_relative(sysfsRoot).generic_string();
  // Looked up by the device's own number and not its disk's, so a partition yields its own
  // file-system label.
  const std::map<std::string, std::string> udev = readUdevProperties(paths.udevData + "/b" + number);

  DiskDescription description;
  if (fs::exists(disk / "loop", error)) {
    description.deviceProtocol = "Virtual Interface";
    description.deviceModel = "Disk Image";
  } else {
    description.deviceProtocol = protocolOf("/" + devicePath, disk, udev);
    description.deviceModel = encodedOrPlain(udev, "ID_MODEL");
    if (!description.deviceModel) description.deviceModel = readFirstLine(disk / "device" / "model");
    if (!description.deviceModel) description.deviceModel = readFirstLine(disk / "device" / "name");
  }

  description.volumeName = encodedOrPlain(udev, "ID_FS_LABEL");
  if (!description.volumeName) {
    // The probe is the last resort, as it reads the device itself. When uevent names no node, the
    // sysfs directory name is used.
    const std::string node = ueventValue(device, "DEVNAME").value_or(device.filename().string());
    description.volumeName = probeLabel(paths.devices + "/" + node);
  }
  return description;
}

}  // namespace platterly
