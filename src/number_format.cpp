// The "%g" writer's rare values: those outside the range its fast path
// scales exactly, through std::to_chars, which defines the result.
#include "number_format.h"

#include <charconv>

namespace number_text::detail {

[[gnu::noinline]] char* format_general_slow(char* first, double value) {
  return std::to_chars(first, first + general_room, value, std::chars_format::general, 6).ptr;
}

}  // namespace number_text::detail
