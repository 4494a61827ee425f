/*
 * Converts between JavaScript tag objects and AudioTags, and runs tag reading and writing away
 * from the JavaScript thread. Read and Write check the arguments, build a worker that copies them,
 * and return its promise once the worker is queued. Execute then does the file or byte work and
 * leaves its outcome in tags or inputBytes, or a text in errorMessage. OnOKSafe settles the
 * promise from those members, and a non-empty errorMessage takes precedence over whatever the
 * others hold.
 */
#include "AudioTagWorker.h"

#include <exception>

#include "AudioInputWorker.h"
#include "Messages.h"

namespace amberlode {

namespace {

// A key counts only when it holds a value: undefined and null mean "not
// given", never the texts "undefined" or "null", so they keep the file's
// value. Inherited keys count, as with the `in` operator.
bool given(const Napi::Object& object, const char* key, Napi::Value& value) {
  // The caller may use value only after a true result: a missing key leaves it untouched, while
  // undefined or null is still stored in it.
  if (!object.Has(key)) return false;
  value = object.Get(key);
  return !value.IsUndefined() && !value.IsNull();
}

// A value that is no string is converted as JavaScript converts it, so a title of 7 becomes "7".
// An empty string counts as given and empties the field. A symbol cannot be converted; that
// exception leaves the worker's constructor, so the call throws and nothing is queued.
void readText(const Napi::Object& object, const char* key, std::string& field) {
  Napi::Value value;
  if (given(object, key, value)) field = value.ToString().Utf8Value();
}

// Numbers are taken only from number values, cut to 32 bits like ToInt32.
bool readNumber(const Napi::Object& object, const char* key, int32_t& field) {
  Napi::Value value;
  if (!given(object, key, value) || !value.IsNumber()) return false;
  // For example 1999.9 gives 1999, and 4294967301 (2^32 + 5) gives 5.
  field = value.As<Napi::Number>().Int32Value();
  return true;
}

// Copies the bytes, so the field stays valid when the host reuses its buffer. An ArrayBuffer is
// not taken here, although isInput accepts one as the main input. An empty buffer still returns
// true and leaves the field empty.
bool readBuffer(const Napi::Object& object, const char* key, std::vector<uint8_t>& field) {
  Napi::Value value;
  if (!given(object, key, value) || !value.IsBuffer()) return false;
  auto buffer = value.As<Napi::Buffer<uint8_t>>();
  field.assign(buffer.Data(), buffer.Data() + buffer.Length());
  return true;
}

// Must run on the JavaScript thread, as property reads can call getters. Fields whose key is not
// given keep the values AudioTags starts with; values of the wrong type for a number or buffer are
// ignored without an error.
AudioTags tagsFromObject(const Napi::Object& object) {
  AudioTags tags;
  readText(object, "title", tags.title);
  readText(object, "artist", tags.artist);
  readText(object, "album", tags.album);
  readText(object, "comment", tags.comment);
  readNumber(object, "year", tags.year);
  readText(object, "genre", tags.genre);
  readNumber(object, "track", tags.track);
  readText(object, "label", tags.label);
  readNumber(object, "bpm", tags.bpm);
  readText(object, "key", tags.key);
  readText(object, "isrc", tags.isrc);
  // The flag tells a given rating of 0 apart from no rating at all, which the number alone could
  // not.
  tags.writeRating = readNumber(object, "rating", tags.rating);
  readText(object, "releaseDate", tags.releaseDate);

  Napi::Value value;
  if (given(object, "coverArt", value) && value.IsObject()) {
    const Napi::Object cover = value.As<Napi::Object>();
    // The data decides whether there is a cover: without a buffer in it, the MIME type,
    // description and type are not looked at.
    if (readBuffer(cover, "data", tags.coverArtData)) {
      // Left empty or 0, the writers put in the defaults.
      tags.coverArtMimeType.clear();
      tags.coverArtDescription.clear();
      tags.coverArtType = 0;
      readText(cover, "mimeType", tags.coverArtMimeType);
      readText(cover, "description", tags.coverArtDescription);
      readNumber(cover, "type", tags.coverArtType);
    }
  }

  if (given(object, "geob", value) && value.IsArray()) {
    const Napi::Array entries = value.As<Napi::Array>();
    for (uint32_t i = 0; i < entries.Length(); ++i) {
      const Napi::Value element = entries.Get(i);
      // A bad entry is skipped rather than failing the call, so of three entries with an unusable
      // second one, the first and third remain, in that order.
      if (!element.IsObject()) continue;
      const Napi::Object entry = element.As<Napi::Object>();
      GeobData geob;
      if (!readBuffer(entry, "data", geob.data)) continue;
      readText(entry, "mimeType", geob.mimeType);
      readText(entry, "name", geob.name);
      readText(entry, "description", geob.description);
      tags.geob.push_back(std::move(geob));
    }
  }
  return tags;
}

// Accepts exactly the three kinds the constructor can unpack; its last branch takes anything that
// is neither string nor Buffer for an ArrayBuffer, so both must change together.
bool isInput(const Napi::Value& value) { return value.IsString() || value.IsBuffer() || value.IsArrayBuffer(); }

// The copy belongs to JavaScript and does not depend on the worker's vectors, which go away with
// the worker.
Napi::Buffer<uint8_t> copyToBuffer(Napi::Env env, const std::vector<uint8_t>& bytes) {
  return Napi::Buffer<uint8_t>::Copy(env, bytes.data(), bytes.size());
}

// An empty text leaves the key out, so callers see undefined instead of "".
void setText(Napi::Object& object, const char* key, const std::string& text) {
  if (!text.empty()) object.Set(key, Napi::String::New(object.Env(), text));
}

// 0 stands for "not known" and leaves the key out; a value where 0 has to be visible must be set
// directly, as the rating is.
void setNumber(Napi::Object& object, const char* key, int32_t number) {
  if (number != 0) object.Set(key, Napi::Number::New(object.Env(), number));
}

// Duration, bitrate, sample rate, tag_type and other are only reported: tagsFromObject does not
// read them, so handing a read result back to writeTags passes none of them on.
Napi::Object resultOfRead(Napi::Env env, const AudioTags& tags) {
  Napi::Object result = Napi::Object::New(env);
  setText(result, "title", tags.title);
  setText(result, "artist", tags.artist);
  setText(result, "album", tags.album);
  setText(result, "comment", tags.comment);
  setText(result, "genre", tags.genre);
  setText(result, "isrc", tags.isrc);
  setNumber(result, "year", tags.year);
  setNumber(result, "track", tags.track);
  setText(result, "label", tags.label);
  setNumber(result, "bpm", tags.bpm);
  setText(result, "key", tags.key);
  setNumber(result, "duration", tags.duration);
  result.Set("rating", Napi::Number::New(env, tags.rating));
  setNumber(result, "bitrate", tags.bitrate);
  setNumber(result, "sampleRate", tags.sampleRate);
  setText(result, "releaseDate", tags.releaseDate);
  setText(result, "tag_type", tags.tagType);

  // A cover without image bytes is left out whole, even when it has a MIME type or description.
  if (!tags.coverArtData.empty()) {
    Napi::Object cover = Napi::Object::New(env);
    cover.Set("data", copyToBuffer(env, tags.coverArtData));
    setText(cover, "mimeType", tags.coverArtMimeType);
    setText(cover, "description", tags.coverArtDescription);
    cover.Set("type", Napi::Number::New(env, tags.coverArtType));
    result.Set("coverArt", cover);
  }
  if (!tags.geob.empty()) {
    Napi::Array entries = Napi::Array::New(env, tags.geob.size());
    for (uint32_t i = 0; i < tags.geob.size(); ++i) {
      const GeobData& geob = tags.geob[i];
      Napi::Object entry = Napi::Object::New(env);
      entry.Set("data", copyToBuffer(env, geob.data));
      setText(entry, "mimeType", geob.mimeType);
      setText(entry, "name", geob.name);
      setText(entry, "description", geob.description);
      entries.Set(i, entry);
    }
    result.Set("geob", entries);
  }
  if (!tags.other.empty()) {
    Napi::Object other = Napi::Object::New(env);
    for (const auto& [key, text] : tags.other) other.Set(key, Napi::String::New(env, text));
    result.Set("other", other);
  }
  return result;
}

}  // namespace

// Inside the body, tagsObject and isWrite are the parameters, not the members they hide; tags is
// the member. isBuffer means "bytes in memory" and is true for a Buffer and an ArrayBuffer alike.
AudioTagWorker::AudioTagWorker(Napi::Env env, Napi::Value input, Napi::Object tagsObject, bool isWrite)
    : SafeAsyncWorker(env),
      tagsObject(Napi::Persistent(tagsObject)),
      deferred(Napi::Promise::Deferred::New(env)),
      isWrite(isWrite),
      isBuffer(!input.IsString()) {
  if (input.IsString()) {
    path = input.As<Napi::String>().Utf8Value();
  } else if (input.IsBuffer()) {
    auto buffer = input.As<Napi::Buffer<uint8_t>>();
    inputBytes.assign(buffer.Data(), buffer.Data() + buffer.Length());
  } else {
    auto buffer = input.As<Napi::ArrayBuffer>();
    const auto* data = static_cast<const uint8_t*>(buffer.Data());
    inputBytes.assign(data, data + buffer.ByteLength());
  }
  if (isWrite) tags = tagsFromObject(tagsObject);
}

Napi::Value AudioTagWorker::Read(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !isInput(info[0])) throw Napi::TypeError::New(env, texts::kExpectedTagInput);
  // A read has no tags to pass, so an empty object fills the parameter; with isWrite false it is
  // never converted.
  auto* worker = new AudioTagWorker(env, info[0], Napi::Object::New(env), false);
  Napi::Promise promise = worker->deferred.Promise();
  worker->Queue();
  return promise;
}

// Wrong arguments throw a TypeError at the call itself; failures of the tag work reject the
// promise instead.
Napi::Value AudioTagWorker::Write(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !isInput(info[0]) || !info[1].IsObject()) {
    throw Napi::TypeError::New(env, texts::kExpectedTagInputAndTags);
  }
  auto* worker = new AudioTagWorker(env, info[0], info[1].As<Napi::Object>(), true);
  Napi::Promise promise = worker->deferred.Promise();
  worker->Queue();
  return promise;
}

// Runs on a worker thread, so it must not touch tagsObject, deferred or any other JavaScript
// value. Exceptions are turned into errorMessage here, which is why failed tag work arrives in
// OnOKSafe and not in OnErrorSafe.
void AudioTagWorker::Execute() {
  try {
    const AudioTag audioTag;
    if (isWrite && isBuffer) {
      inputBytes = audioTag.write(inputBytes, tags, errorMessage);
    } else if (isWrite) {
      audioTag.write(path, tags, errorMessage);
    } else if (!isBuffer && inputFileState(path) != InputFileState::LeftToReaders) {
      // A missing or empty file holds no audio and no tag, and a FIFO or a
      // device would hold the reader: refused as any other file that is no
      // audio file, never read as one without tags.
      errorMessage = texts::unsupportedAudioFile(path);
    } else {
      tags = isBuffer ? audioTag.read(inputBytes, errorMessage) : audioTag.read(path, errorMessage);
    }
  } catch (const std::exception& e) {
    errorMessage = e.what();
  } catch (...) {
    errorMessage = texts::kUnknownTags;
  }
}

void AudioTagWorker::OnOKSafe() {
  Napi::Env env = Env();
  // Must come first: after a failure, tags and inputBytes may hold an incomplete outcome.
  if (!errorMessage.empty()) {
    deferred.Reject(Napi::Error::New(env, errorMessage).Value());
    return;
  }
  if (!isWrite) {
    deferred.Resolve(resultOfRead(env, tags));
    return;
  }
  Napi::Object result = Napi::Object::New(env);
  // Only a write on bytes has an image to return; a write to a path resolves with success alone.
  if (isBuffer && !inputBytes.empty()) result.Set("buffer", copyToBuffer(env, inputBytes));
  result.Set("success", Napi::Boolean::New(env, true));
  deferred.Resolve(result);
}

void AudioTagWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

}  // namespace amberlode
