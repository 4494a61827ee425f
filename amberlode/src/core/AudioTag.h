#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AudioTags.h"

namespace TagLib {
class FileRef;
namespace ID3v2 {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace FLAC {
class File;
}
namespace MP4 {
class Tag;
class Item;
}  // namespace MP4
}  // namespace TagLib

namespace amberlode {

// Reads and writes the tags of audio files through TagLib. Holds no state:
// one instance may serve any number of calls on any number of threads.
//
// Every operation reports expected failures through `error`, which is left
// untouched on success and otherwise holds the reason; nothing is thrown.
// Calls on the same path are serialised (see TagFileLock).
//
// A write changes only the tags it names and never the audio: TagLib works
// on a copy (of the file, beside it, or of the image), which must keep every
// untouched ID3v2 frame and MP4 item and the demuxed audio byte for byte
// before it replaces the original; otherwise the write is refused and the
// original stays as it was.
class AudioTag {
 public:
  AudioTags read(const std::string& path, std::string& error) const;
  AudioTags read(const std::vector<uint8_t>& bytes, std::string& error) const;

  // Replaces the file by a checked copy (links are followed), keeping its
  // permissions, under the file's advisory lock; refuses a file the caller
  // may not write. A file another program changes meanwhile is read again
  // and the change redone, a few times, and never replaced unseen.
  void write(const std::string& path, const AudioTags& tags, std::string& error) const;
  // Returns the updated image; on failure an unchanged copy of `bytes`.
  std::vector<uint8_t> write(const std::vector<uint8_t>& bytes, const AudioTags& tags, std::string& error) const;

  // The cores on an opened file; writeTags saves the file, and refuses files
  // whose tags TagLib read only in part (see tagcheck::unreadableTags).
  AudioTags readTags(TagLib::FileRef& file, std::string& error) const;
  void writeTags(TagLib::FileRef& file, const AudioTags& tags, std::string& error) const;

  // One try of write: false when the file changed under it and nothing
  // was written, `error` then meaningless.
  bool writeOnce(const std::string& path, const AudioTags& tags, std::string& error) const;

  // The per-format mappings; each does nothing when the tag is null. The
  // FLAC file, when given, holds the pictures (Ogg Vorbis keeps them in the
  // comment). A writer sets `error` only for a value it cannot store.
  void readID3v2Tags(TagLib::ID3v2::Tag* tag, AudioTags& tags) const;
  void writeID3v2Tags(TagLib::ID3v2::Tag* tag, const AudioTags& tags) const;
  void readVorbisTags(TagLib::Ogg::XiphComment* comment, AudioTags& tags, TagLib::FLAC::File* flac) const;
  void writeVorbisTags(TagLib::Ogg::XiphComment* comment, const AudioTags& tags, TagLib::FLAC::File* flac,
                       std::string& error) const;
  void readMP4Tags(TagLib::MP4::Tag* tag, AudioTags& tags) const;
  void writeMP4Tags(TagLib::MP4::Tag* tag, const AudioTags& tags, std::string& error) const;

  // The item's texts joined by single spaces; empty for items without text.
  static std::string safeMP4ToString(const TagLib::MP4::Item& item);

  // Diagnostics of recoverable problems inside a mapping. Deliberately
  // discarded: a broken value never fails a call.
  static void log(const std::string& message);
};

}  // namespace amberlode
