#pragma once
// The addon's module setting naming the multi-effect bundle: written by
// setMultiEffect, read when a lane is created, so a new value reaches only
// lanes made afterwards. Empty at load; not saved.
//
// Threads: the JavaScript thread only.
#include <juce_core/juce_core.h>

extern juce::File multiEffectFile;
