#include "Connection.h"

InterprocessConnection::InterprocessConnection()
    : juce::InterprocessConnection(false, messageMagicHeader) {}

InterprocessConnection::~InterprocessConnection() {
  // Derived classes disconnect first, while their connectionLost can still
  // run; this call then finds the socket closed and notifies nobody.
  disconnect(10000, juce::InterprocessConnection::Notify::yes);
}

bool InterprocessConnection::sendMessage(Message message) {
  message.setProperty(timeStampId, juce::Time::getCurrentTime().toISO8601(true),
                                       nullptr);
  message.setProperty(hiresTimeStampId, juce::Time::getMillisecondCounterHiRes(),
                                       nullptr);
  juce::MemoryOutputStream stream;
  message.writeToStream(stream);
  return juce::InterprocessConnection::sendMessage(stream.getMemoryBlock());
}
