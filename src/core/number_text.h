#pragma once
// Numbers as text in one form whatever the process's locale: a point before
// the decimals and no grouping. The C library's printf and strtod families
// follow the locale that GTK's start takes from the desktop, so the
// program's own texts and files write numbers through these helpers (and
// std::to_chars / std::from_chars), never through those families.
#include <string>

namespace tarn {

// `value` with exactly `decimals` places (0 to 80), rounded to the nearest
// (an exact tie goes to the even last digit): what printf's "%.*f" writes in
// the C locale, "nan", "inf" and "-inf" included.
std::string fixed_decimals(double value, int decimals);

}  // namespace tarn
