// Decoding of device names: bytes from the driver into code points. Invalid sequences are
// dropped, never replaced, so a broken name loses bytes but gains no glyphs.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Decodes UTF-8, dropping each maximal invalid subpart (the same bytes Python's
// errors="ignore" drops). Overlong forms, surrogates and values above U+10FFFF are invalid.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Encodes code points as UTF-8, for log lines.
std::string encode_utf8(std::u32string_view text);

} // namespace ostrel
