#include "EncoderRegistry.h"

#include <exception>
#include <utility>
#include <vector>

#include "AddonState.h"

namespace amberlode {

namespace {

void finishQuietly(AudioEncoder& encoder) {
  try {
    encoder.finish();
  } catch (const std::exception&) {
    // The encoder has printed why; the other recordings still get completed.
  }
}

}  // namespace

std::shared_ptr<EncoderRegistry> EncoderRegistry::of(Napi::Env env) { return AddonState::of(env).encoders; }

EncoderRegistry::~EncoderRegistry() { finishAll(); }

uint32_t EncoderRegistry::takeId() {
  std::lock_guard<std::mutex> lock(mutex);
  return nextId++;
}

void EncoderRegistry::add(uint32_t id, std::shared_ptr<AudioEncoder> encoder) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ended) {
      encoders[id] = std::move(encoder);
      return;
    }
  }
  finishQuietly(*encoder);
}

std::shared_ptr<AudioEncoder> EncoderRegistry::find(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto entry = encoders.find(id);
  return entry == encoders.end() ? nullptr : entry->second;
}

std::shared_ptr<AudioEncoder> EncoderRegistry::remove(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto entry = encoders.find(id);
  if (entry == encoders.end()) return nullptr;
  std::shared_ptr<AudioEncoder> encoder = std::move(entry->second);
  encoders.erase(entry);
  return encoder;
}

void EncoderRegistry::finishAll() {
  std::vector<std::shared_ptr<AudioEncoder>> open;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    for (auto& entry : encoders) open.push_back(std::move(entry.second));
    encoders.clear();
  }
  // Outside the table lock: finishing waits for a call still running on that
  // encoder, and that call may itself be looking up the table.
  for (const auto& encoder : open) finishQuietly(*encoder);
}

}  // namespace amberlode
