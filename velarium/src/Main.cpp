// Velarium: hosts effect plug-ins of other makers for the lanes of the effects
// addon, outside the host application's process, behind a listener on
// 127.0.0.1. Started by the host with --port=<port> [--logFile=<path>]; exit
// code 0 after a quit, 1 without --port or for an option it does not know or
// whose value is not attached, 2 when the port is no number from 1 to 65535
// or cannot be listened on.
#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <memory>

#include "HostKey.h"
#include "LogConsole.h"
#include "LogStatement.h"
#include "Logger.h"
#include "OutputRelay.h"
#include "QuitSignals.h"
#include "Server.h"
#include "VelariumTexts.h"

namespace {

const juce::StringArray knownOptions{"--port", "--logFile"};

// The command line as the program reads it: each option one argument with
// its value attached by "=". Anything else is named back to the user, so a
// mistyped or separated option never turns silently into some other port.
struct CommandLine {
  std::optional<juce::String> port;
  std::optional<juce::String> logFile;
  juce::String problem;  // empty when the line is usable
};

CommandLine readCommandLine(const juce::ArgumentList& arguments) {
  CommandLine line;
  const auto& given = arguments.arguments;
  for (int i = 0; i < given.size() && line.problem.isEmpty(); ++i) {
    const auto text = given.getReference(i).text;
    const auto name = text.upToFirstOccurrenceOf("=", false, false);
    if (!knownOptions.contains(name)) {
      line.problem = velarium::texts::unknownOption + text + velarium::texts::knownOptions;
      break;
    }
    if (!text.containsChar('=')) {
      const auto value = i + 1 < given.size() ? given.getReference(i + 1).text : juce::String("<value>");
      line.problem = name + velarium::texts::valueNotAttached + name + "=" + value;
      break;
    }
    auto& slot = name == "--port" ? line.port : line.logFile;
    if (slot) {
      line.problem = name + velarium::texts::givenTwice;
      break;
    }
    slot = text.fromFirstOccurrenceOf("=", false, false);
  }
  return line;
}

// Only a plain decimal port is listened on: a text that is no number, or 0,
// would otherwise listen on a port the system picks and that the host never
// learns.
bool isUsablePort(const juce::String& text) {
  return text.isNotEmpty() && text.length() <= 5 && text.containsOnly("0123456789") && text.getIntValue() >= 1 &&
         text.getIntValue() <= 65535;
}

}  // namespace

// Outside the anonymous namespace so that its log lines name "App::initialise".
class App : public juce::JUCEApplication {
 public:
  ~App() override = default;
  const juce::String getApplicationName() override { return velarium::texts::applicationName; }
  const juce::String getApplicationVersion() override { return velarium::texts::applicationVersion; }

  void initialise(const juce::String& commandLine) override {
    velarium::startOutputRelay();
    const juce::ArgumentList arguments("", commandLine);
    juce::StringArray texts;
    for (const auto& argument : arguments.arguments) texts.add(argument.text);
    mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::output, texts.joinIntoString(" ").toStdString());

    const auto line = readCommandLine(arguments);
    const auto fail = [this](const juce::String& text, int code) {
      mixloom::logging::writeConsoleLine(mixloom::logging::ConsoleStream::error, text.toStdString());
      setApplicationReturnValue(code);
      quit();
    };
    if (line.problem.isNotEmpty()) {
      fail(line.problem, 1);
      return;
    }
    if (!line.port) {
      fail(velarium::texts::portMandatory, 1);
      return;
    }
    if (!isUsablePort(*line.port)) {
      fail(velarium::texts::portNotNumberPrefix + *line.port + velarium::texts::portNotNumberSuffix, 2);
      return;
    }
    const int port = line.port->getIntValue();

    mixloom::Logger::logger->Initialize(line.logFile.value_or(juce::String()).toStdString(), mixloom::LogLevel::AUDIO,
                                        1000, true, line.logFile.has_value());
    velarium::installQuitSignals();
    MIXLOOM_LOG(mixloom::LogLevel::INFO, velarium::texts::startingServer);

    // The port is listened on first and the key written only then: of two
    // programs started on one port at once, only the one that listens ever
    // writes a key file, so the other can never leave it without one. A
    // lane that connects in between finds no key and proves nothing; it
    // tries again later.
    const auto key = mixloom::hostkey::generate();
    if (key.isNotEmpty()) {
      server = std::make_unique<Server>(port, key);
      if (server->isListening()) {
        const auto written = mixloom::hostkey::createFileFor(port, key);
        if (written.valid) keyFile = std::make_unique<KeyFile>(port, key, written);
      }
    }
    if (keyFile == nullptr) {
      keyFile.reset();
      server.reset();
      const auto text = velarium::texts::portPrefix + juce::String(port) + velarium::texts::portInvalidSuffix;
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, text);
      fail(text, 2);
      return;
    }
    MIXLOOM_LOG(mixloom::LogLevel::INFO, velarium::texts::serverRunning + juce::String(port));
  }

  void shutdown() override { velarium::finishOutputRelay(); }

 private:
  // Removes the key file when the program ends, while the server (declared
  // before it) still holds the port: no other program can have written a
  // file for the port meanwhile, and one that starts later finds none of ours.
  struct KeyFile {
    KeyFile(int p, juce::String k, mixloom::hostkey::WrittenFile w) : port(p), key(std::move(k)), written(w) {}
    ~KeyFile() { mixloom::hostkey::removeFileFor(port, key, written); }
    int port;
    juce::String key;
    mixloom::hostkey::WrittenFile written;
  };

  std::unique_ptr<Server> server;
  std::unique_ptr<KeyFile> keyFile;
};

START_JUCE_APPLICATION(App)
