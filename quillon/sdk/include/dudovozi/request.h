#pragma once
// The plain record in which the SDK describes one HTTP request before the
// networking layer sends it, and the percent-encoding of its pair lists.
// Texts are malloc'd; for each text of a pair the caller says through a
// dataMode whether the record borrows it, takes it over or copies it.

#include <cstdint>
#include <memory>
#include <string>

namespace dudovozi {

enum dataMode : uint32_t {
    Borrow = 0,     // stored as given, never freed (literals, texts that outlive the record)
    Own = 1,        // a malloc'd text the record takes over and frees
    OwnMalloc = 2,  // the same as Own
    Copy = 3,       // the record stores and frees a strdup copy made at add time
};

// One name/value pair of a list; nodes keep the order they were added in.
struct httpData {
    char* name;
    char* value;
    dataMode nameMode;
    dataMode valueMode;
    httpData* prev;
    httpData* next;
};

struct request {
    // Values of `method`; NoMethod marks a request that is not to be sent.
    enum : uint32_t { GET = 0, POST = 1, NoMethod = 2, PATCH = 3, DELETE = 4 };

    char* url = nullptr;  // absolute URL or API path (may start with "<@base>/")
    uint32_t method = GET;
    httpData* data = nullptr;      // query string pairs
    httpData* headers = nullptr;   // extra header lines, sent as "name:value"
    httpData* formData = nullptr;  // form body pairs
    char* postJSON = nullptr;      // JSON body of a POST
    char* customJSON = nullptr;    // JSON body of a PATCH, DELETE or POST
    // The HTTP status (or libcurl result below 100) of the reply this record
    // got; set by the networking layer before it calls the completion.
    int32_t reply_code = 0;
    // The sender answers a 401 itself (the query path, the sign-in flow), so
    // the networking layer never refreshes the token behind it.
    bool handles_unauthorized = false;
    // Sent again after a token refresh: a second 401 is the answer.
    bool refreshed = false;
    // The reply is handed to the completion even while the networking
    // layer's kill flag is set: a token grant, whose new refresh token must
    // reach the disk once the service has retired the old one.
    bool answered_when_killed = false;

    explicit request(const char* url);
    // The URL formatted printf-style into a buffer of length + 8 bytes, so at
    // most length + 7 characters are kept; a negative length counts as 0.
    request(int length, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~request();
    request(const request&) = delete;
    request& operator=(const request&) = delete;

    const char* setURL(const char* url);
    const char* setURL(int length, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Each returns the appended node, or null (nothing added) when memory runs
    // out. A null text is stored as null whatever its mode.
    httpData* addData(const char* name, dataMode nameMode, const char* value, dataMode valueMode);
    httpData* addHeader(const char* name, dataMode nameMode, const char* value, dataMode valueMode);
    httpData* addFormUrlEncodedData(const char* name, dataMode nameMode, const char* value, dataMode valueMode);

    // Takes over a malloc'd text; a non-null body makes the request a POST.
    void setPostJSON(char* text);
    // Takes over a malloc'd text; the method stays as it is.
    void setCustomJSON(char* text);

    // A new record for a retry: the given URL, or this one's when null; owned
    // and copied texts are duplicated, borrowed ones shared. A node whose
    // allocation fails is left out. With a postJSON the copy is a POST.
    std::unique_ptr<request> copy(const char* url = nullptr) const;
};

// RFC 3986: letters, digits and -._~ stay, every other byte becomes %XX.
std::string url_encode(const char* text);
// The URL, '?', then name=value pairs joined by '&'. Null texts encode as "".
std::string url_encode(const char* url, const httpData* first);
// The pairs alone, as a form body; empty for an empty list.
std::string data_url_encode(const httpData* first);

}  // namespace dudovozi
