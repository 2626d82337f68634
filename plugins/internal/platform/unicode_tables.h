#pragma once

namespace platform {

// True for characters that print: the Unicode general categories L, M, N, P
// and S, and U+0020 as the one space that prints (U+00A0, U+2028, U+3000 and
// the other separators do not). Generated from a fixed Unicode version; see
// tools/gen_unicode_tables.py.
bool IsPrint(char32_t r);

}  // namespace platform
