/*
 * Checks how tags are read from and written to several audio formats, each time on a private copy
 * of a fixture. TagLib plants fields directly where a test needs a state that AudioTag would not
 * produce itself, and reopens the file where the stored form matters. Between those steps, readOk
 * and writeOk run AudioTag and expect an empty error. Each TagLib handle used for editing is
 * closed before AudioTag opens the same path.
 */
#include "AudioTag.h"

#include <gtest/gtest.h>
#include <taglib/flacfile.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "TestFiles.h"

namespace amberlode {
namespace {

using testing::fixture;
using testing::readBytes;

// A private copy of a fixture, removed when the test ends.
class TempCopy {
 public:
  // The process id keeps parallel test processes apart and the counter keeps copies within one
  // process apart. The fixture name goes last so that the copy keeps its extension.
  explicit TempCopy(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             ("amberlode-tag-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + name)) {
    // Overwriting matters when an earlier process with the same id left a file behind; without it
    // the copy would throw.
    std::filesystem::copy_file(fixture(name), path, std::filesystem::copy_options::overwrite_existing);
  }
  ~TempCopy() { std::filesystem::remove(path); }
  std::string str() const { return path.string(); }

 private:
  // Not atomic, so copies have to be made on one thread; the concurrent test makes its copy before
  // it starts any.
  static inline int counter = 0;
  std::filesystem::path path;
};

// A failed read is recorded without ending the test, and whatever was read is still returned.
AudioTags readOk(const std::string& path) {
  std::string error;
  AudioTags tags = AudioTag().read(path, error);
  EXPECT_EQ(error, "") << path;
  return tags;
}

void writeOk(const std::string& path, const AudioTags& tags) {
  std::string error;
  AudioTag().write(path, tags, error);
  EXPECT_EQ(error, "") << path;
}

// The tag takes ownership of the frame in addFrame, so nothing is deleted here.
void addText(TagLib::ID3v2::Tag* tag, const char* id, const char* text) {
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  frame->setText(text);
  tag->addFrame(frame);
}

// Adding appends and does not replace, so two calls leave two RATING frames in the tag, in call
// order.
void addRating(TagLib::ID3v2::Tag* tag, const char* text) {
  auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
  frame->setDescription("RATING");
  frame->setText(text);
  tag->addFrame(frame);
}

// Edits the ID3v2 tag of an MP3 copy with TagLib directly, as another
// program would have left it.
template <typename Edit>
void editID3v2(const std::string& path, Edit edit) {
  // Passing true below creates the tag when the file has none, so the edit gets a usable pointer
  // even for an untagged fixture.
  TagLib::MPEG::File file(path.c_str());
  edit(file.ID3v2Tag(true));
  // A fatal assertion returns from this helper only; the calling test carries on. The file is
  // closed when the helper returns.
  ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2));
}

template <typename Edit>
void editVorbis(const std::string& path, Edit edit) {
  // The FLAC counterpart of editID3v2: the comment block is created if absent, and the handle is
  // closed on return.
  TagLib::FLAC::File file(path.c_str());
  edit(file.xiphComment(true));
  ASSERT_TRUE(file.save());
}

std::vector<std::string> ratingTexts(const std::string& path) {
  TagLib::MPEG::File file(path.c_str());
  std::vector<std::string> texts;
  for (auto* frame : file.ID3v2Tag()->frameList("TXXX")) {
    // The field list of such a frame holds the description first and the value after it, which is
    // why the rating is taken from the back.
    auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (user->description() == "RATING") texts.push_back(user->fieldList().back().to8Bit(true));
  }
  return texts;
}

TEST(AudioTagID3v2, FirstRatingFrameCountsAndAWriteRemovesEveryRatingFrame) {
  TempCopy mp3("untagged.mp3");
  editID3v2(mp3.str(), [](TagLib::ID3v2::Tag* tag) {
    addRating(tag, "2");
    addRating(tag, "4");
  });
  EXPECT_EQ(readOk(mp3.str()).rating, 2);

  AudioTags tags;
  tags.rating = 5;
  tags.writeRating = true;
  writeOk(mp3.str(), tags);
  EXPECT_EQ(ratingTexts(mp3.str()), std::vector<std::string>{"5"});
  EXPECT_EQ(readOk(mp3.str()).rating, 5);

  // With rating and writeRating left at their defaults, writing a title must leave the stored
  // rating alone.
  AudioTags withoutRating;
  withoutRating.title = "Only a title";
  writeOk(mp3.str(), withoutRating);
  EXPECT_EQ(ratingTexts(mp3.str()), std::vector<std::string>{"5"});
}

// Parsing stops at the first character that does not belong to the integer, so "128.6" gives 128
// and " 97 bpm" gives 97. Text without a leading number gives 0, and so does 99999999999, which
// does not fit in 32 bits. Ratings are also held to 0 to 5: "9" becomes 5 and "-3" becomes 0.
TEST(AudioTagID3v2, NumbersParseFromTheLeadingInteger) {
  struct Case {
    const char* bpm;
    const char* rating;
    int32_t expectedBpm;
    int32_t expectedRating;
  };
  for (const Case& c : {Case{"128.6", "9", 128, 5}, Case{"fast", "-3", 0, 0}, Case{" 97 bpm", "x", 97, 0},
                        Case{"99999999999", "3", 0, 3}}) {
    TempCopy mp3("untagged.mp3");
    editID3v2(mp3.str(), [&c](TagLib::ID3v2::Tag* tag) {
      addText(tag, "TBPM", c.bpm);
      addRating(tag, c.rating);
    });
    const AudioTags tags = readOk(mp3.str());
    EXPECT_EQ(tags.bpm, c.expectedBpm) << c.bpm;
    EXPECT_EQ(tags.rating, c.expectedRating) << c.rating;
  }
}

TEST(AudioTagID3v2, ReleaseDateFallsBackOnTdatAndIsWrittenAsTdrl) {
  TempCopy mp3("untagged.mp3");
  editID3v2(mp3.str(), [](TagLib::ID3v2::Tag* tag) { addText(tag, "TDAT", "0304"); });
  EXPECT_EQ(readOk(mp3.str()).releaseDate, "0304");

  AudioTags tags;
  tags.releaseDate = "2022-07-08";
  writeOk(mp3.str(), tags);
  // TagLib parses the file on construction, so it has to be opened after the write to see the new
  // frame.
  TagLib::MPEG::File file(mp3.str().c_str());
  ASSERT_FALSE(file.ID3v2Tag()->frameList("TDRL").isEmpty());
  EXPECT_EQ(file.ID3v2Tag()->frameList("TDRL").front()->toString(), "2022-07-08");
}

// In the second write, "other.bin" matches no name and so replaces "b.bin" through the description
// "Beta", while "a.bin" matches by name although its description differs. The entry without data
// adds nothing, which leaves two objects. An empty MIME type is stored as
// application/octet-stream.
TEST(AudioTagID3v2, ObjectsReplaceByNameOrElseByDescription) {
  TempCopy mp3("untagged.mp3");
  AudioTags first;
  first.geob = {{{1}, "", "a.bin", "Alpha"}, {{2}, "", "b.bin", "Beta"}};
  writeOk(mp3.str(), first);

  AudioTags second;
  second.geob = {{{3}, "", "other.bin", "Beta"}, {{4}, "", "a.bin", "Changed"}, {{}, "", "b.bin", "Empty"}};
  writeOk(mp3.str(), second);

  const AudioTags tags = readOk(mp3.str());
  ASSERT_EQ(tags.geob.size(), 2u);
  EXPECT_EQ(tags.geob[0].name, "other.bin");
  EXPECT_EQ(tags.geob[0].data, std::vector<uint8_t>{3});
  EXPECT_EQ(tags.geob[1].name, "a.bin");
  EXPECT_EQ(tags.geob[1].description, "Changed");
  EXPECT_EQ(tags.geob[1].mimeType, "application/octet-stream");
}

TEST(AudioTag, EmptyOrNonPositiveValuesNeverClearTheFile) {
  for (const char* name : {"untagged.mp3", "untagged.flac", "untagged.m4a", "untagged.ogg", "untagged.wav"}) {
    TempCopy file(name);
    AudioTags full;
    full.title = "Kept";
    full.year = 2001;
    full.track = 9;
    full.bpm = 120;
    full.key = "1A";
    full.label = "Label";
    writeOk(file.str(), full);

    // Fields left at their defaults count as not given, just like the explicit -1 and 0, so the
    // six values written before must all survive.
    AudioTags empty;
    empty.year = -1;
    empty.bpm = 0;
    writeOk(file.str(), empty);
    const AudioTags tags = readOk(file.str());
    EXPECT_EQ(tags.title, "Kept") << name;
    EXPECT_EQ(tags.year, 2001) << name;
    EXPECT_EQ(tags.track, 9) << name;
    EXPECT_EQ(tags.bpm, 120) << name;
    EXPECT_EQ(tags.key, "1A") << name;
    EXPECT_EQ(tags.label, "Label") << name;
  }
}

TEST(AudioTagVorbis, FieldsMapToTheirTagsAndTheRestToOther) {
  TempCopy flac("untagged.flac");
  // KEY must win over INITIAL KEY, and RELEASE_DATE over RELEASEDATE, although the losing field is
  // added first. Passing false keeps the earlier value, so ARTISTS holds two values, which are
  // read back joined by a space.
  editVorbis(flac.str(), [](TagLib::Ogg::XiphComment* comment) {
    comment->addField("INITIAL KEY", "Am");
    comment->addField("KEY", "8A");
    comment->addField("RELEASEDATE", "2001");
    comment->addField("RELEASE_DATE", "2002");
    comment->addField("ARTISTS", "One", false);
    comment->addField("ARTISTS", "Two", false);
    comment->addField("YEAR", "1999");
    comment->addField("EMPTY", "");
  });
  const AudioTags tags = readOk(flac.str());
  EXPECT_EQ(tags.key, "8A");
  EXPECT_EQ(tags.releaseDate, "2002");
  EXPECT_EQ(tags.other.at("ARTISTS"), "One Two");
  EXPECT_EQ(tags.other.at("YEAR"), "1999");
  EXPECT_EQ(tags.other.count("EMPTY"), 0u);
  EXPECT_EQ(tags.tagType, "VORBIS");
}

// The cases fit three scales: 3 is taken as it is, 60 is divided by 20 to give 3, and 255 by 51 to
// give 5. Division drops the remainder, so 19 gives 0. The result is not capped at 5: 306 gives 6.
TEST(AudioTagVorbis, RatingsComeOnThreeScales) {
  const std::pair<const char*, int32_t> cases[] = {{"3", 3}, {"60", 3}, {"19", 0}, {"100", 5},
                                                   {"255", 5}, {"306", 6}, {"-1", 0}, {"none", 0}};
  for (const auto& [text, expected] : cases) {
    TempCopy flac("untagged.flac");
    // The init-capture is needed because C++17 lambdas cannot capture a structured binding
    // directly.
    editVorbis(flac.str(), [text = text](TagLib::Ogg::XiphComment* comment) { comment->addField("RATING", text); });
    EXPECT_EQ(readOk(flac.str()).rating, expected) << text;
  }
}

// The object's name becomes the field name and its bytes the value: 01 02 encodes to "AQI=". On
// reading, such a field is ordinary text, so it lands in other and geob stays empty.
TEST(AudioTagVorbis, ObjectsBecomeBase64FieldsThatReadBackAsOther) {
  TempCopy flac("untagged.flac");
  AudioTags tags;
  tags.geob = {{{1, 2}, "application/x-test", "DJDATA", "ignored"}, {{3}, "", "", "no name"}};
  writeOk(flac.str(), tags);
  const AudioTags read = readOk(flac.str());
  EXPECT_TRUE(read.geob.empty());
  EXPECT_EQ(read.other.at("DJDATA"), "AQI=");
  EXPECT_EQ(read.other.size(), 2u) << "DJDATA and the encoder, nothing for the nameless entry";
}

TEST(AudioTagVorbis, ANewCoverReplacesItsTypeAndGoesFirst) {
  for (const char* name : {"untagged.ogg", "untagged.flac"}) {
    TempCopy file(name);
    // Picture order after each write is a, then b a, then c b, then d c. Reading returns the first
    // picture, hence 'd'.
    const std::pair<int32_t, uint8_t> writes[] = {{4, 'a'}, {3, 'b'}, {4, 'c'}, {0, 'd'}};
    for (const auto& [type, byte] : writes) {
      AudioTags tags;
      tags.coverArtData = {byte};
      tags.coverArtType = type;
      writeOk(file.str(), tags);
    }
    // The last write (type 0, so a front cover) replaced 'b'; 'c' had replaced 'a'.
    const AudioTags read = readOk(file.str());
    EXPECT_EQ(read.coverArtData, std::vector<uint8_t>{'d'}) << name;
    EXPECT_EQ(read.coverArtType, 3) << name;
    EXPECT_EQ(read.coverArtMimeType, "image/jpeg") << name;
    EXPECT_EQ(read.coverArtDescription, "Cover") << name;
  }
  TempCopy ogg("untagged.ogg");
  AudioTags front;
  front.coverArtData = {'f'};
  writeOk(ogg.str(), front);
  AudioTags back;
  back.coverArtData = {'k'};
  back.coverArtType = 4;
  writeOk(ogg.str(), back);
  // AudioTags carries a single cover, so TagLib is used to see both pictures. The pointers in the
  // list belong to the file's tag and are valid only while this handle lives.
  TagLib::Vorbis::File file(ogg.str().c_str());
  const TagLib::List<TagLib::FLAC::Picture*> pictures = file.tag()->pictureList();
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures.front()->type(), TagLib::FLAC::Picture::BackCover);
  EXPECT_EQ(pictures.back()->data(), TagLib::ByteVector("f"));
}

TEST(AudioTagMP4, TmpoWinsOverFreeformBpmEvenAtZero) {
  TempCopy m4a("untagged.m4a");
  {
    // The inner block closes this handle before readOk opens the path.
    TagLib::MP4::File file(m4a.str().c_str());
    file.tag()->setItem("tmpo", TagLib::MP4::Item(0));
    file.tag()->setItem("----:com.apple.iTunes:BPM", TagLib::MP4::Item(TagLib::StringList("120")));
    // The hex escape ends at 't', which is not a hex digit, so the key is one byte followed by
    // "too".
    file.tag()->setItem("\xA9too", TagLib::MP4::Item(TagLib::StringList("Encoder")));
    ASSERT_TRUE(file.save());
  }
  // A tmpo item that is present decides the BPM even when it holds 0. The freeform value is still
  // kept in other, under its key without the leading dashes and colon.
  const AudioTags tags = readOk(m4a.str());
  EXPECT_EQ(tags.bpm, 0);
  EXPECT_EQ(tags.other.at("encoder"), "Encoder");
  EXPECT_EQ(tags.other.at("com.apple.iTunes:BPM"), "120");
}

// For Opus the title survives the round trip, but the rating reads back as 0 even though
// writeRating was set.
TEST(AudioTag, OtherKindsGoThroughTheCommonTagOnly) {
  TempCopy opus("stereo_48000.opus");
  AudioTags tags;
  tags.title = "Opus Title";
  tags.rating = 3;
  tags.writeRating = true;
  writeOk(opus.str(), tags);
  const AudioTags read = readOk(opus.str());
  EXPECT_EQ(read.tagType, "UNKNOWN");
  EXPECT_EQ(read.title, "Opus Title");
  EXPECT_EQ(read.rating, 0);
  EXPECT_EQ(read.sampleRate, 48000);
}

TEST(AudioTag, ByteImagesFailWithoutTouchingTheInput) {
  const AudioTag audioTag;
  AudioTags tags;
  tags.title = "x";
  std::string error;
  EXPECT_TRUE(audioTag.write(std::vector<uint8_t>{}, tags, error).empty());
  EXPECT_EQ(error, "Input buffer is empty or invalid");

  const std::vector<uint8_t> garbage = readBytes(fixture("garbage.bin"));
  // Clearing between calls ensures that each message checked comes from the call just made.
  error.clear();
  EXPECT_EQ(audioTag.write(garbage, tags, error), garbage);
  EXPECT_EQ(error, "Unable to parse audio buffer");
  error.clear();
  // A failed parse leaves tagType empty, unlike the "UNKNOWN" reported for a file that opens but
  // has no tag handling of its own.
  EXPECT_EQ(audioTag.read(garbage, error).tagType, "");
  EXPECT_EQ(error, "Unable to parse audio buffer");

  const std::vector<uint8_t> wav = readBytes(fixture("untagged.wav"));
  error.clear();
  const std::vector<uint8_t> updated = audioTag.write(wav, tags, error);
  EXPECT_EQ(error, "");
  EXPECT_NE(updated, wav);
  EXPECT_EQ(audioTag.read(updated, error).title, "x");
}

// Each write has to keep the objects the others added, so two overlapping writes would lose one.
// Odd threads go through a symbolic link, so writes must be serialised by the file itself and not
// by the text of its path.
TEST(AudioTag, ConcurrentWritesToOneFileAllLand) {
  TempCopy flac("untagged.flac");
  const std::string link = flac.str() + ".link.flac";
  std::filesystem::create_symlink(flac.str(), link);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is shared by reference, so the threads must be joined before these locals go away.
    threads.emplace_back([&, i] {
      AudioTags tags;
      tags.geob = {{{static_cast<uint8_t>(i)}, "", "OBJECT" + std::to_string(i), ""}};
      std::string error;
      AudioTag().write(i % 2 ? link : flac.str(), tags, error);
      EXPECT_EQ(error, "");
    });
  }
  // All writers must finish before the link is removed and the result is read.
  for (std::thread& thread : threads) thread.join();
  std::filesystem::remove(link);
  const AudioTags tags = readOk(flac.str());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tags.other.count("OBJECT" + std::to_string(i)), 1u) << i;
}

}  // namespace
}  // namespace amberlode
