/*
 * Checks the JSON tree library by feeding it small texts and hand-built trees and comparing the
 * nodes, or the text they print back to, with fixed expectations. Nearly every test goes through
 * the same two helpers: one parses into an owning holder that releases the tree at scope end, the
 * other prints a node and frees the C buffer it gets. Later tests lean on behaviour pinned by
 * earlier ones, since edits, copies and references are mostly judged by their compact printed
 * form. Nodes taken out of a tree belong to the test until they are added again or released with
 * dealloc.
 */
#include "dudovozi/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using dudovozi::json;
using dudovozi::json_unique_ptr;

namespace {

// Wraps the raw result at once, so the tree is released even when an assertion leaves the test
// early. A failed parse gives an empty holder, which the callers test as a bool. With requireEnd,
// text after the value makes the parse fail.
json_unique_ptr parse(const char* text, bool requireEnd = false) {
    return json_unique_ptr(json::parse(text, nullptr, requireEnd));
}

// Copies the printed text into a std::string and frees the C buffer, so callers have nothing to
// release. If print returns null, the check records a failure and the result is empty, because
// building a std::string from null is undefined.
std::string print(const json* node, bool formatted = false) {
    char* text = node->print(formatted);
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    free(text);
    return out;
}

struct IntegerCase {
    const char* text;
    long long value;
};

TEST(JsonParseNumbers, IntegersFollowTheDigitRules) {
    // The largest long long has 19 digits, so 47 of them are far out of range on either side. Both
    // strings are named because the table below keeps pointers into them.
    const std::string nines(47, '9');
    const std::string minusNines = "-" + nines;
    // A number is an Integer when its digits leave no fractional part, however it is spelled:
    // "1.0" gives 1, and in "1.5e3" the exponent moves the 5 into the whole part, giving 1500. A
    // lone "-" reads as 0. Values out of range stop at the nearest long long limit, so "1e400"
    // gives the maximum and the negative run of nines the minimum.
    const IntegerCase cases[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"-17", -17},
        {"1.0", 1},
        {"1.", 1},
        {"1e3", 1000},
        {"1E+3", 1000},
        {"1.5e3", 1500},
        {"2.000", 2},
        {"-", 0},
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"99999999999999999999", std::numeric_limits<long long>::max()},
        {"1e400", std::numeric_limits<long long>::max()},
        {nines.c_str(), std::numeric_limits<long long>::max()},
        {minusNines.c_str(), std::numeric_limits<long long>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parse(c.text);
        // An ASSERT is needed here, as the next lines dereference root and must not run on an
        // empty holder.
        ASSERT_TRUE(root);
        EXPECT_EQ(root->type, json::Integer);
        EXPECT_EQ(root->value.integer, c.value);
    }
}

struct DoubleCase {
    const char* text;
    double value;
};

TEST(JsonParseNumbers, DoublesAreSummedFromTheDigitTable) {
    // Sums such as 1 * 1e-1 + 4 * 1e-2 stand in place of the literal 3.14 because adding rounded
    // terms can differ from the literal in the last bit. In "12.5e-3" the exponent moves each
    // digit three places right, hence 1e-2, 2e-3 and 5e-4. "1e-18" comes out as zero but keeps the
    // type Double.
    const DoubleCase cases[] = {
        {"3.14", 3.0 + (0.0 + 1 * 1e-1 + 4 * 1e-2)},
        {"1.5", 1.5},
        {"1e-1", 0.1},
        {"-.5", -0.5},
        {"0.25", 0.25},
        {"1e-18", 0.0},
        {"12.5e-3", 0.0 + 1 * 1e-2 + 2 * 1e-3 + 5 * 1e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parse(c.text);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->type, json::Double);
        // The comparison is exact, with no tolerance, so a change in the order or method of
        // summing can break it.
        EXPECT_EQ(root->value.real, c.value);
    }
    // A fraction too long for the digit buffer saturates at the largest double.
    std::string longFraction = "-1." + std::string(50, '3');
    auto root = parse(longFraction.c_str());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->type, json::Double);
    EXPECT_EQ(root->value.real, -std::numeric_limits<double>::max());
}

TEST(JsonParseNumbers, LeadingZeroEndsTheNumber) {
    const char* end = nullptr;
    // Parsing stops after the leading zero and succeeds with 0, leaving end at "123". The same
    // text fails once the end is required, and inside an array, where a comma or bracket must
    // follow the element.
    auto root = json_unique_ptr(json::parse("0123", &end));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->value.integer, 0);
    EXPECT_STREQ(end, "123");
    EXPECT_FALSE(parse("0123", true));
    EXPECT_FALSE(parse("[0123]"));
}

TEST(JsonParse, SyntaxTable) {
    // Each row gives the text, whether the value must reach the end of it, and whether a tree is
    // expected. "truex" shows the difference: accepted as true when trailing text is allowed,
    // refused otherwise. An unterminated string passes on its own, but fails inside an array
    // because the closing bracket is then missing.
    struct Case {
        const char* text;
        bool requireEnd;
        bool ok;
    } cases[] = {
        {"[1,2,]", false, false},
        {"{\"a\":1,}", false, false},
        {"[ ]", false, true},
        {"{ \t\n}", false, true},
        {"[1 , 2 ,3]", false, true},
        {"{\"a\" : 1 , \"b\":2}", false, true},
        {"{a:1}", false, false},
        {"{\"a\" 1}", false, false},
        {"[1 2]", false, false},
        {"nul", false, false},
        {"truex", false, true},
        {"truex", true, false},
        {"  true  ", true, true},
        {"", false, false},
        {"+1", false, false},
        {"\x7f", false, false},
        {"[\"unterminated", false, false},
        {"\"unterminated", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The holder is a temporary, so a tree that did parse is released at the end of the
        // statement.
        EXPECT_EQ(static_cast<bool>(parse(c.text, c.requireEnd)), c.ok);
    }
    EXPECT_EQ(json::parse(nullptr), nullptr);
}

TEST(JsonParse, ContainersKeepTextOrderAndLinks) {
    auto root = parse("[1, \"two\", [3], {\"k\": null}]");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->getArraySize(), 4u);
    // The elements form a doubly linked list hanging from child: the first has no prev and the
    // last no next. A member's key is stored on the member node itself, not on the object around
    // it.
    json* first = root->child;
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_EQ(first->type, json::Integer);
    EXPECT_EQ(first->next->prev, first);
    EXPECT_STREQ(first->next->value.string, "two");
    EXPECT_EQ(root->atIndex(2)->type, json::Array);
    EXPECT_EQ(root->atIndex(3)->child->type, json::Null);
    EXPECT_STREQ(root->atIndex(3)->child->key, "k");
    EXPECT_EQ(root->atIndex(3)->next, nullptr);
    EXPECT_EQ(root->next, nullptr);
    EXPECT_EQ(root->key, nullptr);
}

TEST(JsonParse, EndPointerStopsAfterTheValue) {
    const char* text = "  {\"a\":1}   ";
    const char* end = nullptr;
    auto loose = json_unique_ptr(json::parse(text, &end, false));
    ASSERT_TRUE(loose);
    // Two spaces and the seven characters of the object put the end at offset 9. The strict call
    // also skips the three trailing spaces and stops on the terminator.
    EXPECT_EQ(end, text + 9);
    auto strict = json_unique_ptr(json::parse(text, &end, true));
    ASSERT_TRUE(strict);
    EXPECT_EQ(*end, '\0');
}

TEST(JsonParse, NestingDeeperThanTheLimitFails) {
    const int limit = json::kMaxParseDepth;
    // The limit itself is still accepted and one level more is refused, so this pair of texts pins
    // the exact boundary for arrays.
    std::string ok = std::string(limit, '[') + std::string(limit, ']');
    std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    EXPECT_TRUE(parse(ok.c_str(), true));
    EXPECT_FALSE(parse(deep.c_str(), true));
    std::string objects;
    // The loop runs to i == limit inclusive, which opens limit + 1 objects, matching the limit + 1
    // braces that close them.
    for (int i = 0; i <= limit; ++i) objects += "{\"a\":";
    objects += "1" + std::string(limit + 1, '}');
    EXPECT_FALSE(parse(objects.c_str(), true));
    // Far deeper text still fails cleanly instead of exhausting the stack.
    std::string hostile(1 << 20, '[');
    // The brackets are never closed, so the text is invalid at any depth. What counts is that the
    // call returns at all.
    EXPECT_FALSE(parse(hostile.c_str()));
}

struct StringCase {
    const char* text;
    // Kept as a std::string of raw UTF-8 bytes, so that a mismatch is reported with its contents.
    std::string bytes;
};

TEST(JsonParseStrings, EscapesTable) {
    const StringCase cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9")", "\xC3\xA9"},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000x")", "x"},
        {R"("\ud800x")", "x"},
        {R"("\udc00x")", "x"},
        {R"("\ud800\u0041x")", "x"},
        {R"("\u00zzx")", "x"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\"\\\/\q")", "\"\\/q"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {R"("\u00e")", ""},
        {R"("ab\ud83d\ude")", "ab"},
        {"\"abc", "abc"},
        {"\"ab\\", "ab"},
        {"\"\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parse(c.text);
        ASSERT_TRUE(root);
        ASSERT_EQ(root->type, json::String);
        EXPECT_EQ(std::string(root->value.string), c.bytes);
    }
}

TEST(JsonPrint, CompactAndScalarForms) {
    struct Case {
        const char* text;
        const char* compact;
    } cases[] = {
        {"{\"A\": 1}", "{\"A\":1}"},
        {"[1, [2, 3], {}, []]", "[1,[2,3],{},[]]"},
        {"[null, true, false]", "[null,true,false]"},
        {"1.5", "1.500000"},
        {"-2.25", "-2.250000"},
        {"0.0000001", "1.000000e-07"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"\"a/b\\u00e9\"", "\"a/b\xC3\xA9\""},
        {"\"\\b\\t\\n\\f\\r\\\"\\\\\"", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
        {"\"\\u001f\"", "\"\\u001f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parse(c.text);
        ASSERT_TRUE(root);
        EXPECT_EQ(print(root.get()), c.compact);
    }
    // Built directly, because the parser makes an Integer of any number without a fraction. Zero
    // takes the exponent form as well.
    json_unique_ptr zero(json::createDouble(0.0));
    EXPECT_EQ(print(zero.get()), "0.000000e+00");
    // Large values switch to the exponent form too. Parsing "2e9" would give an Integer and miss
    // this path.
    json_unique_ptr big(json::createDouble(2e9));
    EXPECT_EQ(print(big.get()), "2.000000e+09");
    // Number syntax in JSON cannot spell these values, so they too have to be built by hand.
    json_unique_ptr nan(json::createDouble(std::nan("")));
    EXPECT_EQ(print(nan.get()), "nan");
    json_unique_ptr inf(json::createDouble(INFINITY));
    EXPECT_EQ(print(inf.get()), "inf");
    // The quote also ends the hex escape: written as "\x01a", the compiler would read a single
    // character 0x1a.
    json_unique_ptr control(json::createString("\x01\"a"));
    EXPECT_EQ(print(control.get()), "\"\\u0001\\\"a\"");
    // A String node may hold no text. It then prints as a bare null, without quotes.
    json_unique_ptr nullText(json::createString(nullptr));
    EXPECT_EQ(print(nullText.get()), "null");
}

TEST(JsonPrint, FormattedLayout) {
    auto object = parse("{\"a\":[1,2],\"b\":{\"c\":true}}");
    ASSERT_TRUE(object);
    // Members go on lines of their own, one tab per level, while an array holding just scalars
    // stays on one line with padded brackets.
    EXPECT_EQ(print(object.get(), true), "{\n\t\"a\": [ 1, 2 ],\n\t\"b\": {\n\t\t\"c\": true\n\t}\n}");
    auto array = parse("[{\"a\":1}]");
    ASSERT_TRUE(array);
    // One container among the elements is enough to spread an array over several lines.
    EXPECT_EQ(print(array.get(), true), "[\n\t{\n\t\t\"a\": 1\n\t}\n]");
    auto mixed = parse("[1,[2],{}]");
    ASSERT_TRUE(mixed);
    // In a spread array the scalars start at the left edge, and the nested containers get the
    // indentation.
    EXPECT_EQ(print(mixed.get(), true), "[\n1,\n\t[ 2 ],\n\t{}\n]");
    auto empties = parse("{\"x\":[],\"y\":{}}");
    ASSERT_TRUE(empties);
    // Empty containers stay closed up even in formatted output, without inner spaces or line
    // breaks.
    EXPECT_EQ(print(empties.get(), true), "{\n\t\"x\": [],\n\t\"y\": {}\n}");
    // A member without a key prints its key as a bare null.
    json_unique_ptr keyless(json::createObject());
    // addToArray appends without setting a key, and it does not refuse an object as the target.
    keyless->addToArray(json::createInteger(5));
    EXPECT_EQ(print(keyless.get()), "{null:5}");
}

TEST(JsonPrint, LargeTreesGrowTheBuffer) {
    json_unique_ptr array(json::createArray());
    // One string of 40000 bytes asks for a large step at once, and the integers after it then add
    // many small ones.
    std::string longText(40000, 'x');
    array->addToArray(json::createString(longText.c_str()));
    for (int i = 0; i < 5000; ++i) array->addToArray(json::createInteger(i));
    std::string text = print(array.get());
    auto back = parse(text.c_str(), true);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getArraySize(), 5001u);
    EXPECT_EQ(std::string(back->child->value.string), longText);
    // The long string takes index 0, so the integer i sits at index i + 1 and the last one, 4999,
    // at 5000.
    EXPECT_EQ(back->atIndex(5000)->value.integer, 4999);
}

TEST(JsonLookup, KeysIgnoreAsciiCaseAndStopAtTheFirstMatch) {
    auto root = parse("{\"A\":1,\"Name\":\"x\",\"name\":\"second\",\"t\":\"text\",\"t\":5,\"n\":null,\"d\":1.5,"
                      "\"b\":true,\"arr\":[],\"obj\":{}}");
    ASSERT_TRUE(root);
    ASSERT_NE(root->intAtKey("a"), nullptr);
    EXPECT_EQ(root->intAtKey("a")->value.integer, 1);
    // "Name" and "name" are the same key to the lookup, so the earlier one wins and "second" is
    // not returned.
    EXPECT_STREQ(root->stringAtKey("NAME")->value.string, "x");
    // The first "t" is a String, so the Integer behind it is never reached.
    EXPECT_EQ(root->intAtKey("t"), nullptr);
    EXPECT_NE(root->stringAtKey("t"), nullptr);
    EXPECT_NE(root->nullAtKey("n"), nullptr);
    EXPECT_NE(root->doubleAtKey("d"), nullptr);
    // The typed lookups do not convert: a Double of 1.5 is no match for an Integer request.
    EXPECT_EQ(root->intAtKey("d"), nullptr);
    EXPECT_NE(root->boolAtKey("b"), nullptr);
    EXPECT_NE(root->arrayAtKey("arr"), nullptr);
    EXPECT_NE(root->objectAtKey("obj"), nullptr);
    EXPECT_EQ(root->objectAtKey("arr"), nullptr);
    EXPECT_EQ(root->atKey("missing"), nullptr);
    EXPECT_EQ(root->atKey(nullptr), nullptr);
    EXPECT_EQ(root->atKeyWithType("b", json::Bool), root->boolAtKey("b"));
    // None of the keys or values contains a space, so any space found would have been added by
    // compact printing.
    EXPECT_EQ(print(root.get()).find(' '), std::string::npos);

    json_unique_ptr nullString(json::createObject());
    nullString->addToObject("s", json::createString(nullptr));
    EXPECT_NE(nullString->atKey("s"), nullptr);
    // A String without text counts as absent for the typed lookup, though atKey still finds the
    // member.
    EXPECT_EQ(nullString->stringAtKey("s"), nullptr);
}

TEST(JsonLookup, IndexAndPaths) {
    auto root = parse("{\"Data\":{\"Items\":[10,20,30],\"count\":3}}");
    ASSERT_TRUE(root);
    // The keys are followed one level at a time, ignoring case, and the list has to end with
    // nullptr.
    json* items = root->atKeyRecursive("data", "items", nullptr);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->type, json::Array);
    // Negative indexes are treated as 0, whereas an index past the end gives null.
    EXPECT_EQ(items->atIndex(-5)->value.integer, 10);
    EXPECT_EQ(items->atIndex(0)->value.integer, 10);
    EXPECT_EQ(items->atIndex(2)->value.integer, 30);
    EXPECT_EQ(items->atIndex(3), nullptr);
    // The walk ends at the first key that is missing, so the keys listed after it do no harm.
    EXPECT_EQ(root->atKeyRecursive("data", "missing", "deeper", nullptr), nullptr);
    EXPECT_EQ(root->arrayAtKeyRecursive("data", "items", nullptr), items);
    EXPECT_EQ(root->objectAtKeyRecursive("data", "items", nullptr), nullptr);
    ASSERT_NE(root->intAtKeyRecursive("DATA", "COUNT", nullptr), nullptr);
    // The wanted type comes before the keys and applies to the last node alone: "data" is an
    // Object, yet asking for an Integer succeeds.
    EXPECT_EQ(root->atKeyWithTypeRecursive(json::Integer, "data", "count", nullptr)->value.integer, 3);
    EXPECT_EQ(root->atKeyWithTypeRecursive(json::String, "data", "count", nullptr), nullptr);
}

TEST(JsonBuild, BuildersMakeTheRightKinds) {
    const int ints[] = {1, -2};
    // 1 << 40 does not fit in 32 bits, so a builder that narrowed its input would be caught.
    const long long longs[] = {1LL << 40};
    const float floats[] = {0.5f};
    const double doubles[] = {0.25, 4.5};
    const char* texts[] = {"a", nullptr};
    // The temporary holder lives until the end of the whole expression, so the tree still exists
    // while it is printed and is released right after.
    EXPECT_EQ(print(json_unique_ptr(json::createIntArray(ints, 2)).get()), "[1,-2]");
    EXPECT_EQ(print(json_unique_ptr(json::createLongLongIntArray(longs, 1)).get()), "[1099511627776]");
    EXPECT_EQ(print(json_unique_ptr(json::createFloatArray(floats, 1)).get()), "[0.500000]");
    EXPECT_EQ(print(json_unique_ptr(json::createDoubleArray(doubles, 2)).get()), "[0.250000,4.500000]");
    // A null entry becomes a String without text, which prints as null and keeps its place in the
    // array.
    EXPECT_EQ(print(json_unique_ptr(json::createStringArray(texts, 2)).get()), "[\"a\",null]");
    // A negative count is taken as none and gives an empty array, not a null result.
    EXPECT_EQ(print(json_unique_ptr(json::createIntArray(ints, -3)).get()), "[]");
    json_unique_ptr fresh(json::createNull());
    EXPECT_EQ(fresh->type, json::Null);
    EXPECT_EQ(fresh->next, nullptr);
    EXPECT_EQ(fresh->value.integer, 0);
    EXPECT_EQ(json_unique_ptr(json::createBool(true))->value.boolean, 1);
}

TEST(JsonEdit, AddDetachDeleteReplace) {
    json_unique_ptr object(json::createObject());
    object->addToObject("a", json::createInteger(1));
    object->addToObject("b", json::createInteger(2));
    // Adding under a key already in use appends a second member. It does not replace the first.
    object->addToObject("a", json::createInteger(3));
    object->addToObject("ignored", nullptr);
    EXPECT_EQ(print(object.get()), "{\"a\":1,\"b\":2,\"a\":3}");

    // Detaching matches without regard to case and takes the first "a", so the one holding 3
    // stays. The node comes back with both links cleared, and the next member becomes a proper
    // head with no prev. From here the test owns the node, until it is added again below.
    json* detached = object->detachFromObject("A");
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->next, nullptr);
    EXPECT_EQ(detached->prev, nullptr);
    EXPECT_EQ(object->child->prev, nullptr);
    EXPECT_EQ(print(object.get()), "{\"b\":2,\"a\":3}");
    // A detached member's old key is replaced when it is added again.
    object->addToObject("c", detached);
    EXPECT_EQ(print(object.get()), "{\"b\":2,\"a\":3,\"c\":1}");

    // The replacement takes over the key and the position of the first match, so "a" stays between
    // "b" and "c".
    object->replaceInObject("a", json::createString("x"));
    EXPECT_EQ(print(object.get()), "{\"b\":2,\"a\":\"x\",\"c\":1}");
    // No member matches and the object stays as it was. The test keeps no pointer to the new node,
    // so it relies on the call to release it.
    object->replaceInObject("zz", json::createString("freed"));
    EXPECT_EQ(print(object.get()), "{\"b\":2,\"a\":\"x\",\"c\":1}");
    object->deleteFromObject("b");
    object->deleteFromObject("nothing");
    EXPECT_EQ(print(object.get()), "{\"a\":\"x\",\"c\":1}");
    EXPECT_EQ(object->child->prev, nullptr);

    json_unique_ptr array(json::createArray());
    for (int i = 0; i < 4; ++i) array->addToArray(json::createInteger(i));
    array->addToArray(nullptr);
    // Indexes 0 and 3 are the two ends of the list, where child or the last link has to be
    // rewired. Index 9 is out of range and changes nothing.
    array->replaceInArray(0, json::createInteger(10));
    array->replaceInArray(3, json::createInteger(13));
    array->replaceInArray(9, json::createInteger(99));
    EXPECT_EQ(print(array.get()), "[10,1,2,13]");
    array->deleteFromArray(1);
    EXPECT_EQ(print(array.get()), "[10,2,13]");
    json* last = array->detachFromArray(2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(array->atIndex(1)->next, nullptr);
    // A detached node is no longer reached from the array, so it must be released by hand.
    last->dealloc();
    EXPECT_EQ(array->detachFromArray(5), nullptr);
    // As with atIndex, a negative index means the first element, here the 10.
    json* first = array->detachFromArray(-1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value.integer, 10);
    first->dealloc();
    EXPECT_EQ(print(array.get()), "[2]");
    EXPECT_EQ(array->child->prev, nullptr);
}

TEST(JsonEdit, ReferencesShareAndNeverFree) {
    auto source = parse("{\"s\":\"shared\",\"list\":[1,2]}");
    ASSERT_TRUE(source);
    {
        // The holders live in an inner scope so that they are destroyed while source still exists.
        // The check after the scope then shows that their end did not free the shared nodes.
        json_unique_ptr holder(json::createArray());
        holder->addReferenceToArray(source->atKey("s"));
        holder->addReferenceToArray(nullptr);
        json_unique_ptr object(json::createObject());
        object->addReferenceToObject("l", source->atKey("list"));
        EXPECT_EQ(print(holder.get()), "[\"shared\"]");
        EXPECT_EQ(print(object.get()), "{\"l\":[1,2]}");
        // Comparing the pointers, not the characters, proves that the text is shared and was not
        // copied.
        EXPECT_EQ(holder->child->value.string, source->atKey("s")->value.string);
        EXPECT_EQ(holder->child->isReference, 1);
        // A reference is a node of its own, so it can have no key in an array, or the key "l" in
        // an object, while the source keeps its own names.
        EXPECT_EQ(holder->child->key, nullptr);
    }
    EXPECT_EQ(print(source.get()), "{\"s\":\"shared\",\"list\":[1,2]}");
}

TEST(JsonCopy, DuplicateIsIndependent) {
    auto source = parse("{\"a\":[1,{\"b\":\"t\"}],\"c\":2}");
    ASSERT_TRUE(source);
    json* member = source->atKey("a");
    // The copy takes the member's key and everything below it, but not its siblings: "c" follows
    // "a" in the source, yet next is null here.
    json_unique_ptr deep(member->duplicate(true));
    ASSERT_TRUE(deep);
    EXPECT_STREQ(deep->key, "a");
    EXPECT_EQ(deep->next, nullptr);
    EXPECT_EQ(print(deep.get()), "[1,{\"b\":\"t\"}]");
    json_unique_ptr shallow(member->duplicate(false));
    // A shallow copy of a container has the right type and no children.
    EXPECT_EQ(print(shallow.get()), "[]");
    // The holder gives up the tree first, so dealloc here is the one release. Printing the copy
    // afterwards would read freed memory if it still shared anything with the source.
    source.release()->dealloc();
    EXPECT_EQ(print(deep.get()), "[1,{\"b\":\"t\"}]");
}

TEST(JsonMinify, DropsWhitespaceAndComments) {
    struct Case {
        const char* text;
        const char* minified;
    } cases[] = {
        {" { \"a\" :\t1 ,\n\r \"b\": [ 2 ] } ", "{\"a\":1,\"b\":[2]}"},
        {"[1, // comment\n2]", "[1,2]"},
        {"[1 /* two\nlines */, 3]", "[1,3]"},
        {"a/*/b", "ab"},
        {"x/*/y*/z", "xy*/z"},
        {"\"keep  // this /* too */\"", "\"keep  // this /* too */\""},
        {"\"esc \\\" still\" x", "\"esc \\\" still\"x"},
        {"[1, /* unclosed", "[1,"},
        {"\"unclosed  ", "\"unclosed  "},
        {"\"ends in backslash\\", "\"ends in backslash\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // minify edits the buffer in place, so it needs a writable copy of the literal. The
        // std::string keeps its old length, which is why the result is compared as a C string.
        std::string text = c.text;
        json::minify(text.data());
        EXPECT_STREQ(text.c_str(), c.minified);
    }
}

TEST(JsonHolder, MoveOnlyOwnership) {
    json_unique_ptr a(json::createInteger(1));
    json_unique_ptr b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    json_unique_ptr c(json::createInteger(2));
    // Nothing else points to the integer 2 that c held, so the assignment itself has to release
    // it.
    c = std::move(b);
    EXPECT_EQ(c->value.integer, 1);
    // Going through an alias makes the next line a move onto itself, which must leave the holder
    // with its node and not empty it.
    auto& self = c;
    c = std::move(self);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c).value.integer, 1);
    // After release the holder is empty, and freeing the node is up to the caller.
    json* raw = c.release();
    EXPECT_FALSE(c);
    raw->dealloc();
    EXPECT_FALSE(dudovozi::json_null_ptr());
}

}  // namespace
