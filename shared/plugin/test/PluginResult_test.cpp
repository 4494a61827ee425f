/*
 * Checks the small value types that plug-in operations answer with: a message, where empty means
 * success, and an optional plug-in id. The error calls change the result they are called on,
 * return it as a plain PluginResult and write one log entry, so the tests compare the object, the
 * returned value and the log file. The remaining tests pin defaults, copy and move behaviour, the
 * written forms of an id and the numbers of the visibility values.
 */
#include "PluginResult.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "LogTestSupport.h"

namespace {

using mixloom::testing::LineColumns;
using ::testing::ElementsAre;

// Digits in a recognisable order, so that a group swapped or cut in the dashed form would show in
// the comparison.
const PluginInstanceId someId("0123456789abcdef0123456789abcdef");

using PluginResultLog = mixloom::testing::LoggerFileTest;

// One row of the table: the message and lane passed to error() and the whole text expected in the
// log.
struct ErrorCase {
  const char* message;
  const char* lane;
  const char* logged;
};

// Joins the log file fixture with a parameter, since TEST_P needs both and the log fixture alone
// has none.
class PluginResultError : public PluginResultLog, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PluginResultError, DropsTheIdKeepsTheMessageAndLogsIt) {
  const auto& c = GetParam();
  initialize("error.log");
  PluginResult result;
  // Set beforehand so that the test can see error() drop it; a failed operation must not look as
  // if it concerned a loaded plug-in.
  result.pluginId = someId;
  const PluginResult returned = result.error(c.message, c.lane);
  // The object itself and the returned copy must agree, as callers may use either.
  for (const PluginResult* r : {static_cast<const PluginResult*>(&result), &returned}) {
    EXPECT_FALSE(r->pluginId.has_value());
    EXPECT_EQ(r->errorMessage, c.message);
  }
  // ElementsAre accepts exactly one line, so a second entry for the same error would fail here.
  EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"ERROR", "main", "PluginResult::error", c.logged}));
}

// The lane text is inserted as it stands, which gives "for lane lane 2" for "lane 2". An empty
// lane drops the whole suffix in brackets, and an empty message is still logged.
INSTANTIATE_TEST_SUITE_P(Table, PluginResultError,
                         ::testing::Values(ErrorCase{"Plugin could not be loaded", "lane 2",
                                                     "PluginResult::error Plugin could not be loaded (for lane lane 2)"},
                                           ErrorCase{"Plugin could not be loaded", "",
                                                     "PluginResult::error Plugin could not be loaded"},
                                           ErrorCase{"", "", "PluginResult::error "}));

TEST_F(PluginResultLog, ErrorNotFoundNamesTheIdInItsDashedForm) {
  initialize("not-found.log");
  LoadPluginResult result;
  result.pluginId = someId;
  // Called on a derived result but returning the base type, so the layout and description are not
  // part of the answer.
  const PluginResult returned = result.errorNotFound(someId, "3");
  const std::string text = "No plugin found for plugin id 01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(returned.errorMessage.toStdString(), text);
  EXPECT_FALSE(returned.pluginId.has_value());
  EXPECT_FALSE(result.pluginId.has_value());
  // The entry is logged under PluginResult::error because errorNotFound builds its text and hands
  // it to error().
  EXPECT_THAT(linesLogged(), ElementsAre(LineColumns{"ERROR", "main", "PluginResult::error",
                                                     "PluginResult::error " + text + " (for lane 3)"}));
}

// Code that fills a result relies on these defaults: success needs no assignment, and a result
// without an id is told apart by the empty optional.
TEST(PluginResult, ADefaultResultIsASuccessAboutNoPlugin) {
  const PluginResult success;
  EXPECT_TRUE(success.errorMessage.isEmpty());
  EXPECT_FALSE(success.pluginId.has_value());
  const LoadPluginResult load;
  EXPECT_FALSE(load.parameterLayout.has_value());
  EXPECT_TRUE(load.pluginDescription.name.isEmpty());
  const GetPluginStateResult state;
  EXPECT_EQ(state.data.getSize(), 0u);
  const PluginVisibilityResult visibility;
  EXPECT_EQ(visibility.visibility, PluginVisibility::hidden);
}

TEST(LoadPluginResult, CopiesAreWholeAndAMoveEmptiesTheSourcesTexts) {
  LoadPluginResult source;
  source.pluginId = someId;
  source.errorMessage = "partly loaded";
  source.pluginDescription.name = "Delay";
  source.pluginDescription.pluginFormatName = "VST3";
  ParameterLayout layout;
  layout.addParameter(Parameter("mix", ParameterType::continuous, 0, 1, 0.5f));
  source.parameterLayout = layout;

  const LoadPluginResult copy = source;
  EXPECT_EQ(copy.pluginId, someId);
  EXPECT_EQ(copy.pluginDescription.name, "Delay");
  ASSERT_TRUE(copy.parameterLayout.has_value());
  // Different addresses show that the copy has parameter records of its own, so changing one
  // layout leaves the other alone.
  EXPECT_NE(copy.parameterLayout->getParameterById("mix"), source.parameterLayout->getParameterById("mix"));

  // Taken before the move. The same address is expected in the target, so pointers to records stay
  // good as long as the target lives.
  const Parameter* moved = source.parameterLayout->getParameterById("mix");
  const LoadPluginResult target = std::move(source);
  EXPECT_EQ(target.errorMessage, "partly loaded");
  EXPECT_EQ(target.pluginDescription.pluginFormatName, "VST3");
  EXPECT_EQ(target.parameterLayout->getParameterById("mix"), moved) << "a move keeps the records";
  // Stricter than the usual "valid but unspecified" state after a move: the source's texts must be
  // empty, so it cannot pass for a result with an error.
  EXPECT_TRUE(source.errorMessage.isEmpty());
  EXPECT_TRUE(source.pluginDescription.name.isEmpty());
  EXPECT_TRUE(source.pluginDescription.pluginFormatName.isEmpty());
}

TEST(PluginInstanceId, IsWrittenDashedAndReadFromEitherForm) {
  EXPECT_EQ(someId.toDashedString(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(PluginInstanceId("01234567-89ab-cdef-0123-456789abcdef"), someId);
  // Upper-case digits give the same id, so ids compare by value and not by spelling.
  EXPECT_EQ(PluginInstanceId("0123456789ABCDEF0123456789ABCDEF"), someId);
  EXPECT_TRUE(PluginInstanceId::null().isNull());
  EXPECT_EQ(PluginInstanceId::null().toDashedString(), "00000000-0000-0000-0000-000000000000");
}

struct VisibilityCase {
  int number;
  bool shown;
};

class PluginVisibilityValues : public ::testing::TestWithParam<VisibilityCase> {};

TEST_P(PluginVisibilityValues, KeepTheirNumberAndOnlyShownIsShown) {
  PluginVisibilityResult result;
  // The cast may produce a number without an enumerator, which is the point of the rows 7 and -1.
  result.visibility = static_cast<PluginVisibility>(GetParam().number);
  const PluginVisibilityResult copy = result;
  EXPECT_EQ(static_cast<int>(copy.visibility), GetParam().number);
  EXPECT_EQ(isShown(copy.visibility), GetParam().shown);
}

// The 2 is a named value and still not shown. 7 and -1 have no name; they keep their number
// through a copy and count as not shown.
INSTANTIATE_TEST_SUITE_P(Table, PluginVisibilityValues,
                         ::testing::Values(VisibilityCase{0, false}, VisibilityCase{1, true}, VisibilityCase{2, false},
                                           VisibilityCase{7, false}, VisibilityCase{-1, false}));

// Inserting or reordering enumerators would change these numbers and fail here, even though the
// code would still compile.
TEST(PluginVisibility, NumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(PluginVisibility::hidden), 0);
  EXPECT_EQ(static_cast<int>(PluginVisibility::shown), 1);
  EXPECT_EQ(static_cast<int>(PluginVisibility::hiddenByHideAll), 2);
}

}  // namespace
