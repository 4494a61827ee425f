#pragma once

// The checks that keep a tag write from harming what it does not name.
// Internal to the tag library; every function works on an opened TagLib
// file and reads only through it.

#include <string>
#include <utility>
#include <vector>

#include "AudioTags.h"

namespace TagLib {
class File;
namespace ID3v2 {
class Tag;
class CommentsFrame;
}  // namespace ID3v2
}  // namespace TagLib

namespace amberlode::tagcheck {

// Why writing this file would lose tags that TagLib could not read (a
// damaged ID3v2 frame, Vorbis comment or picture block), or could not put
// back in the right place (an Ogg file of several streams), or whose
// container TagLib would break (RF64); empty when a write is safe to try.
std::string unreadableTags(TagLib::File& file);

// Every tag unit a write of `tags` does not name (ID3v2 frames as TagLib
// renders them, MP4 items as their raw atoms), labelled for messages.
using Snapshot = std::vector<std::pair<std::string, std::string>>;
Snapshot untouched(TagLib::File& file, const AudioTags& tags);

// The label of the first unit of `before` that `after` lacks; empty when
// every one is still there, byte for byte.
std::string firstLost(const Snapshot& before, const Snapshot& after);

// The MP4 item name under which a general object named `name` is stored;
// empty when MP4 cannot hold it.
std::string mp4ObjectItemName(const std::string& name);

// The ID3v2 comment frame that reading shows and writing replaces: the
// first COMM frame with an empty description, else the first that is not
// one of iTunes' own (iTunNORM, iTunSMPB, ...: loudness and gapless data,
// not comments). Null when there is none.
TagLib::ID3v2::CommentsFrame* chosenComment(TagLib::ID3v2::Tag* tag);

// TagLib turns the year of an ID3v2.2 tag (TYE) into a recording date but
// keeps its day and time (TDA, TIM) as frames it cannot write: folded into
// the recording date here, as ID3v2.4 keeps them, so that a write loses
// neither. Does nothing when the tag is null or holds no such frames.
void upgradeID3v2Dates(TagLib::ID3v2::Tag* tag);

}  // namespace amberlode::tagcheck
