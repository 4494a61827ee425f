#pragma once
// Clearing what the SDK keeps on disk: one user's downloaded tracks, every
// user's, and the cached login files. Each reports failures as lines in
// `message` and a false result, never by throwing.
//
// Symbolic links are never followed out of the folders given: a link where
// a user folder or a "tr" folder should be is passed over, and a link among
// the files is removed as a link.

#include <string>

namespace dudovozi {

// With standalone false, details is the ClientDetails of the client that has
// this user loaded (its lock held) and the removal goes through its asset
// manager; with standalone true the user's database is opened here.
bool removeOfflineTracksForSelectedUser(const std::string& userFolder, std::string& message, void* details,
                                        bool standalone);
// Every folder of dataFolder whose name is all decimal digits; takes no lock.
bool removeOfflineStorageForAllUsers(const std::string& dataFolder, std::string& message);
// "u.txt" of dataFolder, then "r.txt" and "u.txt" of each folder in it.
bool removeCachedLoginFiles(std::string dataFolder, std::string& message);

}  // namespace dudovozi
