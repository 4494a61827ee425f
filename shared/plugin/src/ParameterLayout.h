#pragma once
// The ordered parameters of one effect stage or plug-in, with an index by id.
// The first record with an id wins: adding another with the same id
// (case-sensitive) is logged at ERROR and ignored. Records are owned one by
// one and never move, so pointers from getParameterById stay valid for the
// life of the layout; a copy has its own records and its own index.
//
// Threads: a plain value; its owner decides.
#include <juce_core/juce_core.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "Parameter.h"

class ParameterLayout {
 public:
  // More parameters than any real plug-in has (the largest have a few
  // thousand): a layout claiming more is refused before it is built, so a
  // faulty plug-in or host cannot make a load cost seconds and hundreds of MB.
  static constexpr std::size_t largestParameterCount = 16384;

  ParameterLayout() = default;
  ParameterLayout(const ParameterLayout& other);
  ParameterLayout& operator=(const ParameterLayout& other);
  ParameterLayout(ParameterLayout&&) noexcept = default;
  ParameterLayout& operator=(ParameterLayout&&) noexcept = default;
  ~ParameterLayout() = default;

  void addParameter(const Parameter& parameter);

  // In the order they were added.
  const std::vector<std::unique_ptr<Parameter>>& getParameters() const { return parameters; }
  // Exact, case-sensitive id; nullptr when the layout has none.
  Parameter* getParameterById(const juce::String& id) const;

 private:
  std::vector<std::unique_ptr<Parameter>> parameters;
  std::map<juce::String, Parameter*> parametersById;
};
