#include "AudioTag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/audioproperties.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "AtomicFileReplace.h"
#include "AudioTagCheck.h"
#include "AudioTagAudio.h"
#include "AudioTagText.h"
#include "TagFileLock.h"
#include "Messages.h"

namespace amberlode {

using tagtext::fromUtf8;
using tagtext::utf8;

namespace {

// TagLib's WAV tag is the ID3v2 chunk alone, but most programs that tag WAV
// files (ffmpeg among them) write the RIFF INFO list; without this a title
// they wrote would read as missing.
void fillFromInfo(const TagLib::Tag& info, AudioTags& tags) {
  auto fill = [](std::string& field, const TagLib::String& value) {
    if (field.empty()) field = utf8(value);
  };
  fill(tags.title, info.title());
  fill(tags.artist, info.artist());
  fill(tags.album, info.album());
  fill(tags.comment, info.comment());
  fill(tags.genre, info.genre());
  if (tags.year == 0) tags.year = static_cast<int32_t>(info.year());
  if (tags.track == 0) tags.track = static_cast<int32_t>(info.track());
}

constexpr auto kReadStyle = TagLib::AudioProperties::Average;

// TagLib takes a file named .wav or .aiff for one by its name alone, however
// little of it parses: a file that does not even begin as one holds no
// audio, so it is no audio file, never one without tags.
bool holdsAudio(TagLib::File* file) {
  const bool wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file) != nullptr;
  if (!wav && dynamic_cast<TagLib::RIFF::AIFF::File*>(file) == nullptr) return true;
  file->seek(0);
  const TagLib::ByteVector head = file->readBlock(12);
  file->seek(0);
  if (head.size() < 12) return false;
  const TagLib::ByteVector kind = head.mid(8, 4);
  if (wav) return (head.startsWith("RIFF") || head.startsWith("RF64") || head.startsWith("BW64")) && kind == "WAVE";
  return head.startsWith("FORM") && (kind == "AIFF" || kind == "AIFC");
}

bool opened(const TagLib::FileRef& file) {
  return !file.isNull() && file.file() != nullptr && holdsAudio(file.file());
}

std::string refused(const std::string& reason) { return texts::tagWriteRefused(reason); }

// TagLib recognises an image by content only in its plainest form: an MPEG
// stream must start with a frame or one ID3v2 tag directly followed by one,
// and a WAV file must start with "RIFF". Opened by name, the same files are
// taken by their extension, so images get the same second chance here.
std::unique_ptr<TagLib::FileRef> openImage(TagLib::IOStream* stream) {
  auto file = std::make_unique<TagLib::FileRef>(stream, true, kReadStyle);
  if (opened(*file)) return file;
  stream->seek(0);
  const TagLib::ByteVector head = stream->readBlock(12);
  if (head.startsWith("RF64") && head.mid(8, 4) == "WAVE") {
    return std::make_unique<TagLib::FileRef>(new TagLib::RIFF::WAV::File(stream, true, kReadStyle));
  }
  auto mpeg = std::make_unique<TagLib::MPEG::File>(stream, TagLib::ID3v2::FrameFactory::instance(), true, kReadStyle);
  if (mpeg->isValid() && mpeg->audioProperties() != nullptr && mpeg->audioProperties()->sampleRate() > 0) {
    return std::make_unique<TagLib::FileRef>(mpeg.release());
  }
  return file;
}

TagLib::ID3v2::Tag* id3v2TagOf(TagLib::File* base, bool create) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(base)) return mpeg->ID3v2Tag(create);
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(base)) return wav->ID3v2Tag();
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(base)) return aiff->tag();
  return nullptr;
}

std::string chosenCommentText(TagLib::ID3v2::Tag* tag) {
  const TagLib::ID3v2::CommentsFrame* comment = tagcheck::chosenComment(tag);
  return comment != nullptr ? utf8(comment->text()) : std::string();
}

// Replaces the text of the comment readers show, keeping its language and
// description; iTunes' own comment frames stay as they are.
void setID3v2Comment(TagLib::ID3v2::Tag* tag, const std::string& text) {
  if (tag == nullptr) return;
  TagLib::ID3v2::CommentsFrame* comment = tagcheck::chosenComment(tag);
  if (comment == nullptr) {
    comment = new TagLib::ID3v2::CommentsFrame(TagLib::String::Latin1);
    tag->addFrame(comment);
  }
  comment->setText(fromUtf8(text));
}

// Saves only the tags the file already has, plus the ID3v2 tag a write may
// create: an ID3v1 tag appended to an MPEG stream whose last frame is cut
// short becomes part of that frame for decoders, and copying one tag into
// the other loses values the other cannot hold (an ID3v2 year of "0000"
// is cleared by the empty year of an ID3v1 tag).
bool saveKeepingOthers(TagLib::FileRef& file) {
  TagLib::File* base = file.file();
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(base)) {
    int kinds = TagLib::MPEG::File::ID3v2;
    if (mpeg->hasID3v1Tag()) kinds |= TagLib::MPEG::File::ID3v1;
    if (mpeg->hasAPETag()) kinds |= TagLib::MPEG::File::APE;
    return mpeg->save(kinds, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
  }
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(base)) {
    return wav->save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  }
  return file.save();
}

constexpr const char* kCopyPrefix = ".tags-";
constexpr size_t kCopyRandom = 6;  // the X's of mkstemps

// The name a copy of the file named `base` gets; the random part is filled in.
std::string copyPattern(const std::string& base) { return kCopyPrefix + std::string(kCopyRandom, 'X') + "-" + base; }

bool isCopyName(const std::string& name, const std::string& base) {
  const std::string prefix = kCopyPrefix;
  if (name.size() != prefix.size() + kCopyRandom + 1 + base.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + kCopyRandom; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) == 0) return false;
  }
  const size_t dash = prefix.size() + kCopyRandom;
  return name[dash] == '-' && name.compare(dash + 1, base.size(), base) == 0;
}

// Removes the copies of `base` in `dir` that a writer killed before it
// could remove them left behind. A living writer holds the lock of its copy
// for as long as the copy exists, and makes it only while it holds the
// original's lock, which the caller holds now; so a copy whose lock can be
// taken has no writer left. Anything else in the folder is left alone.
void removeAbandonedCopies(const std::string& dir, const std::string& base) {
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* listing = ::fdopendir(dirFd);
  if (listing == nullptr) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (isCopyName(entry->d_name, base)) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

// A copy of the file beside it, in the same directory so that the rename
// over the original is atomic. Removed unless committed; locked while it
// exists, which tells a later writer that its writer still lives.
class TempCopy {
 public:
  ~TempCopy() {
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }

  // Copies what `source` (open for reading) holds from its start. Empty on
  // success, else the reason.
  std::string create(const std::string& original, int source) {
    const std::string dir = mixloom::file::folderOf(original);
    const size_t slash = original.rfind('/');
    const std::string base = slash == std::string::npos ? original : original.substr(slash + 1);
    // The name ends like the original's: TagLib tells some kinds apart by
    // their extension alone (an RF64 WAV file, an MP3 after junk).
    const std::string suffix = "-" + base;
    std::string pattern = dir + "/" + copyPattern(base);
    fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return texts::copyNotCreated(std::strerror(errno));
    path = pattern;
    ::flock(fd, LOCK_EX | LOCK_NB);
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
      const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return texts::originalNotRead(std::strerror(errno));
      if (got == 0) return {};
      offset += got;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(fd, buffer.data() + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return texts::originalNotCopied(std::strerror(errno));
        done += put;
      }
    }
  }

  // Gives the copy the original's permissions and owner and makes it
  // durable.
  std::string prepare(const struct stat& status) {
    ::fchmod(fd, status.st_mode & 07777);
    if (::fchown(fd, status.st_uid, status.st_gid) != 0) {
      // Only root may give a file away; a file of our own keeps our owner.
    }
    if (::fsync(fd) != 0) return texts::copyNotDurable(std::strerror(errno));
    return {};
  }

  // Renames the copy over the original.
  std::string commit(const std::string& original) {
    if (!mixloom::file::renameOver(path, original)) return texts::originalNotReplaced(std::strerror(errno));
    path.clear();
    return {};
  }

  std::string path;
  int fd = -1;
};

// Both must give a decoder the same audio.
template <typename Input>
std::string audioChanged(const Input& original, const Input& updated) {
  try {
    if (sameAudio(original, updated)) return {};
    return refused(texts::kRewriteChangesAudio);
  } catch (const std::exception& e) {
    return refused(texts::audioNotChecked(e.what()));
  }
}

// Repairs what TagLib reads only in part before it is written back.
void prepareForWrite(TagLib::File* file) { tagcheck::upgradeID3v2Dates(id3v2TagOf(file, false)); }

}  // namespace

void AudioTag::log(const std::string&) {}

AudioTags AudioTag::read(const std::string& path, std::string& error) const {
  TagFileLock lock(path);
  TagLib::FileRef file(path.c_str(), true, kReadStyle);
  if (!opened(file)) {
    error = texts::unsupportedAudioFile(path);
    return {};
  }
  return readTags(file, error);
}

void AudioTag::write(const std::string& path, const AudioTags& tags, std::string& error) const {
  // Another program that edits the file while it is read, changed and
  // replaced here would lose its edit to the replace: each try checks that
  // the file is still the one it read, and a changed file is read again.
  constexpr int kTries = 3;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (writeOnce(path, tags, error)) return;
  }
  error = texts::tagsNotWritten(path, texts::fileChangedDuringWrite(kTries));
}

bool AudioTag::writeOnce(const std::string& path, const AudioTags& tags, std::string& error) const {
  error.clear();
  const std::string invalid = texts::unsupportedAudioFile(path);
  // Links are followed: the file they name is the one rewritten.
  char resolved[PATH_MAX];
  struct stat status {};
  if (realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = invalid;
    return true;
  }
  const std::string original = resolved;
  std::string failure;
  TagFileLock lock(path, original, failure);
  if (!failure.empty()) {
    error = texts::tagsNotWritten(path, failure);
    return true;
  }
  // The replace is a rename, which asks only whether the folder may be
  // written; the caller must also be allowed to write the file itself, as
  // an in-place rewrite would require.
  if (::faccessat(AT_FDCWD, original.c_str(), W_OK, AT_EACCESS) != 0) {
    error = texts::tagsNotWritten(path, texts::originalNotWritable(std::strerror(errno)));
    return true;
  }
  const size_t slash = original.rfind('/');
  removeAbandonedCopies(mixloom::file::folderOf(original), original.substr(slash + 1));

  // Everything happens on a copy; the original changes only by the final
  // rename, and only once the copy has passed every check.
  TempCopy copy;
  if (failure = copy.create(original, lock.descriptor()); !failure.empty()) {
    error = texts::tagsNotWritten(path, failure);
    return true;
  }
  tagcheck::Snapshot before;
  {
    TagLib::FileRef file(copy.path.c_str(), true, kReadStyle);
    if (!opened(file)) {
      error = invalid;
      return lock.unchanged();
    }
    prepareForWrite(file.file());
    before = tagcheck::untouched(*file.file(), tags);
    writeTags(file, tags, error);
    if (!error.empty()) return lock.unchanged();
  }
  {
    TagLib::FileRef file(copy.path.c_str(), false);
    if (!opened(file)) {
      error = refused(texts::kFileNotReadBack);
      return lock.unchanged();
    }
    if (const std::string lost = tagcheck::firstLost(before, tagcheck::untouched(*file.file(), tags)); !lost.empty()) {
      error = refused(texts::unitNotKept(lost));
      return lock.unchanged();
    }
  }
  // The audio check reads the original again: it must be the file copied.
  if (!lock.unchanged()) return false;
  error = audioChanged(original, copy.path);
  if (!error.empty()) return lock.unchanged();
  if (failure = copy.prepare(lock.status()); !failure.empty()) {
    error = texts::tagsNotWritten(path, failure);
    return true;
  }
  if (!lock.unchanged()) return false;
  if (failure = copy.commit(original); !failure.empty()) error = texts::tagsNotWritten(path, failure);
  return true;
}

AudioTags AudioTag::read(const std::vector<uint8_t>& bytes, std::string& error) const {
  if (bytes.empty()) {
    error = texts::kBufferEmpty;
    return {};
  }
  try {
    TagLib::ByteVectorStream stream(tagtext::toByteVector(bytes));
    const std::unique_ptr<TagLib::FileRef> file = openImage(&stream);
    if (!opened(*file)) {
      error = texts::kBufferNotParsed;
      return {};
    }
    return readTags(*file, error);
  } catch (const std::exception& e) {
    error = std::string(texts::kBufferNotRead) + e.what();
    return {};
  }
}

std::vector<uint8_t> AudioTag::write(const std::vector<uint8_t>& bytes, const AudioTags& tags,
                                     std::string& error) const {
  if (bytes.empty()) {
    error = texts::kBufferEmpty;
    return {};
  }
  // Declared before the reference so that it outlives it.
  std::unique_ptr<TagLib::ByteVectorStream> stream;
  tagcheck::Snapshot before;
  try {
    stream = std::make_unique<TagLib::ByteVectorStream>(tagtext::toByteVector(bytes));
    std::unique_ptr<TagLib::FileRef> file = openImage(stream.get());
    if (!opened(*file)) {
      error = texts::kBufferNotParsed;
      return bytes;
    }
    prepareForWrite(file->file());
    before = tagcheck::untouched(*file->file(), tags);
    writeTags(*file, tags, error);
    if (!error.empty()) return bytes;
    // Whatever the file object still buffers reaches the stream when it goes.
    file.reset();
  } catch (const std::exception& e) {
    error = std::string(texts::kBufferNotProcessed) + e.what();
    return bytes;
  }
  const TagLib::ByteVector* updated = stream->data();
  if (updated == nullptr || updated->isEmpty()) {
    error = texts::kBufferNotUpdated;
    return bytes;
  }
  std::vector<uint8_t> result;
  try {
    result.assign(updated->begin(), updated->end());
  } catch (const std::exception& e) {
    error = std::string(texts::kBufferNotCopied) + e.what();
    return bytes;
  }
  // The image passes the same checks as a file before it is handed back.
  try {
    TagLib::ByteVectorStream written(*updated);
    const std::unique_ptr<TagLib::FileRef> file = openImage(&written);
    if (!opened(*file)) {
      error = refused(texts::kImageNotReadBack);
      return bytes;
    }
    if (const std::string lost = tagcheck::firstLost(before, tagcheck::untouched(*file->file(), tags)); !lost.empty()) {
      error = refused(texts::unitNotKept(lost));
      return bytes;
    }
  } catch (const std::exception& e) {
    error = std::string(texts::kBufferNotProcessed) + e.what();
    return bytes;
  }
  error = audioChanged(bytes, result);
  return error.empty() ? result : bytes;
}

AudioTags AudioTag::readTags(TagLib::FileRef& file, std::string& error) const {
  AudioTags tags;
  if (!opened(file)) {
    error = texts::kUnsupportedAudioFile;
    return tags;
  }
  if (const TagLib::Tag* tag = file.tag()) {
    tags.title = utf8(tag->title());
    tags.artist = utf8(tag->artist());
    tags.album = utf8(tag->album());
    tags.comment = utf8(tag->comment());
    tags.year = static_cast<int32_t>(tag->year());
    tags.genre = utf8(tag->genre());
    tags.track = static_cast<int32_t>(tag->track());
  }
  if (const TagLib::AudioProperties* properties = file.audioProperties()) {
    tags.duration = properties->lengthInSeconds();
    tags.bitrate = properties->bitrate();
    tags.sampleRate = properties->sampleRate();
  }

  TagLib::File* base = file.file();
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(base)) {
    tags.tagType = "VORBIS";
    if (flac->hasXiphComment()) readVorbisTags(flac->xiphComment(false), tags, flac);
  } else if (auto* vorbis = dynamic_cast<TagLib::Vorbis::File*>(base)) {
    tags.tagType = "VORBIS";
    readVorbisTags(vorbis->tag(), tags, nullptr);
  } else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(base)) {
    tags.tagType = "ID3";
    tags.comment = chosenCommentText(mpeg->ID3v2Tag(false));
    if (tags.comment.empty() && mpeg->hasAPETag()) tags.comment = utf8(mpeg->APETag()->comment());
    if (tags.comment.empty() && mpeg->hasID3v1Tag()) tags.comment = utf8(mpeg->ID3v1Tag()->comment());
    readID3v2Tags(mpeg->ID3v2Tag(false), tags);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(base)) {
    tags.tagType = "MP4";
    readMP4Tags(mp4->tag(), tags);
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(base)) {
    tags.tagType = "ID3";
    log(texts::kReadingWav);
    tags.comment = chosenCommentText(wav->ID3v2Tag());
    if (wav->hasInfoTag()) fillFromInfo(*wav->InfoTag(), tags);
    readID3v2Tags(wav->ID3v2Tag(), tags);
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(base)) {
    tags.tagType = "ID3";
    log(texts::kReadingAiff);
    tags.comment = chosenCommentText(aiff->tag());
    readID3v2Tags(aiff->tag(), tags);
  } else {
    tags.tagType = "UNKNOWN";
  }
  return tags;
}

void AudioTag::writeTags(TagLib::FileRef& file, const AudioTags& tags, std::string& error) const {
  if (file.isNull() || file.file() == nullptr) {
    error = texts::kInvalidAudioFile;
    return;
  }
  TagLib::Tag* tag = file.tag();
  if (tag == nullptr) {
    error = texts::kTagsNotParsed;
    return;
  }
  TagLib::File* base = file.file();
  // Saving a tag that was read only in part would drop the rest of it.
  if (const std::string unreadable = tagcheck::unreadableTags(*base); !unreadable.empty()) {
    error = refused(unreadable);
    return;
  }
  prepareForWrite(base);

  if (!tags.title.empty()) tag->setTitle(fromUtf8(tags.title));
  if (!tags.artist.empty()) tag->setArtist(fromUtf8(tags.artist));
  if (!tags.album.empty()) tag->setAlbum(fromUtf8(tags.album));
  if (!tags.comment.empty()) {
    if (TagLib::ID3v2::Tag* id3v2 = id3v2TagOf(base, true)) {
      setID3v2Comment(id3v2, tags.comment);
      if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(base)) {
        if (mpeg->hasID3v1Tag()) mpeg->ID3v1Tag()->setComment(fromUtf8(tags.comment));
        if (mpeg->hasAPETag()) mpeg->APETag()->setComment(fromUtf8(tags.comment));
      }
    } else {
      tag->setComment(fromUtf8(tags.comment));
    }
  }
  if (tags.year > 0) tag->setYear(static_cast<unsigned int>(tags.year));
  if (!tags.genre.empty()) tag->setGenre(fromUtf8(tags.genre));
  if (tags.track > 0) tag->setTrack(static_cast<unsigned int>(tags.track));

  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(base)) {
    writeID3v2Tags(mpeg->ID3v2Tag(true), tags);
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(base)) {
    writeID3v2Tags(wav->ID3v2Tag(), tags);
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(base)) {
    writeVorbisTags(flac->xiphComment(true), tags, flac, error);
  } else if (auto* vorbis = dynamic_cast<TagLib::Vorbis::File*>(base)) {
    writeVorbisTags(vorbis->tag(), tags, nullptr, error);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(base)) {
    writeMP4Tags(mp4->tag(), tags, error);
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(base)) {
    writeID3v2Tags(aiff->tag(), tags);
  }
  // A value the format cannot hold fails the whole write, before anything
  // reaches the file.
  if (!error.empty()) return;
  if (!saveKeepingOthers(file)) error = texts::kTagsNotSaved;
}

}  // namespace amberlode
