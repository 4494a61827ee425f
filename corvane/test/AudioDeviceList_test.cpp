// The device lists of one manager: order, defaults and change detection.
#include "AudioDeviceList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "PlaybackTestSupport.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// A device type whose names and defaults the test sets; each scan takes
// them afresh, as the system's types do.
class ScriptedType : public juce::AudioIODeviceType {
 public:
  // Shared between the test and the type made from it, so a test can change the devices while the
  // manager already owns the type. An index of -1 means no default.
  struct Script {
    juce::StringArray inputs, outputs;
    int defaultInput = -1, defaultOutput = -1;
    int scans = 0;
  };
  ScriptedType(const juce::String& name, std::shared_ptr<Script> script)
      : juce::AudioIODeviceType(name), script(std::move(script)) {}
  void scanForDevices() override {
    ++script->scans;
    // Only a scan copies the script, so a change to it stays invisible to the getters below until
    // the next scan.
    inputs = script->inputs;
    outputs = script->outputs;
    defaultInput = script->defaultInput;
    defaultOutput = script->defaultOutput;
  }
  juce::StringArray getDeviceNames(bool wantInputNames) const override { return wantInputNames ? inputs : outputs; }
  int getDefaultDeviceIndex(bool forInput) const override { return forInput ? defaultInput : defaultOutput; }
  int getIndexOfDevice(juce::AudioIODevice*, bool) const override { return -1; }
  bool hasSeparateInputsAndOutputs() const override { return true; }
  juce::AudioIODevice* createDevice(const juce::String&, const juce::String&) override { return nullptr; }

 private:
  std::shared_ptr<Script> script;
  juce::StringArray inputs, outputs;
  int defaultInput = -1, defaultOutput = -1;
};

class ScriptedManager : public juce::AudioDeviceManager {
 public:
  // Read when the manager creates its types, which JUCE does on first use, so a test adds its
  // types before the first update.
  std::vector<std::pair<juce::String, std::shared_ptr<ScriptedType::Script>>> types;

 protected:
  void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& list) override {
    // The array takes ownership of the raw pointer; the script is shared and outlives the type if
    // the test still holds it.
    for (const auto& [name, script] : types) list.add(new ScriptedType(name, script));
  }
};

class AudioDeviceListTest : public playbacktest::PlaybackTest {
 protected:
  // The default is an index into the names as given: {"a1", "a2", "a3"} with 2 makes a3 the
  // default. The returned script lets a test alter the devices later.
  std::shared_ptr<ScriptedType::Script> addType(const juce::String& name, juce::StringArray outputs,
                                                int defaultOutput, juce::StringArray inputs = {},
                                                int defaultInput = -1) {
    auto script = std::make_shared<ScriptedType::Script>();
    script->outputs = std::move(outputs);
    script->defaultOutput = defaultOutput;
    script->inputs = std::move(inputs);
    script->defaultInput = defaultInput;
    manager.types.emplace_back(name, script);
    return script;
  }
  ScriptedManager manager;
};

AudioDevice device(const char* type, const char* name, bool isDefault) { return {type, name, isDefault}; }

// Index 2 lifts a3 ahead of a1 and a2, which keep their order, while index 0 leaves b1 where it
// is. Both a3 and b1 carry the mark, but the overall default is that of the first type.
TEST_F(AudioDeviceListTest, EachTypesDefaultComesFirstWithinItsTypeInTheTypesOrder) {
  addType("First", {"a1", "a2", "a3"}, 2);
  addType("Second", {"b1", "b2"}, 0);
  AudioDeviceList list(manager);
  list.updateAudioDeviceList();
  EXPECT_THAT(list.getOutputDevices(),
              ElementsAre(device("First", "a3", true), device("First", "a1", false), device("First", "a2", false),
                          device("Second", "b1", true), device("Second", "b2", false)));
  EXPECT_EQ(list.getDefaultOutputDevice(), device("First", "a3", true));
}

TEST_F(AudioDeviceListTest, BeforeTheFirstUpdateAndWithoutDefaultsNothingIsDefault) {
  addType("First", {"a1", "a2"}, -1, {"in"}, -1);
  AudioDeviceList list(manager);
  EXPECT_TRUE(list.getOutputDevices().empty());
  EXPECT_TRUE(list.getInputDevices().empty());
  EXPECT_FALSE(list.getDefaultOutputDevice().has_value());
  EXPECT_FALSE(list.getDefaultInputDevice().has_value());
  list.updateAudioDeviceList();
  // The devices are listed now, yet the first name must not be promoted to default for want of a
  // marked one.
  EXPECT_EQ(list.getOutputDevices().size(), 2u);
  EXPECT_FALSE(list.getDefaultOutputDevice().has_value());
  EXPECT_FALSE(list.getDefaultInputDevice().has_value());
}

// Every update rescans every type once per direction and notifies exactly
// when something differs, a moved default mark included.
TEST_F(AudioDeviceListTest, AnUpdateNotifiesOnceWhenEitherListChangedAndNeverWhenNothingDid) {
  auto first = addType("First", {"a1", "a2"}, 0, {"mic"}, 0);
  AudioDeviceList list(manager);
  int notified = 0;
  // Fills the lists while no handler is set: the change has to get past an empty std::function,
  // which would throw if called.
  list.updateAudioDeviceList();
  list.onListChanged = [&] { ++notified; };
  // Counted from here because creating the types and the first update scan as well.
  const int scansBefore = first->scans;

  list.updateAudioDeviceList();
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(first->scans - scansBefore, 2);

  // The names stay the same; only the mark moves, from a1 to a2.
  first->defaultOutput = 1;
  list.updateAudioDeviceList();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(list.getDefaultOutputDevice(), device("First", "a2", true));

  // This time only the input list differs, which has to be enough for one more notification.
  first->inputs.add("second mic");
  list.updateAudioDeviceList();
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(list.getInputDevices().size(), 2u);

  const auto texts = loggedTexts();
  // Three, though the handler ran twice: the first update logged its change before the handler was
  // set.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Audio devices have changed"), 3);
  EXPECT_THAT(texts, Contains("Scanning output: First"));
  EXPECT_THAT(texts, Contains("Scanning input: First"));
}

TEST_F(AudioDeviceListTest, AManagerWithoutTypesGivesEmptyListsAndAnEmptyHandlerIsSkipped) {
  AudioDeviceList list(manager);
  list.updateAudioDeviceList();
  EXPECT_TRUE(list.getOutputDevices().empty());
  EXPECT_TRUE(list.getInputDevices().empty());
}

}  // namespace
