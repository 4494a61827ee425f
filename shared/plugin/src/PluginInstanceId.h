#pragma once
// The id of one hosted plug-in instance. The null id (all bytes zero) names no
// plug-in: an empty slot carries it, and a group's visibility setter takes it
// as every plug-in of the group. Messages and JavaScript carry the dashed form
// (36 characters, lower-case hexadecimal, 8-4-4-4-12, `toDashedString`); the
// text constructor reads the dashed and the undashed form alike.
#include <juce_core/juce_core.h>

using PluginInstanceId = juce::Uuid;
