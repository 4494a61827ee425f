#pragma once
// The kind of a parameter. The numbers cross to JavaScript and into the
// protocol's wire form, so they are fixed; a record may carry any other number,
// which then reads as its default (Parameter::getEffectiveValue).

enum class ParameterType : int {
  continuous = 0,       // a real number between min and max
  wholeNumber = 1,      // an integer between min and max
  toggle = 2,           // on (1) or off (0)
  choice = 3,           // an index into options
  pluginParameter = 4,  // a hosted plug-in's normalised parameter, 0 to 1
};
