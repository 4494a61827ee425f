/*
 * Fills and copies layouts so that the list of records and the index by id stay in step, by
 * letting each record in through addParameter alone.
 */
#include "ParameterLayout.h"

#include <utility>

#include "LogStatement.h"
#include "PluginCoreTexts.h"

ParameterLayout::ParameterLayout(const ParameterLayout& other) {
  // The index is rebuilt, never copied: it must point into this layout's records.
  for (const auto& parameter : other.parameters) addParameter(*parameter);
}

ParameterLayout& ParameterLayout::operator=(const ParameterLayout& other) {
  // The copy is complete before anything is swapped, so a failed copy or a self-assignment leaves
  // this layout whole. Pointers into the old records end with `copy`.
  ParameterLayout copy(other);
  std::swap(parameters, copy.parameters);
  std::swap(parametersById, copy.parametersById);
  return *this;
}

void ParameterLayout::addParameter(const Parameter& parameter) {
  if (parametersById.count(parameter.id) != 0) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, mixloom::plugin::texts::duplicateParameter + parameter.id + ")");
    return;
  }
  parameters.push_back(std::make_unique<Parameter>(parameter));
  parametersById.emplace(parameter.id, parameters.back().get());
}

Parameter* ParameterLayout::getParameterById(const juce::String& id) const {
  const auto found = parametersById.find(id);
  return found == parametersById.end() ? nullptr : found->second;
}
