/*
 * Provides the definition behind the extern declaration, as a default-constructed juce::File.
 */
#include "MultiEffectSettings.h"

juce::File multiEffectFile;
