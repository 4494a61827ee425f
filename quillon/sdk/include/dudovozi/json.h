#pragma once
// The SDK's JSON document: plain nodes in malloc'd memory that the addon layer
// walks field by field, so the layout and the ownership rules below are part
// of the interface. Every failure is a null result; nothing here throws.
//
// Ownership: the holder of a root owns the whole tree. A node owns its key,
// its String text and its child chain, unless isReference is 1, in which case
// it owns only itself and its key. Keys compare without regard to ASCII case;
// a lookup stops at the first member whose key matches.

#include <cstdint>

namespace dudovozi {

struct json {
    enum jtype : uint32_t { Null = 0, Bool = 1, Integer = 2, Double = 3, String = 4, Array = 5, Object = 6 };

    // Read by type: text for String, integer for Integer, real for Double,
    // boolean (0 or 1) for Bool; 0 for the others.
    union Value {
        char* string;
        long long integer;
        double real;
        long long boolean;
    };

    json* next;
    json* prev;
    json* child;
    char* key;
    Value value;
    uint8_t isReference;
    jtype type;

    // Deepest nesting of arrays and objects that parse accepts; deeper text
    // fails, so a hostile reply cannot exhaust the stack of a worker thread.
    static constexpr int kMaxParseDepth = 512;

    // Parses one value; null on any syntax error, a null text or memory
    // exhaustion. On success *end (when given) points just after the value;
    // with requireEnd only whitespace may follow it.
    static json* parse(const char* text, const char** end = nullptr, bool requireEnd = false);
    // Removes whitespace and // and /* */ comments in place, strings untouched.
    static void minify(char* text);

    // New malloc'd text (the caller frees it), or null when memory runs out.
    // Formatted output indents with tabs. Only the value is printed, not the
    // node's own key.
    char* print(bool formatted) const;
    // Frees this node, every following sibling and all they own.
    void dealloc();
    // Independent copy of this node alone (siblings are not copied).
    json* duplicate(bool recurse) const;

    static json* createNull();
    static json* createBool(bool b);
    static json* createInteger(long long i);
    static json* createDouble(double d);
    static json* createString(const char* text);  // copies; null text stays null
    static json* createArray();
    static json* createObject();
    // Array builders stop at the first failed allocation and return what they
    // built; a count of 0 or less gives an empty array.
    static json* createIntArray(const int* values, int count);
    static json* createLongLongIntArray(const long long* values, int count);
    static json* createFloatArray(const float* values, int count);
    static json* createDoubleArray(const double* values, int count);
    static json* createStringArray(const char* const* texts, int count);

    // Navigation on a container; every result is borrowed from the tree.
    uint32_t getArraySize() const;
    json* atIndex(int index) const;  // index 0 or less: the first child
    json* atKey(const char* key) const;
    json* atKeyWithType(const char* key, jtype type) const;
    json* nullAtKey(const char* key) const;
    json* boolAtKey(const char* key) const;
    json* intAtKey(const char* key) const;
    json* doubleAtKey(const char* key) const;
    json* stringAtKey(const char* key) const;
    json* arrayAtKey(const char* key) const;
    json* objectAtKey(const char* key) const;
    // Key paths end with a null pointer: atKeyRecursive("data", "items", nullptr).
    json* atKeyRecursive(const char* key, ...) const;
    json* atKeyWithTypeRecursive(jtype type, const char* key, ...) const;
    json* nullAtKeyRecursive(const char* key, ...) const;
    json* boolAtKeyRecursive(const char* key, ...) const;
    json* intAtKeyRecursive(const char* key, ...) const;
    json* doubleAtKeyRecursive(const char* key, ...) const;
    json* stringAtKeyRecursive(const char* key, ...) const;
    json* arrayAtKeyRecursive(const char* key, ...) const;
    json* objectAtKeyRecursive(const char* key, ...) const;

    // Editing a container. A null item is ignored. The replace operations free
    // the item when the target does not exist: never use it afterwards.
    void addToArray(json* item);
    void addToObject(const char* key, json* item);
    void addReferenceToArray(json* item);
    void addReferenceToObject(const char* key, json* item);
    json* detachFromArray(int index);
    json* detachFromObject(const char* key);
    void deleteFromArray(int index);
    void deleteFromObject(const char* key);
    void replaceInArray(int index, json* item);
    void replaceInObject(const char* key, json* item);
};

// The printer's output buffer.
struct printInfo {
    char* buffer;
    int32_t capacity;
    int32_t length;
};

// Owning holder of one tree; move-only.
class json_unique_ptr {
public:
    using deleter_type = void (*)(json*);

    json_unique_ptr() noexcept;
    explicit json_unique_ptr(json* root) noexcept;
    json_unique_ptr(json_unique_ptr&& other) noexcept;
    json_unique_ptr& operator=(json_unique_ptr&& other) noexcept;
    json_unique_ptr(const json_unique_ptr&) = delete;
    json_unique_ptr& operator=(const json_unique_ptr&) = delete;
    ~json_unique_ptr();

    json* release() noexcept;
    json* get() const noexcept { return root_; }
    json& operator*() const noexcept { return *root_; }
    json* operator->() const noexcept { return root_; }
    explicit operator bool() const noexcept { return root_ != nullptr; }

private:
    json* root_;
    deleter_type deleter_;
};

json_unique_ptr json_null_ptr();

}  // namespace dudovozi
