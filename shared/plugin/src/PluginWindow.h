#pragma once
// The desktop window that shows a hosted plug-in's editor. It owns the editor,
// keeps itself the editor's size on scaled displays and, when it goes away,
// leaves its screen position in the slot so the next window opens there.
//
// Threads: the framework's message thread only.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>

// The display scale of the window behind a native handle: the scale the
// window's peer reports on this platform; 1.0, with an ERROR line, for a
// handle that belongs to no window of this process.
double getDpiScalingFactor(void* windowHandle);
// Test seam: every scale reads as `scale` until it is reset with nullopt.
void setDpiScalingFactorOverride(std::optional<double> scale);

class PluginWindow : public juce::DocumentWindow, public juce::ComponentListener {
 public:
  PluginWindow(juce::AudioProcessorEditor* editor, std::optional<juce::Point<int>>& windowPosition, bool isVst3);
  ~PluginWindow() override;

  void closeButtonPressed() override;
  void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;

  juce::AudioProcessorEditor* getEditor() const { return editor; }
  // Whether the window follows the editor's resizes itself (scaled VST3) rather
  // than through the framework's resize-to-fit content.
  bool followsEditorResizes() const { return listensToEditor; }

  std::function<void()> onClose;

 private:
  void fitToEditor();

  juce::AudioProcessorEditor* editor;
  std::optional<juce::Point<int>>& windowPosition;
  bool isResizing = false;
  bool listensToEditor = false;
};
