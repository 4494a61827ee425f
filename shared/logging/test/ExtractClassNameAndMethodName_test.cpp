/*
 * Checks the caller column in three ways: against written signatures, against what g++ reports for
 * functions compiled here, and against the regular expression that defines the column. The
 * compiled functions store their own signature in lastSignature, which the test reads after
 * calling them. The random comparison covers short texts, and a last test covers lengths at which
 * the recursive reference could not be run.
 */
#include "ExtractClassNameAndMethodName.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <regex>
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

// In the second row the first parameter list already follows a qualified name, so the lambda's
// part is never reached. In the third, Napi::Value is followed by a blank and setMultiEffect has
// no "::", so the whole text returns. In the last, the longest first group is a::b::c, which
// leaves d for the second.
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

// Shared by all the functions below; a test must call one of them and read this before the next
// call replaces it.
std::string lastSignature;

Napi::Value setMultiEffect(const Napi::CallbackInfo&) {
  lastSignature = __PRETTY_FUNCTION__;
  return {};
}

// The ">" of the template arguments ends the run of name characters, so "::hold" stands alone
// before the bracket with nothing in front of its colons, and no match is possible.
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
    // The signature is taken inside the lambda, whose text begins with the enclosing member and
    // its parameter list; the column therefore names loadInstance.
    std::function<void(const std::string&)> callback = [](const std::string&) { lastSignature = __PRETTY_FUNCTION__; };
    callback("");
  }
  MultiEffects() { lastSignature = __PRETTY_FUNCTION__; }
  // The run of name characters ends at the first bracket, which here belongs to the operator's
  // name, so the column stops at "operator".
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

// An empty expected stands for the recorded signature itself, the result when nothing can be cut
// out.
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
    // Without this check a function that recorded nothing would pass the cases with an empty
    // expected, since an empty signature comes back empty.
    ASSERT_FALSE(lastSignature.empty()) << c.what;
    const std::string expected = c.expected.empty() ? lastSignature : c.expected;
    EXPECT_EQ(ExtractClassNameAndMethodName(lastSignature), expected) << c.what << ": " << lastSignature;
  }
}

// The inner block ends the object's life, so the destructor has recorded its signature before the
// checks. After the "~" the run is just "Closing", which holds no "::".
TEST(FromGccPrettyFunction, TheDestructorsTildeStopsTheMatch) {
  { mixloom::fixture::Closing closing; }
  EXPECT_EQ(lastSignature, "mixloom::fixture::Closing::~Closing()");
  EXPECT_EQ(ExtractClassNameAndMethodName(lastSignature), lastSignature);
}

// The column is defined by the search for ([\w:]+)::([\w:]+)\( with the
// ECMAScript grammar; the standard library's search is the reference.
std::string byTheStandardSearch(const std::string& signature) {
  // Static, because compiling the pattern for each of the 20000 random texts would be slow.
  static const std::regex pattern(R"(([\w:]+)::([\w:]+)\()", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(signature, match, pattern)) return signature;
  return match.str(1) + "::" + match.str(2);
}

TEST(AgainstTheStandardSearch, AgreesOnRandomSignatures) {
  std::mt19937 random(20240501);
  // Six of the 22 characters are colons and three are opening brackets, so that "::" and "(" meet
  // often enough for real matches. The fixed seed makes a failure repeatable with the same
  // library.
  const std::string alphabet = "ab_9::::::((( )<>~&,{}";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string signature;
    for (int n = length(random); n > 0; --n) signature += alphabet[pick(random)];
    ASSERT_EQ(ExtractClassNameAndMethodName(signature), byTheStandardSearch(signature)) << "\"" << signature << "\"";
  }
}

TEST(AgainstTheStandardSearch, AgreesOnTheWrittenSignatures) {
  // These sit on the borders of the rule: ":::(" is too short to match, "a::b::(" must fall back
  // to the earlier colons because nothing follows the last pair, and "a::b (c::d(" must skip the
  // first name because a blank comes before the bracket.
  for (const auto& c : {"void mixloom::Logger::Initialize(const std::string &, LogLevel, size_t, bool, bool)",
                        "::a::b(", "a:::b(", "a::::b(", ":::(", "a::b::(", "x a::b c::d(", "a::b (c::d(",
                        "T Box<T>::get() const [with T = int]", "virtual a::b::C::~C()"}) {
    EXPECT_EQ(ExtractClassNameAndMethodName(c), byTheStandardSearch(c)) << c;
  }
}

TEST(ExtractClassNameAndMethodName, TakesSignaturesOfAnyLength) {
  // Long enough to overflow a thread's stack in a recursive search.
  const std::string longName(200000, 'n');
  EXPECT_EQ(ExtractClassNameAndMethodName("void " + longName + "::run(int)"), longName + "::run");
  // Here "f" is too short to be a qualified name and the long run ends at ")", so the scan passes
  // over everything and returns the text unchanged.
  const std::string noCall = "void f(" + longName + ")";
  EXPECT_EQ(ExtractClassNameAndMethodName(noCall), noCall);
}

}  // namespace
