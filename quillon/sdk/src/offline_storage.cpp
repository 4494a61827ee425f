// Removal of downloaded tracks and cached logins. Entries are examined with
// lstat, so a link inside the data folder is never followed to files that
// live elsewhere.
#include "dudovozi/offline_storage.h"

#include "dudovozi/asset_manager.h"
#include "dudovozi/os_file.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "dudovozi/client.h"
#include "dudovozi/client_details.h"
#include "dudovozi/config.h"
#include "dudovozi/data_store.h"
#include "dudovozi/logger.h"
#include "dudovozi/os_file.h"

namespace dudovozi {

namespace {

// Link stays apart from what it points to, so code that wants a File or Folder skips links unless
// it asks for them.
enum class Kind { File, Folder, Link, Other };

struct Entry {
    std::string name;
    Kind kind;
};

// A path that cannot be examined, such as one that has just vanished, is reported as Other, which
// the functions here leave alone.
Kind kind_of(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return Kind::Other;
    if (S_ISREG(info.st_mode)) return Kind::File;
    if (S_ISDIR(info.st_mode)) return Kind::Folder;
    if (S_ISLNK(info.st_mode)) return Kind::Link;
    return Kind::Other;
}

// The entries of a real folder in listing order, never "." or "..". A link
// in place of the folder lists nothing.
std::vector<Entry> list_entries(const std::string& folder) {
    // The listing is complete and closed before a caller deletes anything, so no folder changes
    // while readdir is still walking through it.
    std::vector<Entry> entries;
    if (kind_of(folder) != Kind::Folder) return entries;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return entries;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({name, kind_of(os::file::join(folder, name))});
    }
    closedir(dir);
    return entries;
}

// The leading number of the name's part before its first '.'.
std::optional<int64_t> track_id(const std::string& name) {
    // "123.part" gives 123 and "12ab.x" gives 12, while ".tmp" and "abc" have no leading digits
    // and give nothing. A number too large for long long is also refused, which is why errno is
    // cleared before the conversion.
    const std::string head = name.substr(0, name.find('.'));
    if (head.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long id = std::strtoll(head.c_str(), &end, 10);
    if (end == head.c_str() || errno == ERANGE) return std::nullopt;
    return int64_t(id);
}

// Regular files, and links to regular files (the link is what gets removed).
std::vector<std::string> track_files(const std::string& folder) {
    std::vector<std::string> names;
    for (const Entry& entry : list_entries(folder)) {
        // The asset manager's lock is no track.
        if (entry.name == AssetManager::kLockFileName) continue;
        struct stat target {};
        // Here stat follows the link on purpose, to learn what it points to. Dangling links and
        // links to folders are left out and stay on disk.
        const bool link_to_file = entry.kind == Kind::Link &&
                                  stat(os::file::join(folder, entry.name).c_str(), &target) == 0 &&
                                  S_ISREG(target.st_mode);
        if (entry.kind == Kind::File || link_to_file) names.push_back(entry.name);
    }
    return names;
}

}  // namespace

// Works in two ways. Standalone opens the user's database itself and deletes the rows directly;
// otherwise details must point to the ClientDetails of the loaded user, whose asset manager has to
// release each track first. The message is appended to, and one failed file does not stop the
// others.
bool removeOfflineTracksForSelectedUser(const std::string& userFolder, std::string& message, void* details,
                                        bool standalone) {
    const std::string tracks = os::file::join(userFolder, "tr");
    const std::vector<std::string> names = track_files(tracks);
    // Destroyed in reverse order, so the store goes before the logger it was given by reference.
    std::unique_ptr<LoggerFactory> loggers;
    std::shared_ptr<ILogger> logger;
    std::unique_ptr<DataStore> store;
    if (standalone) {
        const Config config;
        loggers = std::make_unique<LoggerFactory>(config);
        logger = loggers->getLogger("bp_cleanup");
        try {
            store = std::make_unique<DataStore>(*logger, os::file::join(userFolder, "sqlite3.db"),
                                                config.get(Config::db_size_limit, 0UL));
        } catch (const std::exception& failure) {
            // The files go all the same; only their rows stay.
            (*logger)->warn("Cannot open the database of {}: {}", userFolder, failure.what());
        }
    }
    size_t failures = 0;
    for (const std::string& name : names) {
        const std::string path = os::file::join(tracks, name);
        const std::optional<int64_t> id = track_id(name);
        // A name without a number cannot be tied to a track, so its file stays and counts as a
        // failure. With three files, one of them named "abc", the message reads "Failed to delete
        // 1 out of 3".
        if (!id) {
            ++failures;
            continue;
        }
        if (standalone) {
            if (unlink(path.c_str()) != 0) ++failures;
            if (store) {
                // Held for the two deletes of one track and released before the next file, so
                // other users of the connection can get in between.
                std::lock_guard<std::mutex> hold(store->db_mutex());
                for (const char* table : {"track_cache", "track_locker"})
                    sqlite3_exec(store->connection(), fmt::format("DELETE FROM {} WHERE id = {}", table, *id).c_str(),
                                 nullptr, nullptr, nullptr);
            }
            continue;
        }
        auto* d = static_cast<ClientDetails*>(details);
        // The file is unlinked only after the asset manager has let the track go; a track it
        // refuses keeps its file and is counted once.
        if (!d || !d->user.assets || !d->user.assets->remove_asset(*id)) {
            ++failures;
            continue;
        }
        if (unlink(path.c_str()) != 0) ++failures;
    }
    if (failures == 0) return true;
    message += fmt::format("Failed to delete {} out of {}\n", failures, names.size());
    return false;
}

bool client::removeOfflineStorage(std::string& message) {
    // Held until the return, so the user and the asset manager stay in place during the removal.
    auto held = details->lock.lock();
    if (!held.owns_lock || !details->user.assets) {
        message = "User is not logged in!\n";
        return false;
    }
    // Checked before the first file is touched, so an open asset leaves the storage complete
    // rather than half removed.
    if (details->user.assets->num_open_assets() != 0) {
        message += "Failed to remove offline storage, all readers must be closed!\n";
        return false;
    }
    return removeOfflineTracksForSelectedUser(details->user.user_folder, message, details.get(), false);
}

// Needs no signed-in client, hence the null details and the standalone mode. The result is read
// from the message, so it must be empty on entry: old text would turn a full success into false.
bool removeOfflineStorageForAllUsers(const std::string& dataFolder, std::string& message) {
    // Only names made of digits are user folders: "42" is visited, while "42a" and "cache" are
    // passed over.
    static const std::regex user_folder("^\\d+$", std::regex::ECMAScript);
    for (const Entry& entry : list_entries(dataFolder)) {
        if (entry.kind != Kind::Folder || !std::regex_match(entry.name, user_folder)) continue;
        std::string text;
        if (!removeOfflineTracksForSelectedUser(os::file::join(dataFolder, entry.name), text, nullptr, true))
            message += "User ID: " + entry.name + " " + text;
    }
    return message.empty();
}

namespace {

// A missing entry, or one that is no file, counts as removed.
bool remove_login_file(const std::string& path, const std::string& dataFolder, std::string& message) {
    const Kind kind = kind_of(path);
    if (kind != Kind::File && kind != Kind::Link) return true;
    if (unlink(path.c_str()) == 0) return true;
    message += "Failed to delete file: " + dataFolder + "\n";
    return false;
}

}  // namespace

// Stops at the first failure, so later folders may keep their logins when this returns false.
// Folders are visited whatever their name, unlike in removeOfflineStorageForAllUsers, and the
// message is cleared at the start rather than extended.
bool removeCachedLoginFiles(std::string dataFolder, std::string& message) {
    message.clear();
    bool ok = remove_login_file(os::file::join(dataFolder, "u.txt"), dataFolder, message);
    for (const Entry& entry : list_entries(dataFolder)) {
        if (!ok) break;
        if (entry.kind != Kind::Folder) continue;
        const std::string folder = os::file::join(dataFolder, entry.name);
        // The refresh token goes first; if it cannot be deleted, the profile beside it stays too.
        ok = remove_login_file(os::file::join(folder, "r.txt"), dataFolder, message) &&
             remove_login_file(os::file::join(folder, "u.txt"), dataFolder, message);
    }
    return ok;
}

}  // namespace dudovozi
