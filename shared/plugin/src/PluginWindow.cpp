/*
 * Implements the editor window together with the slot methods that open, close and report it.
 * Plugin::setGuiVisibility obtains the editor, hands it to a PluginWindow and records the outcome
 * in `visibility`, which getGuiVisibility checks against the window's existence. The window holds
 * a reference to the slot's windowPosition and fills it when destroyed, so the slot must outlive
 * it. Its size follows the editor through the framework or, for a scaled VST3, through a component
 * listener.
 */
#include "PluginWindow.h"

#include "ApproximatelyEqual.h"
#include "LogStatement.h"
#include "Plugin.h"
#include "PluginCoreTexts.h"
#include "PluginFormats.h"

using mixloom::LogLevel;

namespace {

// A function-local static, built on first use and shared by the whole process.
std::optional<double>& scaleOverride() {
  static std::optional<double> value;
  return value;
}

// Whether windows can be put on a screen at all: without a display server the
// framework knows no display.
bool desktopAvailable() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }

}  // namespace

void setDpiScalingFactorOverride(std::optional<double> scale) { scaleOverride() = scale; }

double getDpiScalingFactor(void* windowHandle) {
  for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
    auto* peer = juce::ComponentPeer::getPeer(i);
    // The override replaces only the scale of a handle that was found; an unknown or null handle
    // still logs and yields 1.0.
    if (peer != nullptr && peer->getNativeHandle() == windowHandle && windowHandle != nullptr)
      return scaleOverride().value_or(peer->getPlatformScaleFactor());
  }
  ::mixloom::Logger::logger->Logs(LogLevel::ERROR, mixloom::plugin::texts::getDpiScalingFactorCaller, mixloom::plugin::texts::notAnNSView);
  return 1.0;
}

PluginWindow::PluginWindow(juce::AudioProcessorEditor* e, std::optional<juce::Point<int>>& position, bool isVst3)
    : juce::DocumentWindow(e->getAudioProcessor()->getName(), juce::Colours::black,
                           juce::DocumentWindow::closeButton, true),
      editor(e),
      windowPosition(position) {
  // Comes before the handle is read, since switching the title bar recreates the native window.
  setUsingNativeTitleBar(true);
  setBounds(getBounds());
  const double scale = getDpiScalingFactor(getWindowHandle());
  if (isVst3) {
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::dpiScalingFactor + juce::String(scale));
    editor->setScaleFactor(static_cast<float>(scale));
  }
  setAlwaysOnTop(true);
  setWantsKeyboardFocus(false);
  setMouseClickGrabsKeyboardFocus(false);
  // A VST3 at scale 1.5 takes this branch; at 1.0, or in another format, the framework's
  // resize-to-fit does the work. The window is fitted first so that taking the content over does
  // not stretch the editor, and the listener is added last so this first layout does not reach it.
  if (isVst3 && !mixloom::approximatelyEqual(scale, 1.0)) {
    fitToEditor();
    setContentOwned(editor, false);
    editor->addComponentListener(this);
    listensToEditor = true;
  } else {
    setContentOwned(editor, true);
  }
}

// The order matters: the listener goes and the processor forgets its editor while the editor still
// exists, and clearContentComponent then deletes it.
PluginWindow::~PluginWindow() {
  if (listensToEditor) editor->removeComponentListener(this);
  if (auto* processor = editor->getAudioProcessor()) processor->editorBeingDeleted(editor);
  windowPosition = getScreenPosition();
  clearContentComponent();
}

void PluginWindow::closeButtonPressed() {
  // The handler may delete this window, so nothing may follow the call.
  if (onClose) onClose();
}

void PluginWindow::fitToEditor() {
  // With borders of 1 left, right and below and 30 above, an editor of 400 by 300 gives a window
  // of 402 by 331.
  const auto border = getContentComponentBorder();
  const int width = border.getLeft() + editor->getWidth() + border.getRight();
  const int height = border.getTop() + editor->getHeight() + border.getBottom();
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::updatingWindowSize + juce::String(width) + ", " + juce::String(height) + ")");
  setBounds(getX(), getY(), width, height);
}

// fitToEditor can make the framework lay out the editor again and so re-enter here; isResizing
// stops that loop, and the scoped setter clears it on return.
void PluginWindow::componentMovedOrResized(juce::Component&, bool, bool wasResized) {
  if (isResizing) {
    MIXLOOM_LOG(LogLevel::WARN, mixloom::plugin::texts::recursiveResize);
    return;
  }
  if (!wasResized) return;
  const juce::ScopedValueSetter<bool> guard(isResizing, true);
  fitToEditor();
}

void Plugin::destroyWindow() { window.reset(); }

// Showing needs an instance, hiding does not. An open window is reused, so asking twice keeps the
// same editor.
PluginResult Plugin::setGuiVisibility(PluginVisibility v) {
  PluginResult result;
  if (v == PluginVisibility::shown && instance == nullptr) {
    result.errorMessage = mixloom::plugin::texts::noPluginLoaded;
    MIXLOOM_LOG(LogLevel::ERROR, mixloom::plugin::texts::showWithoutPlugin + laneSuffix);
    return result;
  }
  result.pluginId = instanceId;
  if (v == PluginVisibility::shown) {
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::creatingWindow + getReadablePluginString() + ")" + laneSuffix);
    if (window == nullptr) {
      // No display server, or a plug-in without an editor: no window can
      // exist, and the slot stays consistently hidden.
      juce::AudioProcessorEditor* editor = desktopAvailable() ? instance->createEditorIfNeeded() : nullptr;
      if (editor == nullptr) {
        return result.error(mixloom::plugin::texts::visibilityOutOfSync + getReadablePluginString() + ")", laneName);
      }
      const bool isVst3 = instance->getPluginDescription().pluginFormatName == "VST3";
      window = std::make_unique<PluginWindow>(editor, windowPosition, isVst3);
      window->onClose = [this] {
        // Set before destroyWindow, which deletes the window and with it this very function
        // object.
        visibility = PluginVisibility::hidden;
        destroyWindow();
      };
      if (windowPosition.has_value()) {
        window->setBounds(windowPosition->x, windowPosition->y, window->getWidth(), window->getHeight());
      } else {
        // The primary display exists here: without one there would have been no editor and the
        // method would have returned above.
        const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        window->setCentrePosition(area.getWidth() / 2, area.getHeight() / 2);
      }
      window->addToDesktop();  // again, as a top-level window with its drop-shadow setting
    }
    window->setVisible(true);
    visibility = PluginVisibility::shown;
    MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::windowCreated + laneSuffix);
    return result;
  }
  // A slot without a window keeps its stored state. If A is open and B hidden, hide-all marks A
  // alone, and restoring later brings back only A.
  if (window == nullptr) return result;
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::removingWindow + getReadablePluginString() + ")" + laneSuffix);
  destroyWindow();
  visibility = v;
  MIXLOOM_LOG(LogLevel::INFO, mixloom::plugin::texts::windowRemoved + laneSuffix);
  return result;
}

PluginVisibilityResult Plugin::getGuiVisibility() const {
  PluginVisibilityResult result;
  if (instance == nullptr) {
    result.error(mixloom::plugin::texts::visibilityWithoutPlugin, laneName);
    result.visibility = PluginVisibility::hidden;
    return result;
  }
  // True when exactly one of the two holds: a window without the shown state, or the shown state
  // without a window.
  if ((window != nullptr) != (visibility == PluginVisibility::shown)) {
    result.error(mixloom::plugin::texts::visibilityOutOfSync + getReadablePluginString() + ")", laneName);
    result.visibility = PluginVisibility::hidden;
    return result;
  }
  result.pluginId = instanceId;
  result.visibility = visibility;
  return result;
}
