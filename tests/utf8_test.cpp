// The console's text conversion, on its own.
#include <gtest/gtest.h>

#include "utf8.h"

namespace {

const std::u16string fffd = u"\uFFFD";

// Decodes `bytes` given in pieces cut at `cuts`, then flushes.
std::u16string decode(const std::string &bytes, std::vector<size_t> cuts = {}) {
    std::string tail;
    std::u16string text;
    size_t from = 0;
    cuts.push_back(bytes.size());
    for (size_t cut : cuts) {
        utf8_to_utf16(tail, bytes.data() + from, cut - from, text);
        from = cut;
    }
    utf8_flush(tail, text);
    return text;
}

// A character split at every position, with text around it, comes out whole.
TEST(Utf8ToUtf16, SequencesSplitAnywhereAreCompletedByTheNextPiece) {
    struct Case {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"<\xC3\xBC>", u"<\u00FC>"},                         // 2 bytes: ü
        {"<\xE2\x9C\x93>", u"<\u2713>"},                     // 3 bytes: ✓
        {"<\xF0\x9F\x98\x80>", u"<\U0001F600>"},             // 4 bytes: a surrogate pair
        {"\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90", u"\u250C\u2500\u2510"},  // ┌─┐
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode(c.bytes), c.text);
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_EQ(decode(c.bytes, {cut}), c.text) << "cut at " << cut << " of " << c.bytes;
        // One byte at a time.
        std::vector<size_t> every;
        for (size_t cut = 1; cut < c.bytes.size(); ++cut) every.push_back(cut);
        EXPECT_EQ(decode(c.bytes, every), c.text) << c.bytes;
    }
}

// Ill-formed bytes become U+FFFD, one per maximal ill-formed part, and what
// follows them is shown at once and whole.
TEST(Utf8ToUtf16, IllFormedBytesAreReplacedWithoutLosingWhatFollows) {
    struct Case {
        const char *name;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"empty", "", u""},
        {"zero bytes pass", std::string("a\0b\0", 4), std::u16string(u"a\0b\0", 4)},
        {"lone continuation byte", "a\x80z", u"a" + fffd + u"z"},
        {"bytes never used", "\xC0\xC1\xF5\xFF", fffd + fffd + fffd + fffd},
        {"overlong slash", "\xC0\xAF/", fffd + fffd + u"/"},
        {"overlong 3-byte", "\xE0\x80\xAFx", fffd + fffd + fffd + u"x"},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"cut short before ASCII", "\xE2\x9C" "A", fffd + u"A"},
        {"cut short before a lead", "\xF0\x9F\xC3\xBC", fffd + u"\u00FC"},
        {"cut short at the end", "ok\xF0\x9F\x98", u"ok" + fffd},
        {"highest character", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode(c.bytes), c.text) << c.name;
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_EQ(decode(c.bytes, {cut}), c.text) << c.name << ", cut at " << cut;
    }
}

// An unfinished sequence waits for the next piece, and only for that.
TEST(Utf8ToUtf16, OnlyAnUnfinishedSequenceIsCarried) {
    std::string tail;
    std::u16string text;
    utf8_to_utf16(tail, "ab\xE2\x9C", 4, text);
    EXPECT_EQ(text, u"ab");
    EXPECT_EQ(tail, "\xE2\x9C");
    utf8_to_utf16(tail, "", 0, text);
    EXPECT_EQ(tail, "\xE2\x9C");
    utf8_to_utf16(tail, "\x93", 1, text);
    EXPECT_EQ(text, u"ab\u2713");
    EXPECT_EQ(tail, "");
}

TEST(Utf16ToUtf8, EncodesLinesWithSurrogatePairs) {
    struct Case {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"", ""},
        {u"ls -l", "ls -l"},
        {u"gr\u00FC\u00DFe \u2713", "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93"},
        {u"\U0001F600!", "\xF0\x9F\x98\x80!"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {std::u16string(1, u'\xD83D') + u"x", "\xEF\xBF\xBDx"},  // a high surrogate alone
        {std::u16string(1, u'\xDE00') + u"x", "\xEF\xBF\xBDx"},  // a low surrogate alone
        {std::u16string(1, u'\xD83D'), "\xEF\xBF\xBD"},          // a high one at the end
    };
    for (const Case &c : cases) EXPECT_EQ(utf16_to_utf8(c.text), c.bytes);
}

}  // namespace
