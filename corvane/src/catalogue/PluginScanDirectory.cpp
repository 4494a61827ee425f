/*
 * Picks the folder for the catalogue's data: a non-empty host setting wins, otherwise the default
 * is returned and a warning logged on each such call.
 */
#include "PluginScanDirectory.h"

#include "LogStatement.h"

juce::File pluginScanDir;
juce::File defaultPluginScanDir;

juce::File computeDefaultPluginScanDir() {
  auto mixloomFolder =
      juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Mixloom");
  if (!mixloomFolder.exists()) mixloomFolder.createDirectory();
  // Resolved before the child is appended, so the returned path runs through the link's target.
  if (mixloomFolder.isSymbolicLink()) mixloomFolder = mixloomFolder.getLinkedTarget();
  return mixloomFolder.getChildFile("Plugins");
}

juce::File getPluginScanDir() {
  if (pluginScanDir.getFullPathName().isNotEmpty()) return pluginScanDir;
  MIXLOOM_LOG(mixloom::LogLevel::WARN,
              "Using default plugin scan directory: '" + defaultPluginScanDir.getFullPathName() + "'");
  return defaultPluginScanDir;
}
