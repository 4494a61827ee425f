/*
 * Checks how a request record holds and encodes its parts: who keeps each text, how the JSON
 * setters affect the method, what a copy shares with its source, and how parameters become query
 * or form text. Parameters form linked lists in insertion order, which the tests walk through next
 * and prev. Ownership is tested by changing the caller's buffers or destroying the source and then
 * reading the record again.
 */
#include "dudovozi/request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using dudovozi::data_url_encode;
using dudovozi::request;
using dudovozi::url_encode;

namespace {

TEST(Request, NewRecordIsAnEmptyGet) {
    request r("/my/account/");
    EXPECT_STREQ(r.url, "/my/account/");
    EXPECT_EQ(r.method, request::GET);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.headers, nullptr);
    EXPECT_EQ(r.formData, nullptr);
    EXPECT_EQ(r.postJSON, nullptr);
    EXPECT_EQ(r.customJSON, nullptr);
    request none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.url, nullptr);
}

TEST(Request, ModesDecideWhoHoldsTheText) {
    char borrowed[] = "borrowed";
    char copied[] = "copied";
    request r("/x");
    // Each call takes a name and its mode, then a value and its mode. Borrowed text must outlive
    // the record, as literals do.
    ASSERT_NE(r.addData("b", dudovozi::Borrow, borrowed, dudovozi::Borrow), nullptr);
    ASSERT_NE(r.addData("c", dudovozi::Borrow, copied, dudovozi::Copy), nullptr);
    ASSERT_NE(r.addData(strdup("o"), dudovozi::Own, strdup("owned"), dudovozi::OwnMalloc), nullptr);
    ASSERT_NE(r.addData("n", dudovozi::Copy, nullptr, dudovozi::Copy), nullptr);
    // Changing both buffers after the calls tells the modes apart: the borrowed value follows the
    // change, the copied one keeps its old text.
    borrowed[0] = 'B';
    copied[0] = 'C';
    EXPECT_STREQ(r.data->value, "Borrowed");
    EXPECT_STREQ(r.data->next->value, "copied");
    EXPECT_STREQ(r.data->next->next->value, "owned");
    EXPECT_EQ(r.data->next->next->next->value, nullptr);
    EXPECT_EQ(r.data->next->next->next->next, nullptr);
    EXPECT_EQ(r.data->next->prev, r.data);
    // A null value still writes its name and the equals sign, hence the closing n=.
    EXPECT_EQ(url_encode(r.url, r.data), "/x?b=Borrowed&c=copied&o=owned&n=");
}

TEST(Request, PostAndCustomBodies) {
    request r("/p");
    r.method = request::DELETE;
    r.setCustomJSON(strdup("{\"a\":1}"));
    EXPECT_EQ(r.method, request::DELETE);
    // A null body clears postJSON but leaves the method alone. Only a real body switches it to
    // POST, and clearing that body later does not bring DELETE back.
    r.setPostJSON(nullptr);
    EXPECT_EQ(r.method, request::DELETE);
    EXPECT_EQ(r.postJSON, nullptr);
    r.setPostJSON(strdup("{}"));
    EXPECT_EQ(r.method, request::POST);
    r.setPostJSON(nullptr);
    EXPECT_EQ(r.postJSON, nullptr);
    EXPECT_EQ(r.method, request::POST);
}

TEST(Request, CopyDuplicatesOwnedTextsAndSharesBorrowedOnes) {
    static const char kBorrowed[] = "shared";
    // Both orders of destruction are run, so neither record may rely on the other for a text it
    // owns.
    for (bool sourceFirst : {true, false}) {
        SCOPED_TRACE(sourceFirst);
        auto source = std::make_unique<request>("/orig");
        source->method = request::PATCH;
        source->addData("q", dudovozi::Borrow, kBorrowed, dudovozi::Borrow);
        source->addData("k", dudovozi::Copy, "mine", dudovozi::Copy);
        source->addHeader("X-A", dudovozi::Borrow, "1", dudovozi::Copy);
        source->addFormUrlEncodedData("f", dudovozi::Copy, "v", dudovozi::Copy);
        source->setCustomJSON(strdup("{\"c\":1}"));
        auto copy = source->copy();
        EXPECT_STREQ(copy->url, "/orig");
        EXPECT_NE(copy->url, source->url);
        EXPECT_EQ(copy->method, request::PATCH);
        // Comparing the pointers themselves checks sharing: the borrowed value has the same
        // address in both records, while the owned ones have equal text at different addresses.
        EXPECT_EQ(copy->data->value, source->data->value);
        EXPECT_STREQ(copy->data->next->value, "mine");
        EXPECT_NE(copy->data->next->value, source->data->next->value);
        EXPECT_STREQ(copy->headers->value, "1");
        EXPECT_STREQ(copy->formData->name, "f");
        EXPECT_STREQ(copy->customJSON, "{\"c\":1}");
        EXPECT_NE(copy->customJSON, source->customJSON);
        if (sourceFirst) source.reset();
        EXPECT_STREQ(copy->data->value, "shared");
        EXPECT_STREQ(copy->data->next->value, "mine");
        copy.reset();
        source.reset();
    }
}

TEST(Request, CopyWithUrlAndPostBody) {
    request r("/orig");
    r.setPostJSON(strdup("{\"x\":1}"));
    // The body had set POST, and this forces GET again. The copy still comes out as POST, so
    // carrying a post body over outweighs the source's method.
    r.method = request::GET;
    auto copy = r.copy("/retry");
    EXPECT_STREQ(copy->url, "/retry");
    EXPECT_STREQ(copy->postJSON, "{\"x\":1}");
    EXPECT_EQ(copy->method, request::POST);
    EXPECT_STREQ(r.copy(nullptr)->url, "/orig");
}

TEST(Request, FormattingConstructorKeepsLengthPlusSeven) {
    // At most 10 + 7 = 17 characters of the 30 are kept, so the text ends at g. In the setURL call
    // below, a length of 1 keeps 8.
    request r(10, "%s%s%s", "0123456789", "abcdefghij", "ABCDEFGHIJ");
    EXPECT_STREQ(r.url, "0123456789abcdefg");
    request fits(40, "/tracks/%d/", 42);
    EXPECT_STREQ(fits.url, "/tracks/42/");
    EXPECT_STREQ(fits.setURL("/other"), "/other");
    EXPECT_STREQ(fits.setURL(1, "%s", "0123456789"), "01234567");
}

// Encoding goes byte by byte, so the two UTF-8 bytes of one letter become two escapes, with
// uppercase hex digits. A space becomes %20, not a plus sign.
TEST(UrlEncode, Table) {
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"\xC3\xA9", "%C3%A9"},
        {"/", "%2F"},
        {"~", "~"},
        {"a b", "a%20b"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+&=?#%", "%2B%26%3D%3F%23%25"},
        {"\x01\x7f\xff", "%01%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url_encode(c.text), c.encoded);
    }
    EXPECT_EQ(url_encode(nullptr), "");
}

TEST(UrlEncode, QueriesAndForms) {
    request r("/search");
    r.addData("q", dudovozi::Borrow, "a b", dudovozi::Borrow);
    r.addData("count", dudovozi::Borrow, "20", dudovozi::Borrow);
    EXPECT_EQ(url_encode(r.url, r.data), "/search?q=a%20b&count=20");
    request already("/search?x=1");
    already.addData("y", dudovozi::Borrow, "2", dudovozi::Borrow);
    EXPECT_EQ(url_encode(already.url, already.data), "/search?x=1?y=2");
    request form("/token");
    EXPECT_EQ(data_url_encode(form.formData), "");
    form.addFormUrlEncodedData("grant_type", dudovozi::Borrow, "password", dudovozi::Borrow);
    form.addFormUrlEncodedData("password", dudovozi::Borrow, "p@ss w&rd", dudovozi::Borrow);
    // A null name and value still add an element, which shows as a separator and a bare equals
    // sign.
    form.addFormUrlEncodedData(nullptr, dudovozi::Borrow, nullptr, dudovozi::Borrow);
    EXPECT_EQ(data_url_encode(form.formData), "grant_type=password&password=p%40ss%20w%26rd&=");
}

}  // namespace
