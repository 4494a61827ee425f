/*
 * Reaches into the multi-effect test bundle through the C functions it exports and hands tests
 * plain vectors and strings to compare. A test processes a noise block with a playhead, then asks
 * the bundle which calls arrived and which samples went in and out. The bundle's journal and
 * settings live in the loaded library, not in the handle object, so they have to be reset between
 * tests. The log is likewise restarted in a scratch file before each test.
 */
#include "MultiEffectTestSupport.h"

#include <dlfcn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>

#include "AudioPlayhead.h"

namespace metest {

juce::File testBundle() {
  return juce::File(MIXLOOM_TEST_MULTIEFFECT_DIR).getChildFile("MixloomTestMultiEffect.vst3");
}

juce::File bundleWithoutEntry() {
  return juce::File(MIXLOOM_TEST_MULTIEFFECT_DIR).getChildFile("MixloomTestNoEntry.vst3");
}

// The folder is named after the running machine: on x86_64, Foo.vst3 gives
// Foo.vst3/Contents/x86_64-linux/Foo.so.
juce::File sharedObjectOf(const juce::File& bundle) {
  utsname system{};
  uname(&system);
  return bundle.getChildFile("Contents")
      .getChildFile(juce::String(system.machine) + "-linux")
      .getChildFile(bundle.getFileNameWithoutExtension() + ".so");
}

Bundle::Bundle() {
  // RTLD_NOW makes an unresolved symbol fail here instead of at its first call.
  handle = dlopen(sharedObjectOf(testBundle()).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // ADD_FAILURE marks the test as failed but does not stop it, so the function pointers stay
    // null and the methods check them before calling.
    ADD_FAILURE() << "the test bundle does not load: " << dlerror();
    return;
  }
  resetFn = reinterpret_cast<void (*)()>(dlsym(handle, "mixloomMultiEffectReset"));
  setFn = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(handle, "mixloomMultiEffectSet"));
  journalFn = reinterpret_cast<const char* (*)()>(dlsym(handle, "mixloomMultiEffectJournal"));
  blockFn = reinterpret_cast<const float* (*)(int, int, int, int*)>(dlsym(handle, "mixloomMultiEffectBlock"));
  stateFn = reinterpret_cast<const unsigned char* (*)(int*)>(dlsym(handle, "mixloomMultiEffectLastState"));
  if (!resetFn || !setFn || !journalFn || !blockFn || !stateFn) ADD_FAILURE() << "the test bundle lacks its controls";
  reset();
}

// Gives up this handle only; the library stays loaded while another handle to it is open.
Bundle::~Bundle() {
  if (handle != nullptr) dlclose(handle);
}

void Bundle::reset() {
  if (resetFn) resetFn();
}

void Bundle::set(const std::string& key, const std::string& value) {
  if (setFn) setFn(key.c_str(), value.c_str());
}

// Copies the journal as it is at this moment, so calls made later need a new read. A final newline
// adds no empty line.
std::vector<std::string> Bundle::journal() const {
  std::vector<std::string> lines;
  if (!journalFn) return lines;
  std::istringstream text(journalFn());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Matches plain text at the line start: "component#1" also finds "component#10", while
// "component#1." does not.
std::vector<std::string> Bundle::calls(const std::string& prefix) const {
  std::vector<std::string> lines;
  for (const std::string& line : journal())
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

namespace {
std::vector<float> blockOf(const float* (*fn)(int, int, int, int*), int call, int channel, int output) {
  if (!fn) return {};
  int count = 0;
  const float* samples = fn(call, channel, output, &count);
  return samples ? std::vector<float>(samples, samples + count) : std::vector<float>();
}
}  // namespace

std::vector<float> Bundle::input(int call, int channel) const { return blockOf(blockFn, call, channel, 0); }
std::vector<float> Bundle::output(int call, int channel) const { return blockOf(blockFn, call, channel, 1); }

// A state of zero bytes and no state both give an empty vector; `present` tells them apart.
std::vector<unsigned char> Bundle::lastState(bool* present) const {
  int size = 0;
  const unsigned char* bytes = stateFn ? stateFn(&size) : nullptr;
  if (present) *present = bytes != nullptr;
  return bytes ? std::vector<unsigned char>(bytes, bytes + size) : std::vector<unsigned char>();
}

// The leading space in the marker keeps "in" from matching inside "main=". In "process in=2 out=1"
// the marker is found at 7, the value starts at 11 and ends before the space at 12, giving "2". A
// missing key gives the same empty string as an empty value.
std::string field(const std::string& line, const std::string& key) {
  const std::string marker = " " + key + "=";
  const auto start = line.find(marker);
  if (start == std::string::npos) return "";
  const auto from = start + marker.size();
  const auto end = line.find(' ', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

juce::MemoryBlock zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  juce::ZipFile::Builder builder;
  for (const auto& [name, content] : entries) {
    // The stream keeps its own copy of the content (true) and belongs to the builder from here on.
    builder.addEntry(new juce::MemoryInputStream(content.data(), content.size(), true), 9, name,
                     juce::Time::getCurrentTime());
  }
  juce::MemoryOutputStream out;
  builder.writeToStream(out, nullptr);
  return out.getMemoryBlock();
}

juce::MemoryBlock bytesOf(const std::string& text) { return juce::MemoryBlock(text.data(), text.size()); }

juce::AudioBuffer<float> noiseBlock(int block) {
  juce::AudioBuffer<float> buffer(2, blockSize);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < blockSize; ++i) {
      // Each sample gets its own number before mixing: block 0 ends with 4096 on channel 1, block
      // 1 starts with 4097 on channel 0. The + 1 avoids zero, which the multiplications and shifts
      // would leave at zero.
      std::uint32_t x = static_cast<std::uint32_t>((block * blockSize + i) * 2 + c + 1) * 2654435761u;
      x ^= x >> 15;
      x *= 2246822519u;
      x ^= x >> 13;
      buffer.setSample(c, i, static_cast<float>(x % 100000u) / 100000.0f - 0.5f);
    }
  }
  return buffer;
}

std::vector<float> channelOf(const juce::AudioBuffer<float>& block, int channel) {
  return std::vector<float>(block.getReadPointer(channel), block.getReadPointer(channel) + block.getNumSamples());
}

// At 120 beats a minute two quarter notes pass each second, so sample 44100 lies at position 2.0.
void addBlockPlayhead(AudioPlayheadDelay& delay, juce::int64 timeInSamples) {
  AudioPlayhead playhead;
  playhead.position.setIsPlaying(true);
  playhead.position.setBpm(120.0);
  playhead.position.setTimeInSamples(timeInSamples);
  playhead.position.setPpqPosition(static_cast<double>(timeInSamples) / 44100.0 * 2.0);
  delay.addPlayhead(playhead);
}

ChildRun runInChild(const std::function<std::string()>& scenario) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string text = scenario();
    std::size_t written = 0;
    // A pipe may take only part of the text at once, so the rest is offered again.
    while (written < text.size()) {
      const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    // Leaves without exit handlers or static destructors, and keeps the child from running on into
    // the parent's remaining tests.
    _exit(0);
  }
  // The parent's write end must be closed first, or the read loop would never see the end of the
  // pipe. Reading comes before waitpid because a child with more text than the pipe holds would
  // otherwise block while the parent waits for it.
  close(fds[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) run.text.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::string describe(const std::vector<mixloom::testing::LineColumns>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.level + "|" + line.caller + "|" + line.text + "\n";
  return text;
}

void MultiEffectTest::SetUp() {
  LoggerFileTest::SetUp();
  useLevel(mixloom::LogLevel::INFO);
  bundle.reset();
}

// Queued lines go to the old file first, which initialising deletes: what was
// logged before is forgotten.
void MultiEffectTest::useLevel(mixloom::LogLevel level) {
  mixloom::Logger::logger->WriteToFile(true);
  initialize("multieffect.log", level, 100000);
  currentLevel = level;
}

// Called after a setup step whose log lines a test does not want to compare.
void MultiEffectTest::forgetLog() { useLevel(currentLevel); }

std::vector<mixloom::testing::LineColumns> MultiEffectTest::logged(const std::string& prefix) {
  std::vector<mixloom::testing::LineColumns> lines;
  for (auto& line : linesLogged())
    if (line.text.rfind(prefix, 0) == 0) lines.push_back(std::move(line));
  return lines;
}

}  // namespace metest
