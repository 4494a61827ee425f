// Editor windows on the X server that xvfb-run provides.
#include "PluginWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PluginGroup.h"
#include "PluginTestSupport.h"

namespace {

using namespace mixloom::testing;
using ::testing::HasSubstr;
using ::testing::Not;

std::string str(const juce::String& s) { return s.toStdString(); }

// What the X server's own tool lists of every window.
std::string windowTree() {
  // Asks a separate program, so the answer is what the X server has and not what the framework
  // believes. When the tool cannot be started, the returned text shows up in the failure message
  // of the matcher.
  juce::ChildProcess tool;
  if (!tool.start(juce::StringArray{"xwininfo", "-root", "-tree"})) return "xwininfo did not start";
  const auto out = tool.readAllProcessOutput();
  tool.waitForProcessToFinish(5000);
  return str(out);
}

class PluginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp skips the test body, so the bodies can use the primary display without
    // checking it.
    ASSERT_NE(juce::Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr) << "needs an X display";
  }
  // Runs after a failed ASSERT as well, so a scale of 2.0 set by one test does not reach the next.
  void TearDown() override { setDpiScalingFactorOverride(std::nullopt); }

  // Half the size of the usable area, which is the centre as long as that area starts at the
  // origin.
  static juce::Point<int> screenCentre() {
    const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    return {area.getWidth() / 2, area.getHeight() / 2};
  }
};

TEST_F(PluginWindowTest, ShowHideAndReopenWhereItWas) {
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  // Showing creates the window within the call; hasWindow() is true before any message is pumped.
  const auto shown = slot.setGuiVisibility(PluginVisibility::shown);
  ASSERT_EQ(str(shown.errorMessage), "");
  EXPECT_EQ(shown.pluginId, std::optional<PluginInstanceId>(slot.getInstanceId()));
  ASSERT_TRUE(slot.hasWindow());
  // Creating and mapping a window involves the X server, which needs time and a running message
  // loop before its tree lists the title.
  pumpFor(300);
  // The quotes are part of the match, so a longer title that merely contains the name does not
  // count.
  EXPECT_THAT(windowTree(), HasSubstr("\"Mixloom Test Gain\""));
  const auto visibility = slot.getGuiVisibility();
  EXPECT_EQ(str(visibility.errorMessage), "");
  EXPECT_EQ(visibility.visibility, PluginVisibility::shown);

  // The first window is centred on the display.
  auto* window = slot.getWindow();
  EXPECT_EQ(window->getBounds().getCentre(), screenCentre());
  // Without a scale override the window leaves resizing to the framework; the scaled test below
  // covers the other case.
  EXPECT_FALSE(window->followsEditorResizes());

  // Moved away from the centre so that the later position can come from nothing but the stored
  // one.
  window->setTopLeftPosition(40, 70);
  pumpFor(100);
  EXPECT_EQ(str(slot.setGuiVisibility(PluginVisibility::hidden).errorMessage), "");
  // Hiding destroys the window instead of making it invisible, so pointers from getWindow() are
  // invalid afterwards.
  EXPECT_FALSE(slot.hasWindow());
  EXPECT_EQ(slot.getGuiVisibility().visibility, PluginVisibility::hidden);
  pumpFor(300);
  EXPECT_THAT(windowTree(), Not(HasSubstr("\"Mixloom Test Gain\"")));

  ASSERT_EQ(str(slot.setGuiVisibility(PluginVisibility::shown).errorMessage), "");
  // The new window takes its place from the one that was destroyed, which means the slot keeps the
  // position.
  EXPECT_EQ(slot.getWindow()->getScreenPosition(), juce::Point<int>(40, 70));

  // After the slot was unloaded and loaded again the first window is centred.
  slot.unload();
  EXPECT_FALSE(slot.hasWindow());
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  ASSERT_EQ(str(slot.setGuiVisibility(PluginVisibility::shown).errorMessage), "");
  // Unloading forgets the stored position; the same plug-in loaded again starts in the centre and
  // not at 40, 70.
  EXPECT_EQ(slot.getWindow()->getBounds().getCentre(), screenCentre());
}

// Three states are at work: shown, hidden by the user, and hidden by hide-all. Just the last one
// is brought back by a restore, so the three slots begin in different states: a shown, b never
// opened, c closed by the user.
TEST_F(PluginWindowTest, CloseButtonHidesForGoodAndHideAllRestoresOnlyShownWindows) {
  PluginGroup group("1");
  const auto a = group.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).pluginId.value();
  const auto b = group.loadPlugin(AudioUnitTestFormat::describe("Echo"), std::nullopt).pluginId.value();
  const auto c = group.loadPlugin(describeTestPlugin("Mixloom Test Latency 512"), std::nullopt).pluginId.value();
  ASSERT_EQ(str(group.setPluginGuiVisibility(a, PluginVisibility::shown).errorMessage), "");
  ASSERT_EQ(str(group.setPluginGuiVisibility(c, PluginVisibility::shown).errorMessage), "");
  pumpFor(200);

  // The user closes the third window with its close button.
  group.getPlugins()[2]->getWindow()->closeButtonPressed();
  EXPECT_EQ(group.getPluginGuiVisibility(c).visibility, PluginVisibility::hidden);

  // Hide-all with the null id marks only the window that was shown.
  const auto hidden = group.setPluginGuiVisibility(PluginInstanceId::null(), PluginVisibility::shown);
  EXPECT_EQ(str(hidden.errorMessage), "");
  EXPECT_EQ(group.getPluginGuiVisibility(a).visibility, PluginVisibility::hiddenByHideAll);
  EXPECT_EQ(group.getPluginGuiVisibility(b).visibility, PluginVisibility::hidden);
  EXPECT_EQ(group.getPluginGuiVisibility(c).visibility, PluginVisibility::hidden);
  for (const auto& plugin : group.getPlugins()) EXPECT_FALSE(plugin->hasWindow());

  // Leaves b and c alone, since neither was marked by the hide-all.
  group.restorePluginGuiVisibility();
  EXPECT_EQ(group.getPluginGuiVisibility(a).visibility, PluginVisibility::shown);
  EXPECT_EQ(group.getPluginGuiVisibility(b).visibility, PluginVisibility::hidden);
  EXPECT_EQ(group.getPluginGuiVisibility(c).visibility, PluginVisibility::hidden);

  // Toggling flips between shown and hidden; a window hidden by hide-all is shown.
  EXPECT_EQ(group.togglePluginGuiVisibility(a).visibility, PluginVisibility::hidden);
  // The toggle just hid a, so this hide-all finds no window and must not turn hidden into
  // hiddenByHideAll.
  group.setPluginGuiVisibility(PluginInstanceId::null(), PluginVisibility::hidden);
  EXPECT_EQ(group.getPluginGuiVisibility(a).visibility, PluginVisibility::hidden);  // no window: unchanged
  ASSERT_EQ(str(group.setPluginGuiVisibility(b, PluginVisibility::shown).errorMessage), "");
  // This time b has a window and is marked. The toggle that follows treats the mark as not shown
  // and opens the window again.
  group.setPluginGuiVisibility(PluginInstanceId::null(), PluginVisibility::hidden);
  const auto toggled = group.togglePluginGuiVisibility(b);
  EXPECT_EQ(str(toggled.errorMessage), "");
  EXPECT_EQ(toggled.visibility, PluginVisibility::shown);
  EXPECT_TRUE(group.getPlugins()[1]->hasWindow());
}

TEST_F(PluginWindowTest, ScaledVst3WindowFollowsItsEditor) {
  // Set before the window is created, because followsEditorResizes() is checked on the new window
  // right after showing.
  setDpiScalingFactorOverride(2.0);
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  ASSERT_EQ(str(slot.setGuiVisibility(PluginVisibility::shown).errorMessage), "");
  auto* window = slot.getWindow();
  ASSERT_TRUE(window->followsEditorResizes());
  pumpFor(200);
  auto* editor = window->getEditor();
  // Resizes the editor from inside, as a plug-in does. The window must grow by the same 60 and 40.
  editor->setSize(editor->getWidth() + 60, editor->getHeight() + 40);
  pumpFor(200);
  // The window is larger than its editor by the frame and title bar, so the border is added before
  // comparing.
  const auto border = window->getContentComponentBorder();
  EXPECT_EQ(window->getWidth(), border.getLeftAndRight() + editor->getWidth());
  EXPECT_EQ(window->getHeight(), border.getTopAndBottom() + editor->getHeight());
}

TEST_F(PluginWindowTest, StandInAudioUnitWindowIsFittedByTheFrameworkOnAnyScale) {
  setDpiScalingFactorOverride(2.0);
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(AudioUnitTestFormat::describe("Echo"), std::nullopt).errorMessage), "");
  ASSERT_EQ(str(slot.setGuiVisibility(PluginVisibility::shown).errorMessage), "");
  // The scale is 2.0 as in the VST3 test, so the difference comes from the plug-in format.
  EXPECT_FALSE(slot.getWindow()->followsEditorResizes());
  auto* editor = slot.getWindow()->getEditor();
  EXPECT_EQ(editor->getTransform(), juce::AffineTransform());  // no scale was set on it
}

TEST_F(PluginWindowTest, ScaleOfAWindowComesFromItsPeer) {
  Plugin slot("1");
  ASSERT_EQ(str(slot.loadPlugin(describeTestPlugin("Mixloom Test Gain"), std::nullopt).errorMessage), "");
  ASSERT_EQ(str(slot.setGuiVisibility(PluginVisibility::shown).errorMessage), "");
  auto* handle = slot.getWindow()->getWindowHandle();
  // A handle that belongs to one of the framework's windows gives that window's own platform
  // scale.
  EXPECT_DOUBLE_EQ(getDpiScalingFactor(handle), slot.getWindow()->getPeer()->getPlatformScaleFactor());
  // The address of a local is not a window handle. It has no peer, and the scale falls back to
  // 1.0.
  int unrelated = 0;
  EXPECT_DOUBLE_EQ(getDpiScalingFactor(&unrelated), 1.0);
}

}  // namespace
