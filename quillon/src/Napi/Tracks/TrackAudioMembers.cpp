// The whole-track members: raw bytes, the WAV image, the audio information
// with its frame index, and decoded sample ranges, for signed-in and guest
// readers.
extern "C" {
#include <libavutil/mem.h>
}

#include "AudioConverter.h"
#include "ArgumentGuards.h"
#include "AudioProcessor.h"
#include "BufferHandOver.h"
#include "Members.h"
#include "TrackWorkers.h"

namespace DudovoziClient {

namespace {

// A report without a status is unusable. A track that is still downloading passes, because the
// whole-track read follows a running download to its end.
bool usableStatus(const TrackReport& report) {
  return report.status && (*report.status == dudovozi::load::FullyLoaded ||
                           *report.status == dudovozi::load::DownloadProgress);
}

// The member's own text for a failed load, or the disk named when the
// download could not be written.
std::string loadFailure(const TrackReport& report, const char* text) {
  // An absent status compares unequal to DiskError, so such a report gets the caller's text.
  return report.status == dudovozi::load::DiskError ? kTrackDiskErrorText : text;
}

enum class Output { Bytes, Wav };

// Loads one track and resolves its promise with an ArrayBuffer holding either the raw file or a
// WAV image. Execute runs off the JavaScript thread and must not touch Napi values; it leaves its
// result in `data`, which OnOKSafe later wraps.
class TrackBytesWorker : public TrackWorker {
 public:
  // The two error lines differ only by the trailing space of the WAV variant. Both are string
  // literals, so the pointer given to the base stays valid.
  TrackBytesWorker(Napi::Env env, BaseContext* context, long long id, bool guest, Output output)
      : TrackWorker(env, context, id, output == Output::Wav ? "OnError " : "OnError"), guest(guest),
        output(output) {}

 protected:
  void Execute() override {
    reported([this] {
      // A guest call passes false here, which drops the demand for a signed-in user.
      if (!context->isClientValid(!guest)) {
        // SetError only records the failure and does not leave the lambda, so each use needs its
        // own return.
        SetError("Client is not valid");
        return;
      }
      // Has to come before addTrack, so that guest mode has been asked for by the time the guest
      // table loads the track.
      if (guest) prepareGuestMode("Execute (GetGuestTrackBytesAsyncWorker) getting GuestClient took ");
      // The cast gives both branches of the conditional the common type ReaderTable&, since the
      // two managers are distinct types.
      ReaderTable& table =
          guest ? static_cast<ReaderTable&>(*context->getGuestTrackManager()) : *context->getTrackManager();
      const TrackReport report = table.addTrack(trackId);
      // A failed load has no reader to read and byte counts of -1: every
      // byte member refuses it the same way.
      if (!usableStatus(report) || !report.reader || report.totalBytes < 0) {
        SetError(loadFailure(report, "Unable to get track bytes."));
        return;
      }
      logId("Execute", "Getting track bytes");
      TrackBytes bytes = readWholeTrack(table, trackId, report.totalBytes);
      // The sign must be checked before the cast to size_t below: a count of -1 would turn into an
      // enormous size.
      if (bytes.count < 0) {
        SetError("Failed to read track bytes");
        return;
      }
      if (output == Output::Bytes) {
        // Cuts the buffer to the bytes really read, so that no unfilled tail reaches JavaScript.
        // Nothing changes when the sizes already agree.
        bytes.data.resize(static_cast<size_t>(bytes.count));
        data = std::move(bytes.data);
        mixloom::prepareHandOver(data);
        return;
      }
      AudioConverter converter(trackId);
      logId("Execute", "Encoding to WAV");
      // Both stay untouched if the converter throws, so there is then no image to free.
      uint8_t* image = nullptr;
      int32_t length = 0;
      // Only the bytes actually read are converted.
      converter.encodeToWav(bytes.data.data(), bytes.count, &image, &length);
      // The image is copied into the vector because the hand-over works on `data`; the converter's
      // own buffer comes from libav's allocator and has to go back through av_free.
      data.assign(image, image + length);
      av_free(image);
      mixloom::prepareHandOver(data);
    });
  }

  void OnOKSafe() override {
    logPlain("OnOK", "OnOK");
    // Moves the buffer out, so `data` must not be read after this line.
    deferred.Resolve(mixloom::handOverArrayBuffer(Env(), std::move(data)));
  }

 private:
  bool guest;
  Output output;
  // Filled by Execute and read by OnOKSafe only after Execute has finished, so it needs no lock.
  std::vector<uint8_t> data;
};

// Resolves with the stream's properties and a list of its frames. Execute passes through
// withClient to decode, which reports failure by throwing instead of calling SetError; OnOKSafe
// then turns the plain `info` struct into JavaScript objects.
class AudioInformationWorker : public TrackWorker {
 public:
  AudioInformationWorker(Napi::Env env, BaseContext* context, long long id, bool guest)
      : TrackWorker(env, context, id), guest(guest) {}

 protected:
  void Execute() override {
    logId("Execute", "Execute");
    // withClient checks the client and prepares guest mode before it runs the lambda, so decode
    // can go straight to the table.
    withClient(guest, [this] {
      decode(guest ? static_cast<ReaderTable&>(*context->getGuestTrackManager()) : *context->getTrackManager());
    });
  }

  void OnOKSafe() override {
    logPlain("OnOK", "OnOK");
    Napi::Env env = Env();
    Napi::Object result = Napi::Object::New(env);
    result.Set("sampleRate", Napi::Number::New(env, info.sampleRate));
    result.Set("channels", Napi::Number::New(env, info.channels));
    // Becomes a double, as every JavaScript number is; integers stay exact up to 2^53.
    result.Set("bitRate", Napi::Number::New(env, static_cast<double>(info.bitRate)));
    result.Set("totalSamples", Napi::Number::New(env, static_cast<double>(info.totalSamples)));
    Napi::Array frames = Napi::Array::New(env, info.frames.size());
    for (size_t i = 0; i < info.frames.size(); ++i) {
      const FrameInfo& f = info.frames[i];
      Napi::Object frame = Napi::Object::New(env);
      frame.Set("byteOffset", Napi::Number::New(env, f.byteOffset));
      frame.Set("byteLength", Napi::Number::New(env, f.byteLength));
      frame.Set("frameIx", Napi::Number::New(env, f.frameIx));
      frame.Set("samples", Napi::Number::New(env, f.samples));
      frames.Set(static_cast<uint32_t>(i), frame);
    }
    result.Set("frames", frames);
    deferred.Resolve(result);
  }

 private:
  // Runs on the worker thread and sets `info` only as its last step, so a failure on the way
  // leaves it empty.
  void decode(ReaderTable& table) {
    const TrackReport report = table.addTrack(trackId);
    // Compared before the status, so a report that carries another id fails with this text
    // whatever its status says.
    if (report.trackId != trackId) {
      std::runtime_error failure("Track initialization failed");
      // Guest failures are thrown without being captured here.
      if (!guest) SentryManager::captureException(failure, __FILE__, __LINE__);
      throw failure;
    }
    if (!usableStatus(report) || !report.reader || report.totalBytes < 0) {
      throw std::runtime_error(loadFailure(report, "Unable to get audio information for track"));
    }
    const TrackBytes bytes = readWholeTrack(table, trackId, report.totalBytes);
    // A negative count is the SDK's read error and must not reach the processor as a length.
    if (bytes.count < 0) {
      throw std::runtime_error("Failed to read track bytes");
    }
    AudioProcessor processor(trackId);
    // Only the bytes actually read are decoded, never the unfilled tail.
    info = processor.getAudioInformation(bytes.data.data(), bytes.count);
  }

  bool guest;
  TrackAudioInfo info;
};

// Resolves with an array of Float32Arrays, one for each channel. The steps mirror
// TrackBytesWorker, with a timing line after each slow one.
class AudioSamplesWorker : public TrackWorker {
 public:
  AudioSamplesWorker(Napi::Env env, BaseContext* context, long long id, int32_t start, int32_t length, bool guest)
      : TrackWorker(env, context, id), start(start), length(length), guest(guest) {}

 protected:
  void Execute() override {
    logId("Execute", "Execute");
    reported([this] {
      // The check sits inside `reported` for guests as well, unlike withClient, where a guest's
      // failures bypass it.
      if (!context->isClientValid(!guest)) {
        SetError("Client is not valid");
        return;
      }
      if (guest) prepareGuestMode("Execute getting GuestClient took ");
      ReaderTable& table =
          guest ? static_cast<ReaderTable&>(*context->getGuestTrackManager()) : *context->getTrackManager();
      // Restarted before each timed step, so every line gives that step's own duration and not a
      // running total.
      auto mark = std::chrono::steady_clock::now();
      const TrackReport report = table.addTrack(trackId);
      logId("Execute", "addTrack took " + sinceMs(mark) + "ms");
      if (!usableStatus(report) || !report.reader || report.totalBytes < 0) {
        SetError(loadFailure(report, "Failed to read track bytes"));
        return;
      }
      mark = std::chrono::steady_clock::now();
      const TrackBytes bytes = readWholeTrack(table, trackId, report.totalBytes);
      logId("Execute", "getTrackBytes took " + sinceMs(mark) + "ms");
      if (bytes.count < 0) {
        SetError("Failed to read track bytes");
        return;
      }
      mark = std::chrono::steady_clock::now();
      AudioProcessor processor(trackId);
      logId("Execute", "Getting samples: " + std::to_string(start) + " " + std::to_string(length));
      // The range is applied only here: even a request for 10 samples first reads the whole track.
      // `start` and `length` arrive as the caller gave them, with no range check in this worker.
      samples = processor.getSamples(bytes.data.data(), bytes.count, start, length);
      // Each channel is prepared separately because each one becomes its own typed array in
      // OnOKSafe.
      for (std::vector<float>& channel : samples) mixloom::prepareHandOver(channel);
      logId("Execute", "Got samples");
      logId("Execute", "getSamples took " + sinceMs(mark) + "ms");
    });
  }

  void OnOKSafe() override {
    logPlain("OnOK", "OnOK");
    const auto mark = std::chrono::steady_clock::now();
    Napi::Env env = Env();
    Napi::Array result = Napi::Array::New(env, samples.size());
    for (size_t c = 0; c < samples.size(); ++c) {
      // Takes the channel's buffer out of `samples`, so each entry can be handed over only once.
      result.Set(static_cast<uint32_t>(c), mixloom::handOverFloat32Array(env, std::move(samples[c])));
    }
    logPlain("OnOK", "Converting samples to Napi::Array took " + sinceMs(mark) + "ms");
    logPlain("OnOK", "Resolving promise");
    deferred.Resolve(result);
    // startTime is set when the worker is constructed, so this total includes the wait in the
    // queue.
    logPlain("OnOK", std::string("!!!!! ") + (guest ? "GetGuestAudioSamplesAsyncWorker" : "GetAudioSamplesAsyncWorker") +
                         " took " + sinceMs(startTime) + "ms");
  }

 private:
  static std::string sinceMs(std::chrono::steady_clock::time_point mark) {
    // The cast drops the fraction, so 1.9 ms is logged as 1.
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mark).count());
  }

  int32_t start;
  int32_t length;
  bool guest;
  std::vector<std::vector<float>> samples;
};

// Runs on the JavaScript thread and only starts the work; the promise settles once the worker is
// done.
Napi::Value queueBytes(const Napi::CallbackInfo& info, const char* name, bool guest, Output output) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, name, name);
  // Looks at the first argument alone and ignores extra ones, while the members using numbersOnly
  // insist on the exact count.
  if (info.Length() < 1 || !info[0].IsNumber()) mixloom::refuseArguments(info, "Wrong arguments");
  auto* worker =
      new TrackBytesWorker(info.Env(), context, mixloom::idArgument(info.Env(), info[0]), guest, output);
  // Fetched before Queue, because a queued worker manages its own lifetime and is not touched
  // again here.
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

Napi::Value queueInformation(const Napi::CallbackInfo& info, const char* name, bool guest) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, name, name);
  if (!numbersOnly(info, 1)) mixloom::refuseArguments(info, "Wrong arguments");
  auto* worker = new AudioInformationWorker(info.Env(), context, mixloom::idArgument(info.Env(), info[0]), guest);
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

Napi::Value queueSamples(const Napi::CallbackInfo& info, const char* name, bool guest) {
  BaseContext* context = BaseContext::getInstance(info);
  if (!numbersOnly(info, 3)) mixloom::refuseArguments(info, "Invalid arguments");
  const long long id = mixloom::idArgument(info.Env(), info[0]);
  // The id is converted first because the caller text contains it: id 5 gives
  // "GetAudioSamples(5)".
  context->getLogger()->Log(INFO, std::string(name) + "(" + std::to_string(id) + ")", std::string(name) + " called");
  // Both range values are converted before the worker is created, so a refused one leaves no
  // worker behind.
  const int32_t start = mixloom::int32Argument(info.Env(), info[1], "A number was expected");
  const int32_t length = mixloom::int32Argument(info.Env(), info[2], "A number was expected");
  auto* worker = new AudioSamplesWorker(info.Env(), context, id, start, length, guest);
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

}  // namespace

Napi::Value GetTrackBytes(const Napi::CallbackInfo& info) {
  return queueBytes(info, "GetTrackBytes", false, Output::Bytes);
}
Napi::Value GetGuestTrackBytes(const Napi::CallbackInfo& info) {
  return queueBytes(info, "GetGuestTrackBytes", true, Output::Bytes);
}
// The WAV form exists for signed-in tracks only; no guest member passes Output::Wav.
Napi::Value GetAudioData(const Napi::CallbackInfo& info) { return queueBytes(info, "GetAudioData", false, Output::Wav); }
Napi::Value GetTrackAudioInformation(const Napi::CallbackInfo& info) {
  return queueInformation(info, "GetTrackAudioInformation", false);
}
Napi::Value GetGuestTrackAudioInformation(const Napi::CallbackInfo& info) {
  return queueInformation(info, "GetGuestTrackAudioInformation", true);
}
Napi::Value GetAudioSamples(const Napi::CallbackInfo& info) { return queueSamples(info, "GetAudioSamples", false); }
Napi::Value GetGuestAudioSamples(const Napi::CallbackInfo& info) {
  return queueSamples(info, "GetGuestAudioSamples", true);
}

}  // namespace DudovoziClient
