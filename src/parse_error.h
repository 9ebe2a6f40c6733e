// The one error a malformed or unreadable recording raises, which the
// settings reader, the row loops and the column reader throw alike.
#ifndef TAVRINREADER_PARSE_ERROR_H
#define TAVRINREADER_PARSE_ERROR_H

#include <cstddef>
#include <stdexcept>

/// A malformed or unreadable input: the message is exactly "HDX parse
/// error" or "SMX parse error". It also tells where, for readers that show
/// more than the message.
class parse_error : public std::runtime_error {
 public:
  parse_error(const char* message, std::size_t line, std::size_t field)
      : std::runtime_error(message), line_(line), field_(field) {}

  /// The 1-based line of that file, or 0 when its end came first.
  std::size_t line() const { return line_; }
  /// The 1-based comma-separated field of that line, or 0 for none.
  std::size_t field() const { return field_; }

 private:
  std::size_t line_;
  std::size_t field_;
};

#endif  // TAVRINREADER_PARSE_ERROR_H
