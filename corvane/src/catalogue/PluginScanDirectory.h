#pragma once
// Where the plug-in catalogue keeps its list file and crash guard: the folder
// the host chose, or the default fixed when the addon is loaded.
//
// Threads: the JavaScript thread (the framework's message thread) writes and
// reads both settings; nothing here takes a lock.
#include <juce_core/juce_core.h>

// The plug-in data directory the host set; an empty path means none.
extern juce::File pluginScanDir;
// Fixed once by the module's load-time initialisation.
extern juce::File defaultPluginScanDir;

// The user's configuration folder (~/.config on this platform, where the
// application-support folder stands elsewhere), its child "Mixloom", created
// when missing and resolved when it is a symbolic link, then that folder's
// child "Plugins", which is not created here.
juce::File computeDefaultPluginScanDir();

// pluginScanDir when set, otherwise defaultPluginScanDir with a warning.
juce::File getPluginScanDir();
