/*
 * Builds and owns the parts of an HTTP request: its URL, its JSON texts and three linked lists of
 * name and value pairs. Each text in a list carries a mode that decides whether it is copied on
 * entry, taken over or only borrowed, and freeing and copying a list read the same modes later.
 * What the request owns is released with free, so texts handed over must come from malloc. The
 * encoders turn such a list into a query string or a form body.
 */
#include "dudovozi/request.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dudovozi {
namespace {

char* copyText(const char* text) { return text ? strdup(text) : nullptr; }

// The buffer holds length + 8 bytes and vsnprintf cuts what does not fit: a length of 20 gives 28
// bytes, so at most 27 characters and the terminator. A negative length counts as 0.
char* formatText(int length, const char* format, va_list args) {
    if (!format) return nullptr;
    size_t size = static_cast<size_t>(length < 0 ? 0 : length) + 8;
    char* text = static_cast<char*>(malloc(size));
    if (!text) return nullptr;
    vsnprintf(text, size, format, args);
    return text;
}

// With any other mode the text belongs to someone else and must outlive the node.
bool owns(dataMode mode) { return mode == Own || mode == OwnMalloc || mode == Copy; }

// Stores a text by its mode; false only when a copy could not be made.
bool hold(const char* text, dataMode mode, char*& slot) {
    slot = nullptr;
    if (!text) return true;
    if (mode == Copy) return (slot = strdup(text)) != nullptr;
    slot = const_cast<char*>(text);
    return true;
}

// Walks to the tail, so pairs keep the order in which they were added.
void appendTo(httpData*& list, httpData* node) {
    if (!list) {
        list = node;
        return;
    }
    httpData* last = list;
    while (last->next) last = last->next;
    last->next = node;
    node->prev = last;
}

void freeList(httpData* node) {
    while (node) {
        // Read before the node is freed, because the link lives inside it.
        httpData* next = node->next;
        if (owns(node->nameMode)) free(node->name);
        if (owns(node->valueMode)) free(node->value);
        free(node);
        node = next;
    }
}

httpData* appendNode(httpData*& list, const char* name, dataMode nameMode, const char* value, dataMode valueMode) {
    httpData* node = static_cast<httpData*>(calloc(1, sizeof(httpData)));
    if (!node) return nullptr;
    node->nameMode = nameMode;
    node->valueMode = valueMode;
    if (!hold(name, nameMode, node->name) || !hold(value, valueMode, node->value)) {
        // Only a copy made here is freed; after a null result, a text passed as Own or OwnMalloc
        // still belongs to the caller.
        if (nameMode == Copy) free(node->name);
        free(node);
        return nullptr;
    }
    appendTo(list, node);
    return node;
}

// Owned and copied texts get a copy of their own; borrowed ones are shared.
bool copyNodeText(const char* text, dataMode mode, char*& slot) {
    slot = nullptr;
    if (!text) return true;
    if (!owns(mode)) {
        slot = const_cast<char*>(text);
        return true;
    }
    return (slot = strdup(text)) != nullptr;
}

// Nodes keep their source's modes, which works because owned texts are duplicated with strdup and
// can be freed separately. A pair that cannot be allocated is left out and the rest are still
// copied.
void copyList(const httpData* from, httpData*& to) {
    for (; from; from = from->next) {
        httpData* node = static_cast<httpData*>(calloc(1, sizeof(httpData)));
        if (!node) continue;
        node->nameMode = from->nameMode;
        node->valueMode = from->valueMode;
        if (!copyNodeText(from->name, from->nameMode, node->name) ||
            !copyNodeText(from->value, from->valueMode, node->value)) {
            if (owns(node->nameMode)) free(node->name);
            free(node);
            continue;
        }
        appendTo(to, node);
    }
}

void encodePairs(std::string& out, const httpData* node) {
    for (; node; node = node->next) {
        out += url_encode(node->name);
        out += '=';
        out += url_encode(node->value);
        if (node->next) out += '&';
    }
}

}  // namespace

request::request(const char* u) : url(copyText(u)) {}

request::request(int length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    url = formatText(length, format, args);
    va_end(args);
}

request::~request() {
    free(url);
    freeList(data);
    freeList(headers);
    freeList(formData);
    free(postJSON);
    free(customJSON);
}

// The old URL is freed before u is copied, so u must not point into it.
const char* request::setURL(const char* u) {
    free(url);
    url = copyText(u);
    return url;
}

const char* request::setURL(int length, const char* format, ...) {
    free(url);
    va_list args;
    va_start(args, format);
    url = formatText(length, format, args);
    va_end(args);
    return url;
}

httpData* request::addData(const char* name, dataMode nameMode, const char* value, dataMode valueMode) {
    return appendNode(data, name, nameMode, value, valueMode);
}

httpData* request::addHeader(const char* name, dataMode nameMode, const char* value, dataMode valueMode) {
    return appendNode(headers, name, nameMode, value, valueMode);
}

httpData* request::addFormUrlEncodedData(const char* name, dataMode nameMode, const char* value, dataMode valueMode) {
    return appendNode(formData, name, nameMode, value, valueMode);
}

// Takes over text, which must be malloc memory or null. A body switches the method to POST, while
// null drops the body and leaves the method alone.
void request::setPostJSON(char* text) {
    free(postJSON);
    postJSON = text;
    if (text) method = POST;
}

void request::setCustomJSON(char* text) {
    free(customJSON);
    customJSON = text;
}

std::unique_ptr<request> request::copy(const char* u) const {
    auto c = std::make_unique<request>(u ? u : url);
    c->method = method;
    copyList(data, c->data);
    copyList(headers, c->headers);
    copyList(formData, c->formData);
    if (postJSON) c->setPostJSON(strdup(postJSON));
    if (customJSON) c->setCustomJSON(strdup(customJSON));
    c->handles_unauthorized = handles_unauthorized;
    c->refreshed = refreshed;
    return c;
}

std::string url_encode(const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (!text) return out;
    // Bytes are read as unsigned so that the shift gives an index from 0 to 15: the byte 0xC3
    // becomes "%C3" and a space "%20".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The '?' is added even for an empty list, and u itself is not encoded: "/a" with q set to "x y"
// gives "/a?q=x%20y".
std::string url_encode(const char* u, const httpData* first) {
    std::string out = u ? u : "";
    out += '?';
    encodePairs(out, first);
    return out;
}

std::string data_url_encode(const httpData* first) {
    std::string out;
    encodePairs(out, first);
    return out;
}

}  // namespace dudovozi
