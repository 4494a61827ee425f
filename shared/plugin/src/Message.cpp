/*
 * Carries messages and the richer values inside them to bytes or text and back. Incoming bytes are
 * walked twice: varIsPlausible and treeIsPlausible first step through them, checking counts and
 * nesting, and the framework's reader builds the tree after that walk has passed. The converters
 * store a memory block as Base64, a plug-in description as XML text and a parameter layout as a
 * binary tree of its own, which passes the same two walks when it is read back. Unreadable trees
 * end as an invalid message and unreadable layouts as an empty one.
 */
#include "Message.h"

namespace {

constexpr int arrayMarker = 7;  // the framework's tag of a var array
constexpr int deepestTree = 64;

juce::int64 remaining(juce::MemoryInputStream& input) {
  return input.getTotalLength() - input.getPosition();
}

// The framework's reader trusts the counts in the bytes: it reserves room for
// as many children as a count claims and recurses as deep as the bytes nest.
// A peer's garbage must not turn into a huge allocation or a blown stack, so
// each count is checked against what the rest of the bytes could hold first.
bool varIsPlausible(juce::MemoryInputStream& input, int depth) {
  const int numBytes = input.readCompressedInt();
  // A void value is written as length zero with no marker byte after it, so there is nothing more
  // to read.
  if (numBytes <= 0) return true;
  if (numBytes > remaining(input)) return false;
  const auto start = input.getPosition();
  // The length counts the marker byte, so start is taken before it: a length of 5 at position 10
  // puts the next value at 15. Anything but an array is skipped whole.
  if (input.readByte() != arrayMarker) return input.setPosition(start + numBytes);
  if (depth > deepestTree) return false;
  const int count = input.readCompressedInt();
  // Each element takes at least the byte of its own length, so a count of 1000 with 20 bytes left
  // cannot be true.
  if (count < 0 || count > remaining(input)) return false;
  for (int i = 0; i < count; ++i)
    if (!varIsPlausible(input, depth + 1)) return false;
  return true;
}

bool treeIsPlausible(juce::MemoryInputStream& input, int depth) {
  if (depth > deepestTree) return false;
  // From here on the walk must take the same turns as the framework's reader, which stops at an
  // empty type name or a negative property count and reads no more of that tree.
  if (input.readString().isEmpty()) return true;
  const int numProps = input.readCompressedInt();
  if (numProps < 0) return true;
  if (numProps > remaining(input)) return false;
  for (int i = 0; i < numProps; ++i) {
    input.readString();
    // Arrays inside a property go on counting from the tree's depth, so trees and arrays share one
    // limit.
    if (!varIsPlausible(input, depth)) return false;
  }
  const int numChildren = input.readCompressedInt();
  if (numChildren > remaining(input)) return false;
  for (int i = 0; i < numChildren; ++i)
    if (!treeIsPlausible(input, depth + 1)) return false;
  return true;
}

// Options are joined with "|". An option that holds "|" or '"' itself goes in
// double quotes with its quotes doubled, so every option text survives; plain
// options stay exactly as the plain joined form has them.
juce::String joinOptions(const juce::StringArray& options) {
  juce::StringArray written;
  for (const auto& option : options) {
    // The option a|b is written as "a|b" in quotes, and 5" as "5""" with the inner quote doubled.
    if (option.containsAnyOf("|\""))
      written.add("\"" + option.replace("\"", "\"\"") + "\"");
    else
      written.add(option);
  }
  return written.joinIntoString("|");
}

// Undoes joinOptions one character at a time. The text A|"x|y"| gives three options: A, then x|y,
// then an empty one after the last bar.
juce::StringArray splitOptions(const juce::String& text) {
  juce::StringArray options;
  if (text.isEmpty()) return options;
  juce::String current;
  auto p = text.getCharPointer();
  bool atTokenStart = true;
  while (true) {
    const auto c = p.getAndAdvance();
    // The end of the text closes an option just as a bar does, so the last one is added before the
    // loop ends.
    if (c == 0 || c == '|') {
      options.add(current);
      current.clear();
      if (c == 0) break;
      atTokenStart = true;
      continue;
    }
    // A quote opens a quoted part only as the first character of an option; further in it is plain
    // text.
    if (atTokenStart && c == '"') {
      // Testing for the end here keeps a quote that is never closed from reading past the
      // terminator.
      while (!p.isEmpty()) {
        const auto q = p.getAndAdvance();
        if (q == '"') {
          // A single quote ends the quoted part. Of a doubled one the second is skipped and the
          // first is kept as text.
          if (*p != '"') break;
          ++p;
        }
        current += q;
      }
    } else {
      current += c;
    }
    atTokenStart = false;
  }
  return options;
}

}  // namespace

// The random id goes into the trees a layout is written to as well, so writing the same layout
// twice gives different bytes.
Message::Message(const juce::Identifier& type) : tree(type) {
  tree.setProperty(messageIds::messageUuid, juce::Uuid().toString(), nullptr);
}

void Message::setProperty(const juce::Identifier& name, const juce::Uuid& id) {
  tree.setProperty(name, id.toDashedString(), nullptr);
}

std::optional<PluginInstanceId> Message::getOptionalPluginId(const juce::Identifier& name) const {
  // Nothing is returned only when the property is absent; text that is there goes to the id parser
  // whatever it holds.
  if (!hasProperty(name)) return std::nullopt;
  return juce::Uuid(getProperty(name).toString());
}

std::optional<juce::PluginDescription> Message::getPluginDescription() const {
  return juce::VariantConverter<juce::PluginDescription>::fromVar(
      getProperty(messageIds::pluginDescription));
}

Message Message::fromBinaryData(const juce::MemoryBlock& data) {
  {
    // Both streams read the caller's block without copying it. The real read needs a stream of its
    // own because the probe has moved its position to the end of what it checked.
    juce::MemoryInputStream probe(data, false);
    if (!treeIsPlausible(probe, 0)) return {};
  }
  juce::MemoryInputStream input(data, false);
  return Message(juce::ValueTree::readFromStream(input));
}

juce::MemoryBlock juce::VariantConverter<juce::MemoryBlock>::fromVar(const juce::var& value) {
  juce::MemoryOutputStream decoded;
  juce::Base64::convertFromBase64(decoded, value.toString());
  return decoded.getMemoryBlock();
}

juce::var juce::VariantConverter<juce::MemoryBlock>::toVar(const juce::MemoryBlock& block) {
  return juce::Base64::toBase64(block.getData(), block.getSize());
}

juce::PluginDescription juce::VariantConverter<juce::PluginDescription>::fromVar(
    const juce::var& value) {
  // Text that is not XML leaves this default description as it is, so bad input shows as empty
  // fields and not as an error.
  juce::PluginDescription description;
  if (auto xml = juce::parseXML(value.toString())) description.loadFromXml(*xml);
  return description;
}

juce::var juce::VariantConverter<juce::PluginDescription>::toVar(
    const juce::PluginDescription& description) {
  if (auto xml = description.createXml()) return xml->toString();
  return juce::String();
}

ParameterLayout juce::VariantConverter<ParameterLayout>::fromVar(const juce::var& value) {
  ParameterLayout layout;
  const auto* bytes = value.getBinaryData();
  if (bytes == nullptr) return layout;
  // The leading :: is needed: inside a juce template the bare name would find juce::Message first.
  const auto message = ::Message::fromBinaryData(*bytes);
  for (const auto& child : message.getTree()) {
    Parameter parameter;
    parameter.id = child.getProperty(ParameterLayoutIds::id).toString();
    parameter.name = child.getProperty(ParameterLayoutIds::name).toString();
    parameter.type = static_cast<ParameterType>(static_cast<int>(child.getProperty(ParameterLayoutIds::type)));
    parameter.min = static_cast<float>(static_cast<double>(child.getProperty(ParameterLayoutIds::min)));
    parameter.max = static_cast<float>(static_cast<double>(child.getProperty(ParameterLayoutIds::max)));
    parameter.defaultValue =
        static_cast<float>(static_cast<double>(child.getProperty(ParameterLayoutIds::defaultValue)));
    if (child.hasProperty(ParameterLayoutIds::numSteps))
      parameter.numSteps = static_cast<int>(child.getProperty(ParameterLayoutIds::numSteps));
    if (child.hasProperty(ParameterLayoutIds::centerValue))
      parameter.centerValue =
          static_cast<float>(static_cast<double>(child.getProperty(ParameterLayoutIds::centerValue)));
    if (child.hasProperty(ParameterLayoutIds::options))
      parameter.options = splitOptions(child.getProperty(ParameterLayoutIds::options).toString());
    // The current value is not part of the written form, so a layout that has travelled starts at
    // its defaults.
    parameter.value = parameter.defaultValue;
    layout.addParameter(parameter);
  }
  return layout;
}

juce::var juce::VariantConverter<ParameterLayout>::toVar(const ParameterLayout& layout) {
  ::Message tree{juce::Identifier("ParameterLayout")};
  for (const auto& parameter : layout.getParameters()) {
    ::Message child{juce::Identifier("Parameter")};
    // With a third argument only the var overload fits, so the text is stored as it stands and not
    // taken for an id.
    child.setProperty(ParameterLayoutIds::id, parameter->id, nullptr);
    child.setProperty(ParameterLayoutIds::name, parameter->name, nullptr);
    child.setProperty(ParameterLayoutIds::type, static_cast<int>(parameter->type), nullptr);
    // A var holds doubles, and each float fits a double exactly, so the bounds come back
    // unchanged.
    child.setProperty(ParameterLayoutIds::min, static_cast<double>(parameter->min), nullptr);
    child.setProperty(ParameterLayoutIds::max, static_cast<double>(parameter->max), nullptr);
    child.setProperty(ParameterLayoutIds::defaultValue,
                                       static_cast<double>(parameter->defaultValue), nullptr);
    // Optional fields are left out when unset, which lets the reader tell "no steps given" from a
    // step count of 0.
    if (parameter->numSteps)
      child.setProperty(ParameterLayoutIds::numSteps, *parameter->numSteps, nullptr);
    if (parameter->centerValue)
      child.setProperty(ParameterLayoutIds::centerValue,
                                         static_cast<double>(*parameter->centerValue), nullptr);
    if (!parameter->options.isEmpty())
      child.setProperty(ParameterLayoutIds::options, joinOptions(parameter->options),
                                         nullptr);
    tree.appendChild(child);
  }
  juce::MemoryOutputStream stream;
  tree.writeToStream(stream);
  // The block becomes a binary var, the one kind whose getBinaryData gives fromVar something to
  // read.
  return stream.getMemoryBlock();
}
