// UTF-8 helpers. Casing uses the C library's wide-character tables of the C.UTF-8 locale,
// which cover the whole of Unicode's simple case mappings.
#include "util/text.hpp"

#include <locale.h>
#include <wctype.h>
#include <clocale>
#include <cwctype>

namespace tolvane::text {

namespace {

// Length of the valid sequence starting at s[i], or 0 when it is not valid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    // Follows the well-formed UTF-8 byte ranges. C0, C1 and F5 to FF never lead, and a lone
    // continuation byte returns 0. The second byte is narrowed after E0 and F0 (no overlong
    // forms), ED (no surrogates) and F4 (nothing above U+10FFFF). `i` must be inside `s`, and
    // `left` is checked before any later byte is read.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t left = s.size() - i;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (as Rust and WHATWG do).
std::size_t invalid_run(std::string_view s, std::size_t i) {
    // Takes the lead byte, then each following byte that could still extend a valid sequence,
    // using the same narrowed second-byte range. The first byte that cannot ends the run. E2 82 41
    // gives 2 (one U+FFFD, then A). ED A0 80 gives 1, so each of its three bytes becomes its own
    // U+FFFD. The result is never 0, so callers always move forward.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 1;
    std::size_t n = 1;
    for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
        unsigned char x = b(i + n);
        if (x < lo || x > hi) break;
        // Only the second byte has a narrowed range; later bytes may be any continuation byte.
        lo = 0x80;
        hi = 0xBF;
        ++n;
    }
    return n;
}

locale_t utf8_locale() {
    // Created once on first use, which C++ makes thread-safe for a function-local static, and
    // never freed. Two spellings of the locale name are tried. When neither exists the result is
    // null, and callers leave non-ASCII characters uncased and not alphanumeric.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

char32_t to_lower(char32_t c) {
    // ASCII is cased here without the locale: 'A' (0x41) plus 32 gives 'a' (0x61).
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    locale_t l = utf8_locale();
    return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

char32_t to_upper(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    locale_t l = utf8_locale();
    return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

// Decodes, maps and re-encodes one scalar value at a time, so invalid input comes out as U+FFFD.
// The reserve is only a guess, because casing can change the byte length.
template <class F>
std::string map_chars(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();)
        append_utf8(out, f(decode(s, i)));
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = valid_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Valid sequences are copied byte for byte. Each invalid run becomes the three-byte UTF-8 form of
// U+FFFD, so the output can be longer than the input.
std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = valid_sequence(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_run(s, i);
        }
    }
    return out;
}

// An invalid run moves `i` past all its bytes and gives U+FFFD. Otherwise the payload bits of each
// byte are joined: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode(std::string_view s, std::size_t& i) {
    std::size_t n = valid_sequence(s, i);
    if (n == 0) {
        i += invalid_run(s, i);
        return 0xFFFD;
    }
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    char32_t c;
    switch (n) {
        case 1:
            c = b(i);
            break;
        case 2:
            c = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
            break;
        case 3:
            c = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            break;
        default:
            c = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                (b(i + 3) & 0x3F);
    }
    i += n;
    return c;
}

// The byte count follows the value's range: one byte below 0x80, two below 0x800, three below
// 0x10000, four otherwise. U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which for valid text is one per
// scalar value.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k)
        decode(s, i);
    return s.substr(0, i);
}

std::string_view suffix(std::string_view s, std::size_t n) {
    // Steps back to the start of each of the last `n` scalar values by skipping continuation
    // bytes. For "aé" and n = 1, i goes 3, 2, 1, giving "é".
    std::size_t i = s.size();
    for (std::size_t k = 0; k < n && i > 0; ++k) {
        --i;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            --i;
    }
    return s.substr(i);
}

std::string lower(std::string_view s) {
    return map_chars(s, to_lower);
}
std::string upper(std::string_view s) {
    return map_chars(s, to_upper);
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    // Only the first scalar value is decoded; the rest is appended byte for byte as it stands.
    std::size_t i = 0;
    char32_t c = decode(s, i);
    std::string out;
    // German sharp s has a two-letter upper case that the simple tables lack.
    if (c == 0xDF)
        out = "SS";
    else
        append_utf8(out, to_upper(c));
    out.append(s.substr(i));
    return out;
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    locale_t l = utf8_locale();
    return l && iswalnum_l(static_cast<wint_t>(c), l) != 0;
}

bool is_space(char32_t c) {
    // The 25 code points of Unicode's White_Space property, listed directly so that no locale is
    // needed.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        if (!is_space(decode(s, i))) break;
        start = i;
    }
    std::size_t end = s.size();
    // From the end, each step backs over continuation bytes to the start of the last scalar value,
    // never going before `start`. Invalid bytes decode to U+FFFD, which is not white space, so
    // they stop the trimming.
    while (end > start) {
        std::size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80)
            --b;
        std::size_t i = b;
        if (!is_space(decode(s, i))) break;
        end = b;
    }
    return s.substr(start, end - start);
}

bool is_blank(std::string_view s) {
    return trim(s).empty();
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        // `at` keeps the byte offset from before decode moves `i`, so each word ends just before
        // its first white space. Runs of white space give no empty words, and the words are views
        // into `s`, valid only while its storage lives.
        std::size_t at = i;
        char32_t c = decode(s, i);
        if (is_space(c)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

}  // namespace tolvane::text
