#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "AudioEncoder.h"

namespace amberlode {

// The live encoders of one JavaScript environment, addressed by the ids the
// encoder functions hand out. The registry's mutex guards the table only:
// each encoder serialises its own calls, so encoders of one process work side
// by side and a waiting call holds no lock another encoder needs.
//
// When the environment ends (process exit or the end of a worker thread),
// every encoder still open is completed, so a recording the host did not
// close is still a whole file.
class EncoderRegistry {
 public:
  // JavaScript thread: the registry of env's AddonState. Workers keep the
  // shared pointer, so the registry outlives a call that is still running
  // when the environment goes.
  static std::shared_ptr<EncoderRegistry> of(Napi::Env env);

  ~EncoderRegistry();

  // Any thread.
  uint32_t takeId();
  // Registers a started encoder. After the environment's end the encoder is
  // completed at once instead.
  void add(uint32_t id, std::shared_ptr<AudioEncoder> encoder);
  // Null when no encoder has the id.
  std::shared_ptr<AudioEncoder> find(uint32_t id);
  // Takes the encoder out of the table; null when none has the id.
  std::shared_ptr<AudioEncoder> remove(uint32_t id);
  // Completes and drops every encoder still open; later adds complete at once.
  void finishAll();

 private:
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<AudioEncoder>> encoders;
  uint32_t nextId = 1;
  bool ended = false;
};

}  // namespace amberlode
