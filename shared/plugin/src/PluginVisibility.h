#pragma once
// The state of a plug-in's window. The numbers cross to JavaScript and into
// the plug-in host protocol; any other number is kept as given and counts as
// hidden.

enum class PluginVisibility : int {
  hidden = 0,
  shown = 1,
  hiddenByHideAll = 2,  // hidden by hide-all, so that restoring shows it again
};

inline bool isShown(PluginVisibility visibility) { return visibility == PluginVisibility::shown; }
