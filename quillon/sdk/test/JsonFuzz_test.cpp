// Random mutations of valid documents thrown at the parser, in a child process
// so that a crash fails the test instead of ending the suite. Under the
// address and undefined-behaviour sanitizers this also catches reads past the
// text and writes past the string copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "dudovozi/json.h"

using dudovozi::json;
using dudovozi::json_unique_ptr;

namespace {

// Takes the seeds in turn, applies a few random edits to each and parses the result with and
// without requireEnd. A tree that comes back is printed, reparsed and duplicated, and the texts
// are compared. Broken rules are thrown as exceptions, because fuzz runs in the child and the test
// sees only its exit code. The generator's seed is fixed, so with the same standard library a
// failing round comes back on the next run.
const std::vector<std::string> kSeeds = {
    R"({"results":[{"id":1,"name":"Track","artists":[{"name":"A"},{"name":"B"}],"bpm":128.5}],"count":1,"next":null})",
    R"([1,-2,3.25,1e3,-1.5e-3,0,true,false,null,"s"])",
    R"({"a":"\u00e9\ud83d\ude00\n\t\"\\\/","b":[[],{}],"c":{"d":{"e":[1,[2,[3]]]}}})",
    R"("lone \ud800 and \udc00 and \u0000 end")",
    "  {\"x\" : [ 1 , 2 ] , \"y\" : { } }  ",
    R"(99999999999999999999999999999999999999999999999.5e-99999999999)",
    R"(/* c */ {"k": // line
       1})",
};

// Looks through the node, its later siblings and everything below them. Trees with a double are
// excused from the print comparison, since printing may round the value and a second pass need not
// give the same digits.
bool hasDouble(const json* node) {
    for (; node; node = node->next)
        if (node->type == json::Double || hasDouble(node->child)) return true;
    return false;
}

std::string printed(const json* node, bool formatted) {
    char* text = node->print(formatted);
    if (!text) throw std::runtime_error("print failed");
    std::string out = text;
    free(text);
    return out;
}

void mutate(std::string& text, std::mt19937& rng) {
    static const char interesting[] = "[]{}\",:\\u0123456789abcdefABCDEF.eE+- \t\n/*\x01\x7f\x80\xff";
    // n must be at least 1, as n - 1 would wrap around for 0. Hence the checks for empty text, and
    // size() + 1 wherever the end is a valid position too.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
        switch (pick(6)) {
            case 0:
                // Gives 1 to 255 but not 0, since a NUL in the middle would hide the rest of the
                // text from the parser.
                if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(255) + 1);
                break;
            case 1: text.insert(text.begin() + static_cast<long>(pick(text.size() + 1)), interesting[pick(sizeof interesting - 1)]); break;
            case 2:
                if (!text.empty()) text.erase(pick(text.size()), 1 + pick(4));
                break;
            case 3:
                if (!text.empty()) {
                    size_t from = pick(text.size());
                    text.insert(pick(text.size() + 1), text.substr(from, 1 + pick(16)));
                }
                break;
            case 4:
                if (!text.empty()) text.resize(pick(text.size()));
                break;
            default: text.insert(pick(text.size() + 1), std::string(1 + pick(8), pick(2) ? '[' : '{')); break;
        }
    }
}

void fuzz(int rounds) {
    std::mt19937 rng(20261219);
    for (int i = 0; i < rounds; ++i) {
        std::string text = kSeeds[static_cast<size_t>(i) % kSeeds.size()];
        mutate(text, rng);
        // Exact-size heap copies, so a read past the terminating NUL is seen.
        std::vector<char> exact(text.c_str(), text.c_str() + text.size() + 1);
        for (bool requireEnd : {false, true}) {
            const char* end = nullptr;
            json_unique_ptr root(json::parse(exact.data(), &end, requireEnd));
            // Refusing a damaged document is a valid outcome; the checks below apply only to what
            // was accepted.
            if (!root) continue;
            // end may equal the text's size, which points at the terminating NUL, but may not go
            // past it.
            if (end < exact.data() || end > exact.data() + text.size()) throw std::runtime_error("end outside text");
            const std::string compact = printed(root.get(), false);
            printed(root.get(), true);
            json_unique_ptr again(json::parse(compact.c_str(), nullptr, true));
            if (!again) throw std::runtime_error("printed text does not parse: " + compact);
            if (!hasDouble(root.get()) && printed(again.get(), false) != compact)
                throw std::runtime_error("print is not stable: " + compact);
            json_unique_ptr copy(root->duplicate(true));
            if (!copy || printed(copy.get(), false) != compact) throw std::runtime_error("duplicate differs");
        }
        // minify gets the writable buffer, so it runs after both parses have read the unchanged
        // text.
        json::minify(exact.data());
    }
}

TEST(JsonFuzz, MutatedDocumentsNeverCrashAndPrintStably) {
    const int code = dudovozi_test::runInChild([] { fuzz(30000); });
    EXPECT_EQ(code, 0) << "the fuzz child failed (1 is a broken invariant, above 128 a signal)";
}

}  // namespace
