// Text conversion for the Windows console: the board's UTF-8 to the UTF-16
// that WriteConsoleW shows, and a typed UTF-16 line to the UTF-8 the board
// expects. Pure logic, so it builds and is tested on every platform.
#pragma once

#include <cstddef>
#include <string>

// Decodes `count` bytes of UTF-8 and appends them to `text` as UTF-16.
// A sequence cut off at the end of the bytes is kept in `tail` (at most three
// bytes) and completed by the next call. Every maximal ill-formed part
// (overlong forms, surrogates, values past U+10FFFF, stray continuation
// bytes, a sequence cut short) becomes one U+FFFD and never holds back or
// swallows the bytes after it. U+0000 passes through like any character.
void utf8_to_utf16(std::string &tail, const char *bytes, size_t count, std::u16string &text);

// Shows what is left in `tail` when no more bytes will come: one U+FFFD.
void utf8_flush(std::string &tail, std::u16string &text);

// Encodes UTF-16 as UTF-8; a surrogate without its pair becomes U+FFFD.
std::string utf16_to_utf8(const std::u16string &text);
