// Powers of ten as doubles, which the number reader divides by and the
// number writer scales by.
#ifndef TAVRINREADER_POWERS_OF_TEN_H
#define TAVRINREADER_POWERS_OF_TEN_H

namespace number_text::detail {

// Exact as doubles, as far as 1e22.
inline constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace number_text::detail

#endif  // TAVRINREADER_POWERS_OF_TEN_H
