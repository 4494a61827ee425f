// Our printer and parser checked against nlohmann-json, an independent JSON
// implementation, on the values the printer keeps exactly: integers, strings
// and doubles with at most six decimals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dudovozi/json.h"

using dudovozi::json;
using dudovozi::json_unique_ptr;

namespace {

// Builds one document from the three value tables and passes it between the two libraries in both
// directions: our print into nlohmann's parser, and nlohmann's dump into ours and back out.
// expectMatches holds a nlohmann document against the same tables, so both directions end in one
// common check. A value added to a table is therefore covered both ways without further changes.
const std::vector<long long> kIntegers = {0,          1,           -1,           42,      -42,         1000000,
                                          2147483647, -2147483648, 4294967296LL, 1LL << 53,
                                          std::numeric_limits<long long>::max(),
                                          std::numeric_limits<long long>::min()};

// Each text also becomes a key under "nested", so the entries must differ from one another. They
// pass through c_str(), so none may contain a NUL.
const std::vector<std::string> kStrings = {
    "",
    "plain",
    "with \"quotes\" and \\backslash\\",
    "slash / and tab\tnewline\nreturn\rbackspace\bformfeed\f",
    std::string("\x01\x02\x1f\x7f", 4),
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    "Artist feat. \xD0\x90\xD0\xB1\xD0\xB2",
    "a=b&c=d?e#f",
};

const std::vector<double> kDoubles = {0.5, -0.5, 1.25, 3.14, -2.75, 0.1, 123.456, 1234.5, 99999.125, 0.000125, 987654.321};

// Only the root is held by a json_unique_ptr. The arrays and the nested object are attached as raw
// pointers and not freed here.
json_unique_ptr buildCorpus() {
    json_unique_ptr root(json::createObject());
    json* ints = json::createArray();
    for (long long v : kIntegers) ints->addToArray(json::createInteger(v));
    root->addToObject("ints", ints);
    json* strings = json::createArray();
    for (const auto& s : kStrings) strings->addToArray(json::createString(s.c_str()));
    root->addToObject("strings", strings);
    json* doubles = json::createArray();
    for (double d : kDoubles) doubles->addToArray(json::createDouble(d));
    root->addToObject("doubles", doubles);
    json* nested = json::createObject();
    // The value is the key's index, so "plain" maps to 1, and a key that was altered or mixed up
    // by escaping shows as a wrong number.
    for (size_t i = 0; i < kStrings.size(); ++i) nested->addToObject(kStrings[i].c_str(), json::createInteger(i));
    root->addToObject("nested", nested);
    root->addToObject("flags", json::createBool(true));
    root->addToObject("nothing", json::createNull());
    return root;
}

void expectMatches(const nlohmann::json& theirs) {
    ASSERT_TRUE(theirs.is_object());
    // Sizes are asserted before the loops because indexing a const nlohmann array past its end is
    // undefined.
    ASSERT_EQ(theirs["ints"].size(), kIntegers.size());
    for (size_t i = 0; i < kIntegers.size(); ++i) EXPECT_EQ(theirs["ints"][i].get<long long>(), kIntegers[i]);
    ASSERT_EQ(theirs["strings"].size(), kStrings.size());
    for (size_t i = 0; i < kStrings.size(); ++i) EXPECT_EQ(theirs["strings"][i].get<std::string>(), kStrings[i]);
    ASSERT_EQ(theirs["doubles"].size(), kDoubles.size());
    for (size_t i = 0; i < kDoubles.size(); ++i) EXPECT_EQ(theirs["doubles"][i].get<double>(), kDoubles[i]);
    for (size_t i = 0; i < kStrings.size(); ++i) EXPECT_EQ(theirs["nested"][kStrings[i]].get<size_t>(), i);
    EXPECT_EQ(theirs["flags"], true);
    EXPECT_TRUE(theirs["nothing"].is_null());
}

TEST(JsonRoundTrip, OurPrintParsesWithNlohmann) {
    json_unique_ptr root = buildCorpus();
    for (bool formatted : {false, true}) {
        SCOPED_TRACE(formatted ? "formatted" : "compact");
        char* text = root->print(formatted);
        ASSERT_NE(text, nullptr);
        nlohmann::json theirs = nlohmann::json::parse(text);
        free(text);
        expectMatches(theirs);
    }
}

TEST(JsonRoundTrip, NlohmannDumpParsesWithOurs) {
    json_unique_ptr ours = buildCorpus();
    char* text = ours->print(false);
    ASSERT_NE(text, nullptr);
    const nlohmann::json theirs = nlohmann::json::parse(text);
    free(text);
    // -1 writes everything on one line and 2 spreads it over indented lines, so our parser meets
    // the document with and without whitespace.
    for (int indent : {-1, 2}) {
        SCOPED_TRACE(indent);
        const std::string dumped = theirs.dump(indent);
        json_unique_ptr back(json::parse(dumped.c_str(), nullptr, true));
        ASSERT_TRUE(back);
        json* ints = back->arrayAtKey("ints");
        ASSERT_NE(ints, nullptr);
        ASSERT_EQ(ints->getArraySize(), kIntegers.size());
        for (size_t i = 0; i < kIntegers.size(); ++i) {
            // The type is checked before the union-like value is read. The largest long long also
            // shows that integers are not passed through a double, which would turn
            // 9223372036854775807 into 9223372036854775808.
            ASSERT_EQ(ints->atIndex(static_cast<int>(i))->type, json::Integer);
            EXPECT_EQ(ints->atIndex(static_cast<int>(i))->value.integer, kIntegers[i]);
        }
        json* strings = back->arrayAtKey("strings");
        ASSERT_NE(strings, nullptr);
        for (size_t i = 0; i < kStrings.size(); ++i)
            EXPECT_EQ(std::string(strings->atIndex(static_cast<int>(i))->value.string), kStrings[i]);
        json* doubles = back->arrayAtKey("doubles");
        ASSERT_NE(doubles, nullptr);
        for (size_t i = 0; i < kDoubles.size(); ++i) {
            const json* d = doubles->atIndex(static_cast<int>(i));
            ASSERT_EQ(d->type, json::Double);
            // Digits are summed one by one, so the last bit may differ from a
            // correctly rounded conversion.
            EXPECT_NEAR(d->value.real, kDoubles[i], std::fabs(kDoubles[i]) * 1e-15);
        }
        // And what we print of it, nlohmann reads back to the same document.
        char* again = back->print(false);
        ASSERT_NE(again, nullptr);
        // This comparison is exact for doubles as well: a difference in the last bit, tolerated
        // above, must vanish again when the value is printed.
        expectMatches(nlohmann::json::parse(again));
        free(again);
    }
}

TEST(JsonRoundTrip, NlohmannEscapesDecodeAlike) {
    // nlohmann writes \u escapes for control bytes and can be asked to escape
    // everything outside ASCII, surrogate pairs included.
    for (const auto& s : kStrings) {
        SCOPED_TRACE(s);
        const std::string escaped = nlohmann::json(s).dump(-1, ' ', true);
        json_unique_ptr ours(json::parse(escaped.c_str(), nullptr, true));
        ASSERT_TRUE(ours);
        ASSERT_EQ(ours->type, json::String);
        EXPECT_EQ(std::string(ours->value.string), s);
    }
}

}  // namespace
