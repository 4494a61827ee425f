#include "Connection.h"

#include <csignal>
#include <ctime>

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
  return sendWithoutBrokenPipeSignal(stream.getMemoryBlock());
}

bool InterprocessConnection::sendWithoutBrokenPipeSignal(const juce::MemoryBlock& frame) {
  // The framework writes with a plain send(): once the peer has gone, the
  // write raises SIGPIPE, which ends any program that does not ignore it
  // (the plug-in host program does not). The signal is held back on this
  // thread while writing, and one that the write raised is taken off again;
  // the failed write is reported through the result as always.
  sigset_t brokenPipe, previous, pendingBefore;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  sigpending(&pendingBefore);
  const bool sent = juce::InterprocessConnection::sendMessage(frame);
  sigset_t pendingAfter;
  sigpending(&pendingAfter);
  if (!sigismember(&pendingBefore, SIGPIPE) && sigismember(&pendingAfter, SIGPIPE)) {
    const timespec immediately{0, 0};
    sigtimedwait(&brokenPipe, nullptr, &immediately);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return sent;
}
