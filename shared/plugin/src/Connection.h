#pragma once
#include <juce_events/juce_events.h>

#include "Message.h"

// The framing both programs speak over loopback: the framework's magic
// header, the payload length, then one serialised message.
inline constexpr juce::uint32 messageMagicHeader = 0xF2B49E2Cu;

// Base of the client's messenger and of the host program's per-lane
// connection. It only stamps and sends; reading stays with the derived class.
class InterprocessConnection : public juce::InterprocessConnection {
 public:
  ~InterprocessConnection() override;

  // Stamps the shared tree (the caller sees the stamps afterwards) and
  // writes one frame. False when unconnected or the write fell short.
  virtual bool sendMessage(Message message);

 protected:
  // Writes one framed payload; a peer that has gone gives false, never SIGPIPE.
  bool sendWithoutBrokenPipeSignal(const juce::MemoryBlock& frame);

  InterprocessConnection();

  juce::Identifier timeStampId = messageIds::messageTime;
  juce::Identifier hiresTimeStampId = messageIds::messageMsHires;
};
