#include "utf8.h"

#include <algorithm>

static const char32_t replacement = 0xFFFD;

// Decodes the sequence at the start of `bytes`. Returns how many bytes it
// takes, with the character in `character` (U+FFFD for a maximal ill-formed
// part), or 0 when the bytes end inside a sequence that is valid so far.
static size_t decode_one(const unsigned char *bytes, size_t count, char32_t &character) {
    unsigned lead = bytes[0];
    size_t length;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range; the rest take 80..BF
    if (lead < 0x80) {
        character = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        character = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        character = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        character = replacement;
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= count) return 0;
        unsigned next = bytes[i];
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            character = replacement;
            return i;
        }
        character = (character << 6) | (next & 0x3F);
    }
    return length;
}

static void append_utf16(char32_t character, std::u16string &text) {
    if (character < 0x10000) {
        text += static_cast<char16_t>(character);
    } else {
        character -= 0x10000;
        text += static_cast<char16_t>(0xD800 + (character >> 10));
        text += static_cast<char16_t>(0xDC00 + (character & 0x3FF));
    }
}

void utf8_to_utf16(std::string &tail, const char *bytes, size_t count, std::u16string &text) {
    const unsigned char *next = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = next + count;
    char32_t character;
    if (!tail.empty()) {
        // The tail is a valid start of a sequence: finish it with the first
        // new bytes, as many as a sequence can still take.
        size_t kept = tail.size();
        std::string joined = tail;
        joined.append(bytes, std::min(count, 4 - kept));
        size_t taken = decode_one(reinterpret_cast<const unsigned char *>(joined.data()),
                                  joined.size(), character);
        if (taken == 0) {
            tail = joined;
            return;
        }
        append_utf16(character, text);
        tail.clear();
        // An ill-formed part ends inside the tail at the latest, so no new
        // byte is lost with it.
        next += taken > kept ? taken - kept : 0;
    }
    while (next < end) {
        size_t taken = decode_one(next, static_cast<size_t>(end - next), character);
        if (taken == 0) {
            tail.assign(reinterpret_cast<const char *>(next), static_cast<size_t>(end - next));
            return;
        }
        append_utf16(character, text);
        next += taken;
    }
}

void utf8_flush(std::string &tail, std::u16string &text) {
    if (tail.empty()) return;
    append_utf16(replacement, text);
    tail.clear();
}

static void append_utf8(char32_t character, std::string &bytes) {
    if (character < 0x80) {
        bytes += static_cast<char>(character);
    } else if (character < 0x800) {
        bytes += static_cast<char>(0xC0 | (character >> 6));
        bytes += static_cast<char>(0x80 | (character & 0x3F));
    } else if (character < 0x10000) {
        bytes += static_cast<char>(0xE0 | (character >> 12));
        bytes += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (character & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (character >> 18));
        bytes += static_cast<char>(0x80 | ((character >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (character & 0x3F));
    }
}

std::string utf16_to_utf8(const std::u16string &text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00), bytes);
            ++i;
        } else {
            append_utf8(high || low ? replacement : unit, bytes);
        }
    }
    return bytes;
}
