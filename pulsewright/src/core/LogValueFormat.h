#pragma once
// The forms a logged piece takes: its console form (coloured) and its file
// form (plain). `LogValueFormat<T>` is the extension point of the Logger: a
// library whose values should appear in log lines in a form of their own
// (tensors, float vectors) specialises it for its type with the same two
// static members, in a header included wherever such values are logged.
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

// ANSI terminal escape sequences used on the console.
struct Colors {
  static constexpr const char* RED = "\x1b[31m";
  static constexpr const char* GREEN = "\x1b[32m";
  static constexpr const char* YELLOW = "\x1b[33m";
  static constexpr const char* BLUE = "\x1b[34m";
  static constexpr const char* WHITE = "\x1b[37m";
  static constexpr const char* RESET = "\x1b[0m";
};

namespace log_format_detail {

template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

// A list of signed 64-bit integers, such as a tensor's sizes: any range whose
// elements are `long` or `long long` (which of the two is `int64_t` depends
// on the platform).
template <typename T, typename = void>
struct IsInt64List : std::false_type {};
template <typename T>
struct IsInt64List<
    T, std::void_t<decltype(std::begin(std::declval<const T&>())), decltype(std::end(std::declval<const T&>()))>> {
  using Element = std::decay_t<decltype(*std::begin(std::declval<const T&>()))>;
  static constexpr bool value =
      !std::is_array_v<T> && std::is_integral_v<Element> && std::is_signed_v<Element> && sizeof(Element) == 8;
};

template <typename T>
inline constexpr bool isCharArray =
    std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <typename T>
inline constexpr bool isCharPointer = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <typename List>
void writeInt64List(std::ostream& out, const List& list) {
  out << '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out << ", ";
    out << element;
    first = false;
  }
  out << ']';
}

template <typename T>
inline constexpr bool alwaysFalse = false;

}  // namespace log_format_detail

template <typename T, typename Enable = void>
struct LogValueFormat {
  // The console form, without the blank that follows every piece. `isError`
  // chooses the colour of string literals (white on info lines, red on error
  // lines).
  static void console(std::ostream& out, const T& value, bool isError) {
    namespace d = log_format_detail;
    if constexpr (d::isCharArray<T>) {
      out << (isError ? Colors::RED : Colors::WHITE) << value << Colors::RESET;
    } else if constexpr (std::is_same_v<T, std::string>) {
      out << Colors::GREEN << value << Colors::RESET;
    } else if constexpr (std::is_arithmetic_v<T>) {
      out << Colors::YELLOW << value << Colors::RESET;
    } else {
      file(out, value);
    }
  }

  // The file form: the value as a default-formatted string stream writes it.
  static void file(std::ostream& out, const T& value) {
    namespace d = log_format_detail;
    if constexpr (d::isCharPointer<T>) {
      // A null pointer would put the stream into a failed state and silence
      // every later line on it.
      if (value != nullptr) out << value;
    } else if constexpr (d::isCharArray<T> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
      out << value;
    } else if constexpr (d::IsInt64List<T>::value) {
      d::writeInt64List(out, value);
    } else if constexpr (d::IsStreamable<T>::value) {
      out << value;
    } else {
      static_assert(d::alwaysFalse<T>, "No log form for this type: specialise LogValueFormat for it");
    }
  }
};
