/*
 * Simulates audio devices in memory: a registry holds the configured devices, and a started device
 * calls its audio callback from a render thread of its own and records the output. That thread
 * follows either the steady clock or the steps asked for by a caller. A device enters the registry
 * under its name when it opens, and the free functions reach it there to step it, fail it or
 * unplug it. The registry's mutex guards the configuration, and each device has another for its
 * thread's state; where both are held, the registry's is taken first.
 */
#include "VirtualAudioDevices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <juce_audio_formats/juce_audio_formats.h>

#include "NativeMac.h"

namespace virtualaudio {

namespace {

class VirtualDevice;
class VirtualType;

// What one opening rendered, shared between the render thread that fills it
// and the readers; sized once at opening so the render thread never
// allocates.
struct Capture {
  std::mutex mutex;
  double sampleRate = 0;
  std::vector<std::vector<float>> channels;
  // Samples recorded per channel so far; recording stops when this reaches capacity.
  std::size_t frames = 0;
  std::size_t capacity = 0;
};

// Everything here is guarded by mutex. The types and open devices are plain pointers that the
// objects themselves enter and remove, whereas captures share ownership, so a recording can still
// be read after its device has closed.
struct Registry {
  std::mutex mutex;
  std::vector<DeviceSpec> devices;
  juce::String defaultInput;
  juce::String defaultOutput;
  Clock clock = Clock::RealTime;
  std::vector<VirtualType*> types;
  std::map<juce::String, VirtualDevice*> openDevices;
  std::map<juce::String, std::shared_ptr<Capture>> captures;

  // The caller must hold the mutex, and the pointer is good only until devices changes. Of two
  // specs with the same name the first is found.
  const DeviceSpec* find(const juce::String& name) const {
    for (const auto& spec : devices)
      if (spec.name == name) return &spec;
    return nullptr;
  }
};

// Never destroyed: devices may still be closed while the process exits.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

std::atomic<std::int64_t> timedBlocks{0};
std::atomic<double> worstMicroseconds{0};
std::atomic<double> totalMicroseconds{0};
std::atomic<void (*)()> hookBefore{nullptr};
std::atomic<void (*)()> hookAfter{nullptr};

// A failed exchange reloads seen with the current total, so the sum is formed again and no
// addition from another render thread is lost.
void addTo(std::atomic<double>& total, double value) {
  double seen = total.load();
  while (!total.compare_exchange_weak(seen, seen + value)) {
  }
}

// Ends as soon as the stored value is at least as large. If another thread stores 80 while this
// one tries 50, the exchange fails, seen becomes 80 and the loop stops.
void raiseTo(std::atomic<double>& worst, double value) {
  double seen = worst.load();
  while (value > seen && !worst.compare_exchange_weak(seen, value)) {
  }
}

class VirtualDevice : public juce::AudioIODevice {
 public:
  VirtualDevice(const DeviceSpec& deviceSpec, const juce::String& input, const juce::String& output)
      : juce::AudioIODevice(deviceSpec.name, virtualaudio::typeName), spec(deviceSpec), inputName(input), outputName(output) {}

  // Joins the render thread before the members it uses are destroyed.
  ~VirtualDevice() override { close(); }

  juce::StringArray getOutputChannelNames() override { return channelNames("Output ", spec.outputChannels); }
  juce::StringArray getInputChannelNames() override { return channelNames("Input ", spec.inputChannels); }
  juce::Array<double> getAvailableSampleRates() override { return spec.sampleRates; }
  juce::Array<int> getAvailableBufferSizes() override { return spec.bufferSizes; }
  int getDefaultBufferSize() override { return spec.defaultBufferSize; }

  juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double rate,
                    int bufferSizeSamples) override {
    // The buffers below are replaced, so the render thread of an earlier opening must have ended
    // first.
    close();
    {
      auto& reg = registry();
      const std::lock_guard<std::mutex> lock(reg.mutex);
      // The device may have been removed from the configuration since this object was created.
      if (reg.find(getName()) == nullptr) return lastError = "Virtual device has gone: " + getName();
      if (spec.openError.isNotEmpty()) return lastError = spec.openError;
      sampleRate = rate > 0 ? rate : spec.currentSampleRate;
      bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : spec.defaultBufferSize;
      activeOutputs = outputChannels;
      // Drops the requested channels that the device does not have. With 2 outputs and bits 0 to 3
      // requested, the highest bit is 3, so 4 bits from bit 2 on are cleared and bits 0 and 1
      // remain. With no bit set the length is 0.
      activeOutputs.setRange(spec.outputChannels, juce::jmax(0, activeOutputs.getHighestBit() + 1), false);
      activeInputs = inputChannels;
      activeInputs.setRange(spec.inputChannels, juce::jmax(0, activeInputs.getHighestBit() + 1), false);
      allocate(outputs, outputPointers, activeOutputs.countNumberOfSetBits());
      allocate(inputs, inputPointers, activeInputs.countNumberOfSetBits());

      // Each opening starts a new recording and replaces the one kept under this name; a reader
      // still holding the old one keeps it alive. Two seconds at 48000 Hz give a capacity of 96000
      // samples per channel.
      capture = std::make_shared<Capture>();
      capture->sampleRate = sampleRate;
      capture->capacity = static_cast<std::size_t>(juce::jmax(0.0, spec.captureSeconds) * sampleRate);
      capture->channels.assign(outputs.size(), {});
      for (auto& channel : capture->channels) channel.resize(capture->capacity);
      reg.captures[getName()] = capture;
      // Fixed for this opening: a later setClock applies from the next one.
      clockMode = reg.clock;
      reg.openDevices[getName()] = this;
    }
    blocksRendered = 0;
    vanished = false;
    opened = true;
    lastError.clear();
    return {};
  }

  void close() override {
    // Done before the registry is locked, because stop waits for the render thread and calls back
    // into the client.
    stop();
    if (!opened) return;
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    const auto found = reg.openDevices.find(getName());
    // Another object of the same name may have opened since and taken over the entry, which must
    // then stay.
    if (found != reg.openDevices.end() && found->second == this) reg.openDevices.erase(found);
    opened = false;
  }

  bool isOpen() override { return opened; }

  void start(juce::AudioIODeviceCallback* newCallback) override {
    if (!opened || newCallback == nullptr || callback.load() != nullptr || vanished) return;
    // Called before the thread exists, so the client can prepare before its first block.
    newCallback->audioDeviceAboutToStart(this);
    callback = newCallback;
    {
      const std::lock_guard<std::mutex> lock(stateMutex);
      exitRequested = false;
      // Steps left over from an earlier run are dropped.
      pendingSteps = 0;
      threadEnded = false;
    }
    renderThread = std::thread([this] { render(); });
  }

  void stop() override {
    {
      const std::lock_guard<std::mutex> lock(stateMutex);
      exitRequested = true;
    }
    wake.notify_all();
    // A thread cannot join itself, so stop and close must not be called from within the audio
    // callback.
    if (renderThread.joinable()) renderThread.join();
    // The exchange lets one side alone obtain the pointer, this one or a render thread that ends
    // because the device vanished, so the client is told of the stop once.
    if (auto* previous = callback.exchange(nullptr)) previous->audioDeviceStopped();
  }

  bool isPlaying() override { return callback.load() != nullptr; }
  juce::String getLastError() override { return lastError; }
  int getCurrentBufferSizeSamples() override { return opened ? bufferSize : spec.defaultBufferSize; }
  double getCurrentSampleRate() override { return opened ? sampleRate : spec.currentSampleRate; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
  juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

  // The device is unplugged: a running one stops by itself, on its thread.
  void vanish() {
    {
      const std::lock_guard<std::mutex> lock(stateMutex);
      vanished = true;
    }
    wake.notify_all();
    // By the time this returns, the render thread has told the client that the device stopped.
    if (renderThread.joinable()) renderThread.join();
  }

  void reportError(const juce::String& text) {
    {
      const std::lock_guard<std::mutex> lock(stateMutex);
      pendingErrors.add(text);
    }
    // An error is reason enough for the thread to wake, so it is delivered under the manual clock
    // without a step.
    wake.notify_all();
  }

  // Returns the blocks rendered during the call, or 0 at once when the device is not playing or
  // follows real time. stepsDone is not reset between runs, so progress is a difference: with 40
  // done and 3 requested, the wait ends at 43. It also ends at the timeout or when the device is
  // stopped meanwhile.
  int runSteps(int blocks, int timeoutMs) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (callback.load() == nullptr || clockMode != Clock::Manual) return 0;
    const std::int64_t before = stepsDone;
    pendingSteps += blocks;
    wake.notify_all();
    wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                  [&] { return stepsDone - before >= blocks || threadEnded; });
    return static_cast<int>(stepsDone - before);
  }

  OpenState state() const {
    return {opened, callback.load() != nullptr, sampleRate, bufferSize, static_cast<int>(outputs.size()),
            blocksRendered.load()};
  }

 private:
  static juce::StringArray channelNames(const char* prefix, int count) {
    juce::StringArray names;
    for (int i = 1; i <= count; ++i) names.add(prefix + juce::String(i));
    return names;
  }

  // The pointers stay valid until the next opening, as the inner vectors are not resized in
  // between. The input buffers are not written after this, so clients receive silence as input.
  void allocate(std::vector<std::vector<float>>& channels, std::vector<float*>& pointers, int count) {
    channels.assign(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(bufferSize), 0.0f));
    pointers.clear();
    for (auto& channel : channels) pointers.push_back(channel.data());
  }

  // The render thread: one block per clock tick or per requested step;
  // errors and a vanishing device are reported from here, as a device
  // thread does.
  void render() {
    // A device configured to report no rate still ticks, every 10 ms.
    const double seconds = sampleRate > 0 && bufferSize > 0 ? bufferSize / sampleRate : 0.01;
    // 480 samples at 48000 Hz make a period of 10 ms.
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // The first block is due immediately.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      juce::StringArray errors;
      bool gone = false;
      {
        std::unique_lock<std::mutex> lock(stateMutex);
        const auto ready = [&] { return exitRequested || vanished || !pendingErrors.isEmpty() || pendingSteps > 0; };
        if (clockMode == Clock::Manual) {
          wake.wait(lock, ready);
        } else {
          wake.wait_until(lock, next, ready);
        }
        // A requested stop takes precedence over unplugging and errors; stop itself then informs
        // the client.
        if (exitRequested) break;
        gone = vanished;
        // Taken out under the lock but reported after it is released, so a client may call back
        // into the device.
        errors.swapWith(pendingErrors);
      }
      if (gone) {
        if (auto* previous = callback.exchange(nullptr)) previous->audioDeviceStopped();
        break;
      }
      if (!errors.isEmpty()) {
        for (const auto& error : errors)
          if (auto* current = callback.load()) current->audioDeviceError(error);
        // Neither next nor pendingSteps has changed, so a block that was due is still rendered.
        continue;
      }
      if (clockMode == Clock::Manual) {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (pendingSteps == 0) continue;
        --pendingSteps;
      } else {
        const auto now = std::chrono::steady_clock::now();
        if (now < next) continue;
        // Counted from the due time and not from now, so a late wake-up does not shift the pace: a
        // block due at 100 ms but rendered at 101 is followed by one due at 110, for a period of
        // 10 ms.
        next += period;
        // A thread that fell far behind (a stalled machine) resumes the pace
        // from now instead of rendering a burst.
        if (now - next > 8 * period) next = now + period;
      }
      renderBlock();
      if (clockMode == Clock::Manual) {
        const std::lock_guard<std::mutex> lock(stateMutex);
        // Counted after the block has been rendered and recorded, so whoever waits in runSteps
        // finds it in the capture.
        ++stepsDone;
        wake.notify_all();
      }
    }
    const std::lock_guard<std::mutex> lock(stateMutex);
    threadEnded = true;
    wake.notify_all();
  }

  void renderBlock() {
    auto* current = callback.load();
    if (current == nullptr) return;
    // A client that writes nothing thus gives silence instead of the previous block again.
    for (auto& channel : outputs) std::fill(channel.begin(), channel.end(), 0.0f);
    const juce::AudioIODeviceCallbackContext context{};
    // Both hooks run on the render thread and outside the measured time.
    if (auto* before = hookBefore.load()) before();
    const auto started = std::chrono::steady_clock::now();
    current->audioDeviceIOCallbackWithContext(const_cast<const float* const*>(inputPointers.data()),
                                              static_cast<int>(inputPointers.size()), outputPointers.data(),
                                              static_cast<int>(outputPointers.size()), bufferSize, context);
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    if (auto* after = hookAfter.load()) after();
    ++timedBlocks;
    addTo(totalMicroseconds, micros);
    raiseTo(worstMicroseconds, micros);
    {
      const std::lock_guard<std::mutex> lock(capture->mutex);
      // With a capacity of 1000 and 900 recorded, a block of 256 adds its first 100 samples and
      // later blocks add none, while rendering and its block count go on.
      const std::size_t frames =
          std::min(static_cast<std::size_t>(bufferSize), capture->capacity - capture->frames);
      for (std::size_t c = 0; c < outputs.size(); ++c)
        std::copy_n(outputs[c].begin(), frames, capture->channels[c].begin() + static_cast<long>(capture->frames));
      capture->frames += frames;
    }
    ++blocksRendered;
  }

  // A copy, so an open device keeps its properties when its entry leaves the registry.
  const DeviceSpec spec;
  const juce::String inputName;
  const juce::String outputName;
  juce::String lastError;
  bool opened = false;
  double sampleRate = 0;
  int bufferSize = 0;
  juce::BigInteger activeOutputs;
  juce::BigInteger activeInputs;
  std::vector<std::vector<float>> outputs;
  std::vector<std::vector<float>> inputs;
  std::vector<float*> outputPointers;
  std::vector<float*> inputPointers;
  std::shared_ptr<Capture> capture;
  Clock clockMode = Clock::RealTime;

  std::atomic<juce::AudioIODeviceCallback*> callback{nullptr};
  std::thread renderThread;
  // While the render thread runs, this guards the state it shares with its callers, from
  // exitRequested to pendingErrors. It is not held during a call to the client.
  std::mutex stateMutex;
  // The render thread waits here for work and runSteps for progress, so notify_all is needed:
  // waking a single waiter could pick the wrong one.
  std::condition_variable wake;
  bool exitRequested = false;
  bool vanished = false;
  bool threadEnded = true;
  int pendingSteps = 0;
  std::int64_t stepsDone = 0;
  juce::StringArray pendingErrors;
  std::atomic<std::int64_t> blocksRendered{0};
};

class VirtualType : public juce::AudioIODeviceType {
 public:
  VirtualType() : juce::AudioIODeviceType(virtualaudio::typeName) {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    // Entered here and removed in the destructor, which is what isLive relies on.
    reg.types.push_back(this);
  }

  ~VirtualType() override {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    reg.types.erase(std::remove(reg.types.begin(), reg.types.end(), this), reg.types.end());
  }

  void scanForDevices() override {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    inputNames.clear();
    outputNames.clear();
    for (const auto& spec : reg.devices) {
      if (spec.inputChannels > 0) inputNames.add(spec.name);
      if (spec.outputChannels > 0) outputNames.add(spec.name);
    }
    // The names are a snapshot until the next scan. A default that is empty, or has no channels in
    // that direction, gives index -1.
    defaultInput = inputNames.indexOf(reg.defaultInput);
    defaultOutput = outputNames.indexOf(reg.defaultOutput);
  }

  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    return wantInputNames ? inputNames : outputNames;
  }
  int getDefaultDeviceIndex(bool forInput) const override { return forInput ? defaultInput : defaultOutput; }
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    return device == nullptr ? -1 : (asInput ? inputNames : outputNames).indexOf(device->getName());
  }
  bool hasSeparateInputsAndOutputs() const override { return true; }

  juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                    const juce::String& inputDeviceName) override {
    // The output name decides; the input name is looked up just when there is no output name. The
    // caller owns the device, and receives null for a name that is not configured.
    const juce::String name = outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName;
    if (name.isEmpty()) return nullptr;
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    const DeviceSpec* spec = reg.find(name);
    return spec == nullptr ? nullptr : new VirtualDevice(*spec, inputDeviceName, outputDeviceName);
  }

  // On the message thread, after a change of the configuration.
  static void announceListChange() {
    juce::MessageManager::callAsync([] {
      std::vector<VirtualType*> types;
      {
        auto& reg = registry();
        const std::lock_guard<std::mutex> lock(reg.mutex);
        // A copy is walked so that the mutex is free while listeners run, since they may create or
        // open devices, which locks it.
        types = reg.types;
      }
      for (auto* type : types) {
        // An earlier listener may have destroyed this type, so it is looked up again just before
        // use.
        if (!isLive(type)) continue;
        type->scanForDevices();
        type->callDeviceChangeListeners();
      }
    });
  }

 private:
  static bool isLive(VirtualType* type) {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    return std::find(reg.types.begin(), reg.types.end(), type) != reg.types.end();
  }

  juce::StringArray inputNames;
  juce::StringArray outputNames;
  int defaultInput = -1;
  int defaultOutput = -1;
};

// The system tells its listeners on a thread of its own.
void announceDefaultChange(AudioDeviceProperty property) {
  // The join makes the caller wait until the registered function has returned. Callers release the
  // registry's mutex first, so that function may use the registry.
  std::thread([property] { audioDeviceCallback(0, 1, &property, nullptr); }).join();
}

}  // namespace

// Replaces the configuration without telling listeners, unlike addDevice; a type picks it up at
// its next scan, and devices already open carry on.
void setDevices(std::vector<DeviceSpec> devices, const juce::String& defaultInput,
                const juce::String& defaultOutput) {
  auto& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  reg.devices = std::move(devices);
  reg.defaultInput = defaultInput;
  reg.defaultOutput = defaultOutput;
}

// The lists of types and open devices are left alone, as they belong to objects that still exist.
void clear() {
  auto& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  reg.devices.clear();
  reg.defaultInput.clear();
  reg.defaultOutput.clear();
  reg.captures.clear();
  reg.clock = Clock::RealTime;
}

void addDevice(const DeviceSpec& device) {
  {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    reg.devices.push_back(device);
  }
  // Posted to the message loop, so listeners hear of the device when that next runs.
  VirtualType::announceListChange();
}

void removeDevice(const juce::String& name) {
  VirtualDevice* open = nullptr;
  bool wasDefaultInput = false;
  bool wasDefaultOutput = false;
  {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    reg.devices.erase(std::remove_if(reg.devices.begin(), reg.devices.end(),
                                     [&](const DeviceSpec& spec) { return spec.name == name; }),
                      reg.devices.end());
    // Runs after the removal, so it cannot pick the device that is going. If A was the default
    // output and B with inputs alone and C with outputs remain, C becomes the default; with no
    // candidate the name is empty.
    const auto firstWith = [&](bool input) {
      for (const auto& spec : reg.devices)
        if ((input ? spec.inputChannels : spec.outputChannels) > 0) return spec.name;
      return juce::String();
    };
    wasDefaultInput = reg.defaultInput == name;
    wasDefaultOutput = reg.defaultOutput == name;
    if (wasDefaultInput) reg.defaultInput = firstWith(true);
    if (wasDefaultOutput) reg.defaultOutput = firstWith(false);
    const auto found = reg.openDevices.find(name);
    // Just noted here: vanish waits for the render thread, so it is called once the mutex is
    // released.
    if (found != reg.openDevices.end()) open = found->second;
  }
  // Device objects are destroyed only by their manager on the message
  // thread, which is where tests make devices vanish.
  if (open != nullptr) open->vanish();
  // Sent after the device has stopped and the new defaults are in place, so listeners that look
  // them up find the new state.
  if (wasDefaultOutput) announceDefaultChange(AudioDeviceProperty::DefaultOutputDevice);
  if (wasDefaultInput) announceDefaultChange(AudioDeviceProperty::DefaultInputDevice);
  VirtualType::announceListChange();
}

void setDefaultOutputDevice(const juce::String& name) {
  {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    // The name is not checked against the devices; an unknown one makes the default index -1 at
    // the next scan.
    reg.defaultOutput = name;
  }
  announceDefaultChange(AudioDeviceProperty::DefaultOutputDevice);
  VirtualType::announceListChange();
}

void setDefaultInputDevice(const juce::String& name) {
  {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    reg.defaultInput = name;
  }
  announceDefaultChange(AudioDeviceProperty::DefaultInputDevice);
  VirtualType::announceListChange();
}

bool raiseDeviceError(const juce::String& name, const juce::String& text) {
  auto& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  const auto found = reg.openDevices.find(name);
  if (found == reg.openDevices.end()) return false;
  found->second->reportError(text);
  // True means that the error is queued; the render thread delivers it later.
  return true;
}

void setClock(Clock clock) {
  auto& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  reg.clock = clock;
}

int step(const juce::String& name, int blocks, int timeoutMs) {
  auto& reg = registry();
  // Held while the device renders: the render thread never takes it, and the
  // device cannot be closed meanwhile.
  const std::lock_guard<std::mutex> lock(reg.mutex);
  const auto found = reg.openDevices.find(name);
  return found == reg.openDevices.end() ? 0 : found->second->runSteps(blocks, timeoutMs);
}

OpenState openState(const juce::String& name) {
  auto& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.mutex);
  const auto found = reg.openDevices.find(name);
  return found == reg.openDevices.end() ? OpenState{} : found->second->state();
}

juce::AudioBuffer<float> capturedAudio(const juce::String& name) {
  std::shared_ptr<Capture> capture;
  {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    const auto found = reg.captures.find(name);
    if (found == reg.captures.end()) return {};
    // Sharing the recording lets the registry be unlocked during the copy, and a reopening
    // meanwhile cannot free what is being read.
    capture = found->second;
  }
  const std::lock_guard<std::mutex> lock(capture->mutex);
  juce::AudioBuffer<float> audio(static_cast<int>(capture->channels.size()), static_cast<int>(capture->frames));
  for (std::size_t c = 0; c < capture->channels.size(); ++c)
    audio.copyFrom(static_cast<int>(c), 0, capture->channels[c].data(), static_cast<int>(capture->frames));
  return audio;
}

bool writeCapture(const juce::String& name, const juce::File& file) {
  double sampleRate = 0;
  {
    auto& reg = registry();
    const std::lock_guard<std::mutex> lock(reg.mutex);
    const auto found = reg.captures.find(name);
    if (found == reg.captures.end()) return false;
    sampleRate = found->second->sampleRate;
  }
  // capturedAudio locks the registry itself, and the mutex is not recursive, so the lock above has
  // to end first.
  const juce::AudioBuffer<float> audio = capturedAudio(name);
  if (audio.getNumChannels() == 0) return false;
  // FileOutputStream appends to an existing file, so the old one is deleted.
  file.deleteFile();
  auto stream = std::make_unique<juce::FileOutputStream>(file);
  if (!stream->openedOk()) return false;
  juce::WavAudioFormat wav;
  // At 32 bits JUCE writes float samples, so values beyond 1.0 are kept as they are.
  std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
      stream.get(), sampleRate, static_cast<unsigned int>(audio.getNumChannels()), 32, {}, 0));
  if (writer == nullptr) return false;
  // The writer owns the stream once it exists; until then the unique_ptr deletes it on failure.
  stream.release();
  return writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
}

// The figures cover all devices together; the mean is the total divided by the blocks, so 300
// microseconds over 4 blocks make 75.
CallbackTiming callbackTiming() { return {timedBlocks.load(), worstMicroseconds.load(), totalMicroseconds.load()}; }

void resetCallbackTiming() {
  timedBlocks = 0;
  worstMicroseconds = 0;
  totalMicroseconds = 0;
}

// Devices already running use the new hooks from their next block; null turns a hook off.
void setCallbackHooks(void (*before)(), void (*after)()) {
  hookBefore = before;
  hookAfter = after;
}

std::unique_ptr<juce::AudioIODeviceType> createDeviceType() { return std::make_unique<VirtualType>(); }

}  // namespace virtualaudio
