// Velarium: hosts effect plug-ins of other makers for the lanes of the effects
// addon, outside the host application's process, behind a listener on
// 127.0.0.1. Started by the host with --port=<port> [--logFile=<path>]; exit
// code 0 after a quit, 1 without --port, 2 when the port cannot be listened on.
#include <juce_gui_basics/juce_gui_basics.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "HostKey.h"
#include "LogStatement.h"
#include "Logger.h"
#include "QuitSignals.h"
#include "Server.h"
#include "VelariumTexts.h"

namespace {

bool isOption(const juce::String& argument, const juce::String& name) {
  return argument == name || argument.startsWith(name + "=");
}

// The text after the first "=" of the first argument naming the option;
// empty when it is absent or has no value.
juce::String optionValue(const juce::ArgumentList& arguments, const juce::String& name) {
  for (const auto& argument : arguments.arguments)
    if (isOption(argument.text, name))
      return argument.text.containsChar('=') ? argument.text.fromFirstOccurrenceOf("=", false, false) : juce::String();
  return {};
}

bool hasOption(const juce::ArgumentList& arguments, const juce::String& name) {
  for (const auto& argument : arguments.arguments)
    if (isOption(argument.text, name)) return true;
  return false;
}

// The port as the C library's atoi reads it, saturated instead of overflowing,
// for the texts the program writes.
int portNumber(const juce::String& text) {
  const auto value = std::strtoll(text.toRawUTF8(), nullptr, 10);
  return static_cast<int>(juce::jlimit<long long>(INT_MIN, INT_MAX, value));
}

// Only a plain decimal port is listened on: a text that is no number, or 0,
// would otherwise listen on a port the system picks and that the host never
// learns.
bool isUsablePort(const juce::String& text) {
  return text.isNotEmpty() && text.length() <= 5 && text.containsOnly("0123456789") && text.getIntValue() >= 1 &&
         text.getIntValue() <= 65535;
}

bool someoneListensOn(int port) {
  juce::StreamingSocket probe;
  return probe.connect("127.0.0.1", port, 200);
}

}  // namespace

// Outside the anonymous namespace so that its log lines name "App::initialise".
class App : public juce::JUCEApplication {
 public:
  ~App() override = default;
  const juce::String getApplicationName() override { return velarium::texts::applicationName; }
  const juce::String getApplicationVersion() override { return velarium::texts::applicationVersion; }

  void initialise(const juce::String& commandLine) override {
    const juce::ArgumentList arguments("", commandLine);
    juce::StringArray texts;
    for (const auto& argument : arguments.arguments) texts.add(argument.text);
    std::cout << texts.joinIntoString(" ") << std::endl;

    if (!hasOption(arguments, "--port")) {
      std::cerr << velarium::texts::portMandatory << std::endl;
      setApplicationReturnValue(1);
      quit();
      return;
    }
    const auto logFile = optionValue(arguments, "--logFile");
    const auto portText = optionValue(arguments, "--port");
    const int port = portNumber(portText);

    mixloom::Logger::logger->Initialize(logFile.toStdString(), mixloom::LogLevel::AUDIO, 1000, true,
                                        hasOption(arguments, "--logFile"));
    velarium::installQuitSignals();
    MIXLOOM_LOG(mixloom::LogLevel::INFO, velarium::texts::startingServer);

    // The key file is written before the port opens, so a host that finds
    // the port open finds the file too; a port another program already
    // listens on keeps that program's file.
    if (isUsablePort(portText) && !someoneListensOn(port)) {
      const auto key = mixloom::hostkey::generate();
      if (mixloom::hostkey::createFileFor(port, key)) {
        keyFile = std::make_unique<KeyFile>(port, key);
        server = std::make_unique<Server>(port, key);
      }
    }
    if (server == nullptr || !server->isListening()) {
      server.reset();
      keyFile.reset();
      const auto text = velarium::texts::portPrefix + juce::String(port) + velarium::texts::portInvalidSuffix;
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, text);
      std::cerr << text << std::endl;
      setApplicationReturnValue(2);
      quit();
      return;
    }
    MIXLOOM_LOG(mixloom::LogLevel::INFO, velarium::texts::serverRunning + juce::String(port));
  }

  void shutdown() override {}

 private:
  // Removes the key file when the program ends, after the server (declared
  // after it) has closed every connection.
  struct KeyFile {
    KeyFile(int p, juce::String k) : port(p), key(std::move(k)) {}
    ~KeyFile() { mixloom::hostkey::removeFileFor(port, key); }
    int port;
    juce::String key;
  };

  std::unique_ptr<KeyFile> keyFile;
  std::unique_ptr<Server> server;
};

START_JUCE_APPLICATION(App)
