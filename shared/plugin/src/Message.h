#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <optional>

#include "ParameterLayout.h"
#include "PluginInstanceId.h"

// Names of the message types and of the properties they carry; both programs
// are built from this one list, so a name can never drift between them.
namespace messageIds {
inline const juce::Identifier init{"init"};
inline const juce::Identifier laneId{"laneId"};
// The mutual proof of the host key (HostKey.h), which never travels itself:
// `init` carries the lane's nonce; its reply, the host's nonce and the host's
// proof over both; then the lane sends a `laneProof` message with its own.
inline const juce::Identifier laneNonce{"laneNonce"};
inline const juce::Identifier hostNonce{"hostNonce"};
inline const juce::Identifier hostProof{"hostProof"};
inline const juce::Identifier laneProof{"laneProof"};
inline const juce::Identifier messageUuid{"messageUuid"};
inline const juce::Identifier ping{"Ping"};
inline const juce::Identifier onPluginParameterChanged{"onPluginParameterChanged"};
inline const juce::Identifier setParameter{"setParameter"};
inline const juce::Identifier getParameterValueAsText{"getParameterValueAsText"};
inline const juce::Identifier getParameterValue{"getParameterValue"};
inline const juce::Identifier loadPlugin{"loadPlugin"};
inline const juce::Identifier loadPluginAsync{"loadPluginAsync"};
inline const juce::Identifier removePlugin{"removePlugin"};
inline const juce::Identifier setPluginGuiVisibility{"setPluginGuiVisibility"};
inline const juce::Identifier getPluginGuiVisibility{"getPluginGuiVisibility"};
inline const juce::Identifier togglePluginGuiVisibility{"togglePluginGuiVisibility"};
inline const juce::Identifier restorePluginGuiVisibility{"restorePluginGuiVisibility"};
inline const juce::Identifier setPluginProcessingEnabled{"setPluginProcessingEnabled"};
inline const juce::Identifier getState{"getState"};
inline const juce::Identifier setState{"setState"};
inline const juce::Identifier getProcessCpuPerformancePerPlugin{"getProcessCpuPerformancePerPlugin"};
inline const juce::Identifier resetProcessing{"resetProcessing"};
inline const juce::Identifier getLatency{"getLatency"};
inline const juce::Identifier process{"process"};
inline const juce::Identifier parameterLayout{"parameterLayout"};
inline const juce::Identifier pluginDescription{"pluginDescription"};
inline const juce::Identifier pluginId{"pluginId"};
inline const juce::Identifier enabled{"enabled"};
inline const juce::Identifier parameterId{"parameterId"};
inline const juce::Identifier value{"value"};
inline const juce::Identifier pluginVisibility{"pluginVisibility"};
inline const juce::Identifier memoryBlock{"memoryBlock"};
inline const juce::Identifier errorMessage{"errorMessage"};
inline const juce::Identifier latency{"latency"};
inline const juce::Identifier buffer{"buffer"};
inline const juce::Identifier bpm{"bpm"};
inline const juce::Identifier timeInSamples{"timeInSamples"};
inline const juce::Identifier beatPosition{"beatPosition"};
inline const juce::Identifier messageMsHires{"messageMsHires"};
inline const juce::Identifier messageTime{"messageTime"};
inline const juce::Identifier serverTime{"serverTime"};
inline const juce::Identifier serverTimeMsHires{"serverTimeMsHires"};
inline const juce::Identifier serverProcessTimeHires{"serverProcessTimeHires"};
}  // namespace messageIds

// Property names of one serialised parameter inside a layout tree.
namespace ParameterLayoutIds {
inline const juce::String id{"id"};
inline const juce::String name{"name"};
inline const juce::String type{"type"};
inline const juce::String min{"min"};
inline const juce::String max{"max"};
inline const juce::String defaultValue{"defaultValue"};
inline const juce::String numSteps{"numSteps"};
inline const juce::String centerValue{"centerValue"};
inline const juce::String options{"options"};
}  // namespace ParameterLayoutIds

// One message between the effects addon and the plug-in host program: a
// value tree and nothing more. The framework's tree class cannot be derived
// from, so the message holds one and offers its operations; copies share the
// one tree, so the send stamps a connection writes are seen by whoever holds
// the request.
class Message {
 public:
  Message() = default;  // an invalid tree: what unreadable bytes give
  explicit Message(const juce::Identifier& type);

  void setProperty(const juce::Identifier& name, const juce::Uuid& id);
  Message& setProperty(const juce::Identifier& name, const juce::var& value,
                       juce::UndoManager* undoManager = nullptr) {
    tree.setProperty(name, value, undoManager);
    return *this;
  }

  std::optional<PluginInstanceId> getOptionalPluginId(const juce::Identifier& name) const;
  std::optional<juce::PluginDescription> getPluginDescription() const;

  static Message fromBinaryData(const juce::MemoryBlock& data);

  const juce::ValueTree& getTree() const { return tree; }
  juce::ValueTree& getTree() { return tree; }
  operator const juce::ValueTree&() const { return tree; }

  bool isValid() const { return tree.isValid(); }
  juce::Identifier getType() const { return tree.getType(); }
  bool hasProperty(const juce::Identifier& name) const { return tree.hasProperty(name); }
  const juce::var& getProperty(const juce::Identifier& name) const { return tree.getProperty(name); }
  juce::var getProperty(const juce::Identifier& name, const juce::var& fallback) const {
    return tree.getProperty(name, fallback);
  }
  void removeProperty(const juce::Identifier& name) { tree.removeProperty(name, nullptr); }
  int getNumProperties() const { return tree.getNumProperties(); }
  juce::Identifier getPropertyName(int index) const { return tree.getPropertyName(index); }
  int getNumChildren() const { return tree.getNumChildren(); }
  juce::ValueTree getChild(int index) const { return tree.getChild(index); }
  void appendChild(const juce::ValueTree& child) { tree.appendChild(child, nullptr); }
  void appendChild(const Message& child) { tree.appendChild(child.tree, nullptr); }
  void writeToStream(juce::OutputStream& output) const { tree.writeToStream(output); }
  bool isEquivalentTo(const Message& other) const { return tree.isEquivalentTo(other.tree); }
  // The tree as XML text in the framework's default format; empty for an invalid tree.
  juce::String toXmlString() const { return tree.isValid() ? tree.toXmlString() : juce::String(); }

 private:
  explicit Message(juce::ValueTree from) : tree(std::move(from)) {}

  juce::ValueTree tree;
};

template <>
struct juce::VariantConverter<juce::MemoryBlock> {
  static juce::MemoryBlock fromVar(const juce::var& value);
  static juce::var toVar(const juce::MemoryBlock& block);
};

template <>
struct juce::VariantConverter<juce::PluginDescription> {
  static juce::PluginDescription fromVar(const juce::var& value);
  static juce::var toVar(const juce::PluginDescription& description);
};

template <>
struct juce::VariantConverter<ParameterLayout> {
  static ParameterLayout fromVar(const juce::var& value);
  static juce::var toVar(const ParameterLayout& layout);
};
