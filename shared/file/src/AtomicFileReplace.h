#pragma once
// Replaces a file's whole content so that a reader sees either the old file
// or the new one, never a mix or a cut-short file: the bytes go to a hidden
// file beside the target, are made durable and read back, and only then is
// that file renamed over the target and the rename itself made durable.
//
// Plain C++ on POSIX, so that every deliverable (the streaming SDK included)
// can link it.
//
// Threads and processes: any; two callers replacing one file at once each
// leave a whole file, and the later rename wins.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace mixloom::file {

// The permission bits the replaced file ends up with.
struct ReplaceMode {
  mode_t newFile = 0644;      // a target that did not exist yet
  bool keepExisting = true;   // an existing target keeps its own bits; false gives it newFile's
};

// False, with the target as it was and nothing left beside it, when any step
// fails (folder not writable, disk full, a file-size limit, a read-back that
// differs); errno then holds the failing step's reason (EIO for a read-back
// that differs).
bool replaceFileAtomically(const std::string& target, const void* data, std::size_t size, ReplaceMode mode = {});
bool replaceFileAtomically(const std::string& target, const std::string& content, ReplaceMode mode = {});

// The last step of a replace, for callers that build and check the file
// beside the target themselves (in the target's folder): renames `beside`
// over `target`, then syncs the folder so that the rename survives a power
// cut. False, with errno from the rename, when the rename fails; `beside` is
// then still the caller's to remove.
bool renameOver(const std::string& beside, const std::string& target);

// The folder a path lies in: "." for a bare name, "/" for a name in the root.
std::string folderOf(const std::string& path);

}  // namespace mixloom::file
