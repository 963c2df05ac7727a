#include "convert.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// What a reader of a message does to read a name back: \\, \n, \t, \r
// and \xHH undone; anything else is an error.
bool read_back(const std::string& shown, std::string& bytes) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    bytes.clear();
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (shown[at] != '\\') {
            bytes += shown[at];
            continue;
        }
        if (++at == shown.size()) return false;
        switch (shown[at]) {
        case '\\': bytes += '\\'; break;
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case 'r': bytes += '\r'; break;
        case 'x': {
            if (shown.size() - at < 3 || hex(shown[at + 1]) < 0 || hex(shown[at + 2]) < 0) return false;
            bytes += static_cast<char>(hex(shown[at + 1]) * 16 + hex(shown[at + 2]));
            at += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Whether `text` holds none of the controls a terminal acts on: no C0
// control, no DEL, no C1 control.
bool harmless(const std::string& text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7f) return false;
        if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9f) return false;
    }
    return true;
}

}  // namespace

TEST(Visible, ShowsEachKindOfByteByTheRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain name.pic", "plain name.pic"},
        {"a\nb", "a\\nb"},
        {"lit\\nback", "lit\\\\nback"},  // a backslash and an n: never read as a newline
        {"\\", "\\\\"},
        {"\t\r", "\\t\\r"},
        {std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
        {"\x1b[31m", "\\x1b[31m"},
        {"\x7f~ ", "\\x7f~ "},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},  // U+009B, a terminal's CSI
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},  // C1's edges; U+00A0 is kept
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},              // "/" written overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},     // overlong in three bytes
        {"\xe6\x97", "\\xe6\\x97"},              // the start of 日, cut short
        {"\xe6\x97" "a", "\\xe6\\x97a"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\x80", "\\x80"},                       // a lone continuation byte
        {"\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(visible(text), shown) << shown;
        std::string back;
        EXPECT_TRUE(read_back(visible(text), back)) << shown;
        EXPECT_EQ(back, text) << shown;
    }
}

// Every string of one or two bytes, and of three from a set of bytes that
// covers every boundary of the rule: shown harmless, and read back exactly.
TEST(Visible, EveryShortStringReadsBackExactly) {
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a) {
        texts.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    const unsigned char edges[] = {0x00, 0x0a, 0x1f, 0x20, 0x5c, 0x7e, 0x7f, 0x80, 0x8f, 0x90, 0x9b, 0x9f, 0xa0,
                                   0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (const unsigned char a : edges)
        for (const unsigned char b : edges)
            for (const unsigned char c : edges)
                for (const unsigned char d : edges)
                    texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                     static_cast<char>(d)});
    for (const std::string& text : texts) {
        const std::string shown = visible(text);
        std::string back;
        ASSERT_TRUE(harmless(shown)) << shown;
        ASSERT_TRUE(read_back(shown, back)) << shown;
        ASSERT_EQ(back, text) << shown;
    }
}
