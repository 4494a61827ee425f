#include "ExtractClassNameAndMethodName.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

namespace {

using mixloom::ExtractClassNameAndMethodName;

struct Case {
  std::string signature;
  std::string expected;
};

class FromWrittenSignatures : public ::testing::TestWithParam<Case> {};

TEST_P(FromWrittenSignatures, CutsTheQualifiedNameBeforeTheFirstParameterList) {
  EXPECT_EQ(ExtractClassNameAndMethodName(GetParam().signature), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromWrittenSignatures,
    ::testing::Values(
        Case{"void mixloom::Logger::Initialize(const std::string &, LogLevel, size_t, bool, bool)",
             "mixloom::Logger::Initialize"},
        Case{"auto MultiEffects::loadInstance(const juce::String &)::(anonymous class)::operator()() const",
             "MultiEffects::loadInstance"},
        Case{"Napi::Value setMultiEffect(const Napi::CallbackInfo &)",
             "Napi::Value setMultiEffect(const Napi::CallbackInfo &)"},
        Case{"", ""}, Case{"no parenthesis at all", "no parenthesis at all"},
        Case{"int a::b::c::d(int)", "a::b::c::d"}));

// What g++ prints for the functions that actually log.
namespace Napi {
struct Value {};
struct CallbackInfo {};
}  // namespace Napi

std::string lastSignature;

Napi::Value setMultiEffect(const Napi::CallbackInfo&) {
  lastSignature = __PRETTY_FUNCTION__;
  return {};
}

template <typename T>
struct Holder {
  void hold() const { lastSignature = __PRETTY_FUNCTION__; }
};

struct Hidden {
  static void inAnonymousNamespace() { lastSignature = __PRETTY_FUNCTION__; }
};

}  // namespace

namespace mixloom::fixture {
enum class Level { info };
struct Logger {
  void Initialize(const std::string&, Level, std::size_t, bool, bool) { lastSignature = __PRETTY_FUNCTION__; }
};
struct MultiEffects {
  static void loadInstance(int) {
    std::function<void(const std::string&)> callback = [](const std::string&) { lastSignature = __PRETTY_FUNCTION__; };
    callback("");
  }
  MultiEffects() { lastSignature = __PRETTY_FUNCTION__; }
  bool operator()(int) const {
    lastSignature = __PRETTY_FUNCTION__;
    return true;
  }
};
struct Closing {
  ~Closing() { lastSignature = __PRETTY_FUNCTION__; }
};
bool freeFunctionInANamespace(bool) {
  lastSignature = __PRETTY_FUNCTION__;
  return true;
}
}  // namespace mixloom::fixture

namespace {

struct CompiledCase {
  const char* what;
  std::function<void()> call;
  std::string expected;
};

TEST(FromGccPrettyFunction, CallerColumnsOfTheFunctionsThatLog) {
  using namespace mixloom::fixture;
  const CompiledCase cases[] = {
      {"member in a namespace", [] { Logger().Initialize("", Level::info, 1, false, false); },
       "mixloom::fixture::Logger::Initialize"},
      {"lambda inside a member", [] { MultiEffects::loadInstance(1); }, "mixloom::fixture::MultiEffects::loadInstance"},
      {"constructor", [] { MultiEffects(); }, "mixloom::fixture::MultiEffects::MultiEffects"},
      {"call operator", [] { MultiEffects m; m(1); }, "mixloom::fixture::MultiEffects::operator"},
      {"free function in a namespace", [] { freeFunctionInANamespace(true); },
       "mixloom::fixture::freeFunctionInANamespace"},
      // No qualified name directly before "(": the whole text comes back.
      {"free function outside namespaces", [] { setMultiEffect({}); }, ""},
      {"member of a class template", [] { Holder<int>().hold(); }, ""},
      // g++ writes the anonymous namespace as "{anonymous}", which the
      // pattern cannot cross: the column starts at the "::" after it.
      {"member in an anonymous namespace", [] { Hidden::inAnonymousNamespace(); }, "::Hidden::inAnonymousNamespace"},
  };
  for (const auto& c : cases) {
    lastSignature.clear();
    c.call();
    ASSERT_FALSE(lastSignature.empty()) << c.what;
    const std::string expected = c.expected.empty() ? lastSignature : c.expected;
    EXPECT_EQ(ExtractClassNameAndMethodName(lastSignature), expected) << c.what << ": " << lastSignature;
  }
}

TEST(FromGccPrettyFunction, TheDestructorsTildeStopsTheMatch) {
  { mixloom::fixture::Closing closing; }
  EXPECT_EQ(lastSignature, "mixloom::fixture::Closing::~Closing()");
  EXPECT_EQ(ExtractClassNameAndMethodName(lastSignature), lastSignature);
}

}  // namespace
