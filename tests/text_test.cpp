// The listing parser (white space, first fields, the ".service" ending, bounded lines) and the
// whole-name pattern matcher.
#include "text.hpp"
#include "catalogue.hpp"
#include "systemd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// The UTF-8 bytes of code point `cp`.
std::string utf8(std::uint32_t cp) {
    // Expects a code point up to 0x10FFFF and checks nothing: a surrogate would be encoded like
    // any other three-byte value. The callers in this file pass neither surrogates nor anything
    // larger.
    std::string out;
    if (cp < 0x80) {
        // U+0000 lands here too and becomes a one-byte string holding NUL, not an empty one,
        // because the char is appended and not read as a C string.
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00A0 traced: 0xA0 >> 6 is 2, so the lead byte is 0xC2; 0xA0 & 0x3F is 0x20, so the
        // second is 0xA0. That is the "\xC2\xA0" the listing rows below spell out by hand.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+3000 traced: 0x3000 >> 12 is 3, giving 0xE3, and the two lower groups of six bits are
        // zero, giving 0x80 0x80.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // The largest value, U+10FFFF, gives 0xF4 0x8F 0xBF 0xBF.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Bytes shown as C escapes, so failures with invalid UTF-8 stay readable.
std::string shown(const std::string& bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative; without the cast the shift below
        // would index before the start of the digit table.
        const auto byte = static_cast<unsigned char>(c);
        // A backslash in the input is itself written as an escape, and each escape has exactly two
        // digits, so two different byte strings never look alike once shown. The Listing test
        // relies on this when it compares the shown forms instead of the raw names.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
            out += c;
        } else {
            static const char* hex = "0123456789ABCDEF";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out + "\"";
}

// The Unicode White_Space characters, and nothing else.
const std::set<std::uint32_t> kWhiteSpace{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};

// ---------------------------------------------------------------------------------------------
// White space and first fields

TEST(WhiteSpace, IsExactlyTheUnicodeWhiteSpaceSet) {
    // Covers the surrogate range as well, and includes the last code point, hence <=.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // An ASSERT, so the first wrong code point ends the test instead of being followed by up
        // to a million more failures.
        ASSERT_EQ(quorvane::isUnicodeSpace(cp), kWhiteSpace.contains(cp)) << std::hex << "U+" << cp;
    }
    // The values that stand for undecodable bytes are never white space, not even the
    // one built from a byte that is white space in Latin-1 (0xA0, 0x85).
    for (std::uint32_t byte = 0x80; byte <= 0xFF; ++byte) {
        // For the byte 0xA0 the value is 0x1100A0, beyond the last code point 0x10FFFF. A test
        // that looked at the low bits alone would take it for NBSP.
        EXPECT_FALSE(quorvane::isUnicodeSpace(0x110000 + byte)) << std::hex << byte;
    }
}

TEST(WhiteSpace, EverySpaceCharacterSeparatesAndTrimsFields) {
    for (const std::uint32_t cp : kWhiteSpace) {
        const std::string space = utf8(cp);
        // Between two words the character must end the field, with no ASCII space there to help.
        EXPECT_EQ(quorvane::firstField("ab" + space + "cd"), "ab") << std::hex << "U+" << cp;
        // Two in front show that a run is skipped as a whole, not just one character; the one
        // behind must not stay on the field.
        EXPECT_EQ(quorvane::firstField(space + space + "ab" + space), "ab")
            << std::hex << "U+" << cp;
        // A text of nothing but white space has an empty first field.
        EXPECT_EQ(quorvane::firstField(space), "") << std::hex << "U+" << cp;
    }
}

TEST(WhiteSpace, NeighboursOfSpaceCharactersAreOrdinary) {
    // Format characters that look like spaces, and the code points around each white-space
    // range: all are part of a field.
    const std::vector<std::uint32_t> ordinary{
        0x00,   0x08,   0x0E,   0x1F,   0x21,   0x7F,   0x84,   0x86,    0x9F,   0xA1,
        0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D, 0x2027,  0x202A, 0x202E,
        0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
    for (const std::uint32_t cp : ordinary) {
        // The character sits inside the field, with plain spaces outside it, so a character
        // wrongly taken for white space shortens the result to "ab". For 0x00 the field holds a
        // real NUL, which firstField keeps; it is parseListing that drops such a name, as the NUL
        // rows below show.
        const std::string field = "ab" + utf8(cp) + "cd";
        EXPECT_EQ(quorvane::firstField(" " + field + " x"), field) << std::hex << "U+" << cp;
    }
}

TEST(WhiteSpace, FirstFieldOfNothing) {
    EXPECT_EQ(quorvane::firstField(""), "");
    EXPECT_EQ(quorvane::firstField(" \t\r\v\f"), "");
    // The same in multi-byte form: NBSP, IDEOGRAPHIC SPACE, EM SPACE and NEL, with nothing between
    // them.
    EXPECT_EQ(quorvane::firstField("\xC2\xA0\xE3\x80\x80\xE2\x80\x83\xC2\x85"), "");
}

// ---------------------------------------------------------------------------------------------
// The listing parser

struct ListingCase {
    // Used when a failing row is printed; no check depends on it.
    const char* label;
    // A std::string and not a C string, so that the rows with the s suffix can hold a NUL in the
    // middle.
    std::string input;
    // In the order of the lines, repeats included: the parser neither sorts nor removes
    // duplicates.
    std::vector<std::string> names;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ListingCase. Without it a failing row would be printed as raw bytes or not usefully at all.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.label << ": " << shown(c.input); }

// Holds no state of its own; it ties the rows below to the TEST_P body.
class Listing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listing, YieldsTheFirstFieldsWithoutServiceEnding) {
    const auto& c = GetParam();
    const auto names = quorvane::parseListing(c.input);
    // Both sides are turned into their shown form before the comparison, so a mismatch prints
    // escapes instead of broken UTF-8. As that form is unique for each name, the comparison is as
    // strict as one on the raw strings.
    std::vector<std::string> got;
    for (const auto& name : names) got.push_back(shown(name));
    std::vector<std::string> want;
    for (const auto& name : c.names) want.push_back(shown(name));
    EXPECT_EQ(got, want);
}

// Literals are split after some escapes because \x takes every hex digit that follows:
// "\x85enabled" would read the e as part of the number. Two differences are easy to miss. A blank
// line yields no entry, while a line starting with ".service" yields an empty name. And a field of
// exactly kListingLineCap bytes is kept when the line ends there but dropped when more follows,
// since what is held then does not show where the field ends.
const ListingCase kListingCases[] = {
    // The examples: template, instance, near miss.
    {"php", "php8.2-fpm.service enabled enabled\n", {"php8.2-fpm"}},
    {"template", "postgresql@.service indirect enabled\n", {"postgresql@"}},
    {"instance", "postgresql@16-main.service enabled enabled\n", {"postgresql@16-main"}},
    {"debug", "nginx-debug.service disabled enabled\n", {"nginx-debug"}},
    {"columns",
     "nginx.service                          enabled   enabled\n"
     "apache2.service                        disabled  enabled\n",
     {"nginx", "apache2"}},
    {"order and repeats", "b.service\na.service\nb.service\n", {"b", "a", "b"}},
    // Line ends.
    {"empty", "", {}},
    {"only newline", "\n", {}},
    {"no final newline", "nginx.service enabled enabled", {"nginx"}},
    {"no final newline, two lines", "a.service x\nb.service", {"a", "b"}},
    {"carriage return", "nginx.service enabled enabled\r\n", {"nginx"}},
    {"carriage return right after the name",
     "nginx.service\r\napache2.service\r\n",
     {"nginx", "apache2"}},
    {"carriage return at the very end", "nginx.service\r", {"nginx"}},
    {"lone carriage returns do not split", "a.service\rb.service\n", {"a"}},
    {"old Mac line ends are one line", "a\rb\rc", {"a"}},
    // Blank lines and lines of white space.
    {"blank lines", "\n\nnginx.service x\n\n\napache2.service y\n\n", {"nginx", "apache2"}},
    {"space-only lines", "   \n\t\t\n \r\n\v\f\nnginx.service\n  \n", {"nginx"}},
    {"lines of Unicode white space",
     "\xC2\xA0\n\xE3\x80\x80\xE3\x80\x80\n\xC2\x85\nx.service\n",
     {"x"}},
    {"leading and trailing spaces", "   nginx.service   enabled   \n", {"nginx"}},
    {"tabs", "\tnginx.service\tenabled\tenabled\t\n", {"nginx"}},
    {"vertical tab and form feed", "\vnginx.service\fenabled\n", {"nginx"}},
    // Unicode white space as separator and at the ends.
    {"NBSP separates",
     "nginx.service\xC2\xA0"
     "enabled\n",
     {"nginx"}},
    {"NBSP at the ends", "\xC2\xA0nginx.service\xC2\xA0\n", {"nginx"}},
    {"NEL separates",
     "nginx.service\xC2\x85"
     "enabled\n",
     {"nginx"}},
    {"NEL at the ends", "\xC2\x85nginx.service\xC2\x85\n", {"nginx"}},
    {"EM SPACE separates",
     "nginx.service\xE2\x80\x83"
     "enabled\n",
     {"nginx"}},
    {"EM SPACE at the ends", "\xE2\x80\x83nginx.service\xE2\x80\x83\n", {"nginx"}},
    {"IDEOGRAPHIC SPACE separates",
     "nginx.service\xE3\x80\x80"
     "enabled\n",
     {"nginx"}},
    {"IDEOGRAPHIC SPACE at the ends", "\xE3\x80\x80nginx.service\xE3\x80\x80\n", {"nginx"}},
    {"LINE SEPARATOR does not split lines",
     "a.service\xE2\x80\xA8"
     "b.service\n",
     {"a"}},
    {"mixed runs", " \xC2\xA0\t\xE3\x80\x80nginx.service\xE2\x80\x83 \xC2\x85x\r\n", {"nginx"}},
    // Characters that are not white space stay in the field.
    {"ZERO WIDTH SPACE",
     "a\xE2\x80\x8B"
     "b.service x\n",
     {"a\xE2\x80\x8B"
      "b"}},
    {"ZERO WIDTH SPACE after the ending",
     "nginx.service\xE2\x80\x8B x\n",
     {"nginx.service\xE2\x80\x8B"}},
    {"ZERO WIDTH SPACE at the start", "\xE2\x80\x8Bnginx.service\n", {"\xE2\x80\x8Bnginx"}},
    {"MONGOLIAN VOWEL SEPARATOR",
     "a\xE1\xA0\x8E"
     "b.service x\n",
     {"a\xE1\xA0\x8E"
      "b"}},
    {"byte order mark", "\xEF\xBB\xBFnginx.service enabled\n", {"\xEF\xBB\xBFnginx"}},
    // No unit name holds a NUL, and as an argument such a name would be cut there.
    {"NUL byte drops the name", "a\0b.service x\nc.service\n"s, {"c"}},
    {"NUL byte at the end of the name", "php\0.service x\nphp.service\n"s, {"php"}},
    {"NUL byte after the first field", "nginx.service \0x\n"s, {"nginx"}},
    // Bytes that are not valid UTF-8 are ordinary characters and are kept.
    {"lone 0xC2",
     "a\xC2"
     "b.service x\n",
     {"a\xC2"
      "b"}},
    {"lone 0xC2 before a space", "a\xC2 b\n", {"a\xC2"}},
    {"lone 0xC2 at the end of the line", "nginx.service\xC2\nx\n", {"nginx.service\xC2", "x"}},
    {"0xC2 then NBSP",
     "a\xC2\xC2\xA0"
     "b\n",
     {"a\xC2"}},
    {"0xFF", "x\xFFy.service enabled\n", {"x\xFFy"}},
    {"0xFE at the start",
     "\xFE"
     "a.service\n",
     {"\xFE"
      "a"}},
    {"continuation byte 0xA0 alone",
     "a\xA0"
     "b.service x\n",
     {"a\xA0"
      "b"}},
    {"continuation byte 0x85 alone",
     "a\x85"
     "b.service x\n",
     {"a\x85"
      "b"}},
    {"truncated EM SPACE",
     "a\xE2\x80"
     "b.service x\n",
     {"a\xE2\x80"
      "b"}},
    {"truncated EM SPACE before a space", "a\xE2\x80 b\n", {"a\xE2\x80"}},
    {"truncated IDEOGRAPHIC SPACE before the newline",
     "a.service\xE3\x80\nb\n",
     {"a.service\xE3\x80", "b"}},
    {"truncated four-byte sequence", "a\xF0\x9F\x98 b\n", {"a\xF0\x9F\x98"}},
    {"overlong space",
     "a\xC0\xA0"
     "b.service x\n",
     {"a\xC0\xA0"
      "b"}},
    {"overlong NBSP",
     "a\xE0\x82\xA0"
     "b.service x\n",
     {"a\xE0\x82\xA0"
      "b"}},
    {"overlong IDEOGRAPHIC SPACE",
     "a\xF0\x83\x80\x80"
     "b.service x\n",
     {"a\xF0\x83\x80\x80"
      "b"}},
    {"overlong newline does not split",
     "a\xC0\x8A"
     "b.service\n",
     {"a\xC0\x8A"
      "b"}},
    {"encoded surrogate",
     "a\xED\xA0\x80"
     "b.service x\n",
     {"a\xED\xA0\x80"
      "b"}},
    {"encoded low surrogate",
     "a\xED\xBF\xBF"
     "b x\n",
     {"a\xED\xBF\xBF"
      "b"}},
    {"beyond U+10FFFF",
     "a\xF4\x90\x80\x80"
     "b x\n",
     {"a\xF4\x90\x80\x80"
      "b"}},
    {"invalid byte right before the ending", "a\xFF.service x\n", {"a\xFF"}},
    {"valid multi-byte names",
     "caf\xC3\xA9.service x\n\xE2\x82\xAC@1.service\n",
     {"caf\xC3\xA9", "\xE2\x82\xAC@1"}},
    // The ".service" ending.
    {"first field exactly .service", ".service enabled enabled\n", {""}},
    {"only .service", ".service", {""}},
    {"name without the ending", "nginx enabled enabled\n", {"nginx"}},
    {"other unit type", "nginx.socket enabled\n", {"nginx.socket"}},
    {"ending twice strips one", "x.service.service enabled\n", {"x.service"}},
    {".service.service", ".service.service\n", {".service"}},
    {"ending in the middle", "a.service-b x\n", {"a.service-b"}},
    {"ending in the wrong case", "nginx.SERVICE x\n", {"nginx.SERVICE"}},
    {"ending without the dot", "nginxservice x\n", {"nginxservice"}},
    {"ending in the second field only", "nginx x.service\n", {"nginx"}},
    {"ending cut by white space", "nginx.serv ice\n", {"nginx.serv"}},
    {"just service", "service\n", {"service"}},
    // What is held of a line: a first field that does not fit is no unit name.
    {"longest first field that fits",
     std::string(quorvane::kListingLineCap - 1, 'a') + " x\n",
     {std::string(quorvane::kListingLineCap - 1, 'a')}},
    {"first field filling the whole line",
     std::string(quorvane::kListingLineCap, 'a') + "\nb\n",
     {std::string(quorvane::kListingLineCap, 'a'), "b"}},
    {"first field longer than what is held",
     std::string(quorvane::kListingLineCap, 'a') + " x\nb\n" +
         std::string(quorvane::kListingLineCap + 1, 'c'),
     {"b"}},
    {"short first field, endless line",
     "nginx.service " + std::string(3 * quorvane::kListingLineCap, 'x') + "\nb\n",
     {"nginx", "b"}},
};

// The rows are numbered by position in the test names (Rows/Listing.…/0 and so on), so a row
// inserted in the middle renumbers those after it; the label is what identifies a row in a
// failure.
INSTANTIATE_TEST_SUITE_P(Rows, Listing, ::testing::ValuesIn(kListingCases));

// ---------------------------------------------------------------------------------------------
// The line reader: the same lines however the stream is cut into pieces, never more than the
// cap of one held.

struct Seen {
    // What the reader handed over of the line, without its newline.
    std::string head;
    // False when the line was longer than the cap, in which case head is just its beginning.
    bool whole;
    // Lets whole vectors be compared with EXPECT_EQ, so that number, order, text and flag of the
    // lines are checked at once.
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os) {
    *os << (seen.whole ? "" : "cut ") << ::testing::PrintToString(seen.head);
}

std::vector<Seen> readLines(std::string_view stream, std::size_t cap, std::size_t pieceSize) {
    std::vector<Seen> seen;
    quorvane::LineReader reader(cap);
    // Collects what feed and finish report. The head arrives as a view and is copied into a
    // string, so the collected lines do not depend on storage that the reader may use again for
    // the next line.
    const auto visit = [&](std::string_view head, bool whole) {
        // Checked on each line reported, so the bound is tested for every piece size and not just
        // through the expected texts.
        EXPECT_LE(head.size(), cap);
        seen.push_back({std::string(head), whole});
    };
    // pieceSize must be above zero or the loop would not advance. The last piece may be shorter,
    // as substr stops at the end of the stream; an empty stream is not fed at all and goes
    // straight to finish.
    for (std::size_t at = 0; at < stream.size(); at += pieceSize) {
        reader.feed(stream.substr(at, pieceSize), visit);
    }
    // Delivers a last line that has no newline, such as "xyz" below; without this call it would be
    // missing.
    reader.finish(visit);
    return seen;
}

TEST(LineReader, SameLinesHoweverThePiecesFall) {
    constexpr std::size_t cap = 4;
    // Lines around the cap of 4: "abcd" fills it and is whole, "abcde" is one byte over and is
    // cut, the ten-letter line is cut to the same head. The lone "\r" comes back unchanged: the
    // reader splits at newlines and leaves white space to the parser.
    const std::string stream = "ab\n\nabcd\nabcde\nabcdefghij\n\r\nxyz";
    const std::vector<Seen> expected{{"ab", true},    {"", true},   {"abcd", true}, {"abcd", false},
                                     {"abcd", false}, {"\r", true}, {"xyz", true}};
    // From single bytes up to the whole stream of 31 bytes in one piece, so at some size a cut
    // falls before, on and after each newline, and right where a line reaches the cap.
    for (std::size_t pieceSize = 1; pieceSize <= stream.size(); ++pieceSize) {
        EXPECT_EQ(readLines(stream, cap, pieceSize), expected) << "pieces of " << pieceSize;
    }
}

TEST(LineReader, EndsOfTheStream) {
    for (std::size_t pieceSize : {1, 3, 100}) {
        // No bytes means no line, while the lone newline in the next check means one empty line.
        EXPECT_EQ(readLines("", 4, pieceSize), std::vector<Seen>{});
        EXPECT_EQ(readLines("\n", 4, pieceSize), (std::vector<Seen>{{"", true}}));
        // The line is over the cap and also ends without a newline: finish has to report it as
        // cut, not as a whole line "abcd".
        EXPECT_EQ(readLines("abcdef", 4, pieceSize), (std::vector<Seen>{{"abcd", false}}));
        EXPECT_EQ(readLines("ab\ncd", 4, pieceSize),
                  (std::vector<Seen>{{"ab", true}, {"cd", true}}));
    }
}

// ---------------------------------------------------------------------------------------------
// The pattern matcher

struct MatchCase {
    std::string pattern;
    std::string name;
    // False covers two cases that this table does not tell apart: a well-formed pattern that does
    // not fit, and a malformed one, which matches no name.
    bool matches;
};

// Pattern and name go through shown because many rows hold invalid UTF-8; the result is printed as
// 1 or 0.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << "pattern " << shown(c.pattern) << " name " << shown(c.name) << " -> " << c.matches;
}

// Shared by two tables, the catalogue rows and the language rows, each with its own instantiation
// below.
class Matcher : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matcher, MatchesWholeNames) {
    const auto& c = GetParam();
    // The one-call form and the compiled form are checked on the same row, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(quorvane::matchName(c.pattern, c.name), c.matches);
    EXPECT_EQ(quorvane::Pattern(c.pattern).matches(c.name), c.matches);
}

// Each catalogue pattern against its true matches and its near misses.
const MatchCase kCatalogueCases[] = {
    {"nginx", "nginx", true},
    {"nginx", "nginx-debug", false},
    {"nginx", "Nginx", false},
    {"nginx", "NGINX", false},
    {"nginx", "nginx.socket", false},
    {"nginx", "nginx.service", false},
    {"nginx", "xnginx", false},
    {"nginx", "nginxx", false},
    {"nginx", "ngin", false},
    {"nginx", " nginx", false},
    {"nginx", "", false},
    {"apache2", "apache2", true},
    {"apache2", "apache2@", false},
    {"apache2", "apache2-htcacheclean", false},
    {"apache2", "apache", false},
    {"php*-fpm", "php8.2-fpm", true},
    {"php*-fpm", "php7.4-fpm", true},
    {"php*-fpm", "php-fpm", true},
    {"php*-fpm", "php-fpm-fpm", true},
    {"php*-fpm", "php8-fpm-fpm", true},
    {"php*-fpm", "php\xC3\xA9-fpm", true},
    {"php*-fpm", "php\xFF-fpm", true},
    {"php*-fpm", "php/8-fpm", false},
    {"php*-fpm", "php8/-fpm", false},
    {"php*-fpm", "php8.2-fpm-x", false},
    {"php*-fpm", "php8.2-fpmx", false},
    {"php*-fpm", "xphp8.2-fpm", false},
    {"php*-fpm", "PHP8.2-fpm", false},
    {"php*-fpm", "phpfpm", false},
    {"php*-fpm", "php-fp", false},
    {"php*-fpm", "php", false},
    {"gunicorn", "gunicorn", true},
    {"gunicorn", "gunicorn3", false},
    {"uwsgi", "uwsgi", true},
    {"uwsgi", "uwsgi@app", false},
    {"redis-server", "redis-server", true},
    {"redis-server", "redis", false},
    {"redis-server", "redis-server@6379", false},
    {"redis-server", "redis_server", false},
    {"memcached", "memcached", true},
    {"memcached", "memcache", false},
    {"mariadb", "mariadb", true},
    {"mariadb", "MariaDB", false},
    {"mariadb", "mariadb@", false},
    {"mysql", "mysql", true},
    {"mysql", "mysqld", false},
    {"mysql", "mysql-router", false},
    {"postgresql@*-main", "postgresql@16-main", true},
    {"postgresql@*-main", "postgresql@9.6-main", true},
    {"postgresql@*-main", "postgresql@-main", true},
    {"postgresql@*-main", "postgresql@16-main-main", true},
    {"postgresql@*-main", "postgresql@@-main", true},
    {"postgresql@*-main", "postgresql@", false},
    {"postgresql@*-main", "postgresql", false},
    {"postgresql@*-main", "postgresql@16-main-x", false},
    {"postgresql@*-main", "postgresql@16/x-main", false},
    {"postgresql@*-main", "postgresql@16-mainx", false},
    {"postgresql@*-main", "postgresql@16-maim", false},
    {"postgresql@*-main", "postgresql16-main", false},
    {"postgresql@*-main", "postgresql@16-replica", false},
    {"docker", "docker", true},
    {"docker", "dockerd", false},
    {"docker", "docker.socket", false},
    {"clamav-daemon", "clamav-daemon", true},
    {"clamav-daemon", "clamav-freshclam", false},
    {"fail2ban", "fail2ban", true},
    {"fail2ban", "fail2ban-x", false},
    {"pure-ftpd", "pure-ftpd", true},
    {"pure-ftpd", "pure-ftpd-mysql", false},
    {"supervisor", "supervisor", true},
    {"supervisor", "supervisord", false},
};

INSTANTIATE_TEST_SUITE_P(Catalogue, Matcher, ::testing::ValuesIn(kCatalogueCases));

TEST(Catalogue, EveryPatternIsWellFormedAndCoveredAbove) {
    // Pins the number of patterns, so that adding or removing one makes someone visit these rows.
    // It is an ASSERT because the rest says little when the tables are out of step.
    ASSERT_EQ(quorvane::kCatalogue.size(), 15u);
    std::set<std::string> covered;
    for (const auto& c : kCatalogueCases) {
        // Rows expected not to match do not count as cover: a pattern tested just by near misses
        // could be one that matches nothing.
        if (c.matches) covered.insert(c.pattern);
    }
    for (const auto pattern : quorvane::kCatalogue) {
        EXPECT_TRUE(quorvane::Pattern(pattern).valid()) << pattern;
        // Compares the spelling of the pattern, so a pattern edited in the catalogue needs its
        // rows above edited in the same way.
        EXPECT_TRUE(covered.contains(std::string(pattern)))
            << pattern << " has no true match above";
    }
}

// The pattern language itself.
const MatchCase kLanguageCases[] = {
    // Whole-name literals.
    {"", "", true},
    {"", "a", false},
    {"a", "", false},
    {"abc", "abc", true},
    {"abc", "abcd", false},
    {"abc", "ab", false},
    {"a/b", "a/b", true},
    {"caf\xC3\xA9", "caf\xC3\xA9", true},
    {"caf\xC3\xA9", "cafe", false},
    {"caf\xC3\xA9", "caf\xC3", false},
    {"a\xFF", "a\xFF", true},
    {"a\xFF", "a\xFE", false},
    // An undecodable byte is not the code point of the same number.
    {"a\xC3\xBF", "a\xFF", false},
    // `*`: any run without '/'.
    {"*", "", true},
    {"*", "abc", true},
    {"*", "/", false},
    {"*", "a/b", false},
    {"*", "abc/", false},
    {"a*", "a", true},
    {"*a", "ba", true},
    {"*a", "ab", false},
    {"**", "ab", true},
    {"a*b*c", "abc", true},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "acb", false},
    {"*/*", "a/b", true},
    {"*/*", "/", true},
    {"*/*", "a/b/c", false},
    {"*/*/*", "a/b/c", true},
    {"*b", "a/b", false},
    {"*\xC3\xA9", "\xE2\x82\xAC\xC3\xA9", true},
    // `?`: one code point other than '/'.
    {"?", "", false},
    {"?", "a", true},
    {"?", "ab", false},
    {"?", "/", false},
    {"a?c", "abc", true},
    {"a?c", "a/c", false},
    {"a?c", "ac", false},
    {"a?c", "abbc", false},
    {"a?c",
     "a\xC3\xA9"
     "c",
     true},
    {"a??c",
     "a\xC3\xA9"
     "c",
     false},
    {"a?c",
     "a\xE2\x82\xAC"
     "c",
     true},
    {"a?c",
     "a\xF0\x9F\x98\x80"
     "c",
     true},
    {"a????c",
     "a\xF0\x9F\x98\x80"
     "c",
     false},
    {"a?c",
     "a\xFF"
     "c",
     true},
    {"a?c",
     "a\xF0\x9F\x98"
     "c",
     false},
    {"a???c",
     "a\xF0\x9F\x98"
     "c",
     true},
    // Surrogates and overlong forms are not code points: each of their bytes is one character,
    // and an overlong '/' is no '/'.
    {"a?c",
     "a\xED\xA0\x80"
     "c",
     false},
    {"a???c",
     "a\xED\xA0\x80"
     "c",
     true},
    {"*", "\xC0\xAF", true},
    {"??", "\xC0\xAF", true},
    {"*", "\xE0\x80\xAF", true},
    {"?", "\xE0\x80\xAF", false},
    {"???", "\xE0\x80\xAF", true},
    {"[\\/]", "\xE0\x80\xAF", false},
    {"*", "\xF0\x80\x80\xAF", true},
    {"*?", "", false},
    {"*?", "a", true},
    {"?*?", "ab", true},
    {"?*?", "a", false},
    // Classes.
    {"[abc]", "a", true},
    {"[abc]", "c", true},
    {"[abc]", "d", false},
    {"[abc]", "", false},
    {"[abc]", "ab", false},
    {"[a-c]", "b", true},
    {"[a-c]", "a", true},
    {"[a-c]", "c", true},
    {"[a-c]", "d", false},
    {"[a-c]", "-", false},
    {"[a-a]", "a", true},
    {"[a-cx-z]", "y", true},
    {"[a-cx-z]", "m", false},
    {"[0-9a-f]", "e", true},
    {"[^a-c]", "d", true},
    {"[^a-c]", "b", false},
    {"[^a-c]", "", false},
    {"[^^]", "^", false},
    {"[^^]", "a", true},
    {"[a^]", "^", true},
    {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
    {"[\xC3\xA0-\xC3\xBF]", "e", false},
    {"[\xC3\xA0-\xC3\xBF]", "\xC3", false},
    {"[^a]", "\xC3\xA9", true},
    {"[^a][^a]", "\xC3\xA9", false},
    {"[\xE2\x82\xAC]", "\xE2\x82\xAC", true},
    {"[\\]]", "]", true},
    {"[\\]]", "\\", false},
    {"[\\-]", "-", true},
    {"[a\\-z]", "-", true},
    {"[a\\-z]", "z", true},
    {"[a\\-z]", "b", false},
    {"[\\]-a]", "_", true},
    {"[\\]-a]", "b", false},
    {"[a-\\z]", "m", true},
    {"[\\^a]", "^", true},
    {"[\\\\]", "\\", true},
    {"[*?]", "*", true},
    {"[*?]", "a", false},
    {"[/]", "/", true},
    {"x[/]y", "x/y", true},
    {"[a/]", "/", true},
    {"[^a]", "/", true},
    {"[!a]", "!", true},
    {"[!a]", "b", false},
    {"[[]", "[", true},
    // Escapes.
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"\\*", "", false},
    {"\\?", "?", true},
    {"\\?", "a", false},
    {"\\[a]", "[a]", true},
    {"\\[a]", "a", false},
    {"\\\\", "\\", true},
    {"\\a", "a", true},
    {"\\a", "\\a", false},
    {"a\\/b", "a/b", true},
    {"\\\xC3\xA9", "\xC3\xA9", true},
    {"\\\xC3\xA9", "\xC3", false},
    {"\\]", "]", true},
    {"]", "]", true},
    {"a-b", "a-b", true},
    {"^a", "^a", true},
    // Malformed patterns match nothing, not even what a prefix or the literal text would.
    {"[", "", false},
    {"[", "[", false},
    {"[a", "a", false},
    {"[a", "[a", false},
    {"nginx[", "nginx", false},
    {"nginx[", "nginx[", false},
    {"*[", "", false},
    {"*[a", "a", false},
    {"[^", "^", false},
    {"[^a", "b", false},
    {"[a-", "a", false},
    {"[a-b", "a", false},
    {"[\\]", "]", false},
    {"[\\", "\\", false},
    {"[]", "", false},
    {"[]", "[]", false},
    {"a[]", "a", false},
    {"[]]", "]", false},
    {"[]a]", "a", false},
    {"[^]", "^", false},
    {"[^]", "a", false},
    {"[^]]", "a", false},
    {"[z-a]", "z", false},
    {"[z-a]", "a", false},
    {"[z-a]", "m", false},
    {"x*[z-a]", "xz", false},
    {"[\xC3\xBF-\xC3\xA0]", "\xC3\xA9", false},
    {"[a-]", "a", false},
    {"[a-]", "-", false},
    {"[-a]", "a", false},
    {"[-]", "-", false},
    {"[a-b-c]", "a", false},
    {"[a--]", "a", false},
    {"a\\", "a", false},
    {"a\\", "a\\", false},
    {"\\", "", false},
    {"\\", "\\", false},
    {"*\\", "", false},
    {"nginx\\", "nginx", false},
    {"[a]b[", "ab", false},
    {"[a]b\\", "ab", false},
    // A greedy star walk that keeps only the last star fails these, because a class or a
    // literal '/' takes a character that the earlier star may not cross.
    {"*[a/]*b", "a/b", true},
    {"*[^x]*c", "a/c", true},
    {"a*[a/]*", "aa/", true},
    {"*[/a]*[/a]*b", "a/a/b", true},
    {"*[/a]*b", "a/a/b", false},
    {"*[/a]*[/a]*b", "xa/b", true},
    {"*[/]*", "/", true},
    {"*[/]*", "ab/cd", true},
    {"*[/]*", "a/b/c", false},
    {"*?[/]*?", "ab/cd", true},
    {"*a*/b", "a/a/b", false},
    {"*\\/*[/b]", "x/yb", true},
};

// The same test body as for the catalogue rows, under the prefix Language, so a failure tells
// which table it came from.
INSTANTIATE_TEST_SUITE_P(Language, Matcher, ::testing::ValuesIn(kLanguageCases));

TEST(Matcher, MalformedPatternsAreInvalid) {
    // matches() returning false cannot tell a malformed pattern from a plain mismatch, so valid()
    // is asked directly. The list covers an unclosed class, a class without items, a reversed
    // range, a '-' with no end point beside it, and a backslash with nothing after it.
    for (const char* malformed : {"[", "[a", "[^", "[]", "[^]", "[z-a]", "[a-]", "[-a]", "a\\",
                                  "\\", "[\\", "[a-b-c]", "x[a", "*[]*"}) {
        EXPECT_FALSE(quorvane::Pattern(malformed).valid()) << shown(malformed);
    }
    // The near relatives of the malformed ones: the same characters are fine once escaped, and a
    // ']' outside a class is an ordinary character. The empty pattern is valid too, and matches
    // the empty name.
    for (const char* wellFormed :
         {"", "a", "*", "[a]", "[^a]", "[a-z]", "[\\]]", "[\\-]", "\\\\", "]"}) {
        EXPECT_TRUE(quorvane::Pattern(wellFormed).valid()) << shown(wellFormed);
    }
}

TEST(Matcher, ManyStarsAgainstALongNameGiveTheRightAnswer) {
    // Each star can share out the run of a's in many ways. A matcher that tried these by
    // backtracking would need an impractical number of steps on 10000 characters, so this test
    // also guards the running time, though it sets no explicit limit.
    const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*b";
    const std::string as(10000, 'a');
    // The costly direction: there is no b, so every way of dividing the a's has to be ruled out.
    EXPECT_FALSE(quorvane::matchName(pattern, as));
    EXPECT_TRUE(quorvane::matchName(pattern, as + "b"));
    // The b is there, but behind a '/' that no star may take and no other token of the pattern
    // accepts.
    EXPECT_FALSE(quorvane::matchName(pattern, as + "/b"));
    // The final '/' is a literal that the name does not contain, so the mismatch shows at the very
    // end.
    EXPECT_FALSE(quorvane::matchName("*?*?*?*?*?*?*?*?*?*?/", as));
    EXPECT_TRUE(quorvane::matchName("*?*?*?*?*?*?*?*?*?*?", as));
}

TEST(Matcher, LongPatterns) {
    // More tokens than fit in the matcher's fixed state sets.
    const std::string questions(300, '?');
    // Each '?' takes exactly one character, so 300 of them fit a name of 300 and neither 299 nor
    // 301, as the next two checks show.
    EXPECT_TRUE(quorvane::matchName(questions, std::string(300, 'x')));
    EXPECT_FALSE(quorvane::matchName(questions, std::string(299, 'x')));
    EXPECT_FALSE(quorvane::matchName(questions, std::string(301, 'x')));
    // Stars in a row mean the same as one star, and all of them may be empty, which is why "b"
    // alone matches below.
    const std::string stars = std::string(500, '*') + "b";
    EXPECT_TRUE(quorvane::matchName(stars, "aaab"));
    EXPECT_TRUE(quorvane::matchName(stars, "b"));
    EXPECT_FALSE(quorvane::matchName(stars, "aaa"));
    // Five hundred stars are no more able to cross a '/' than one.
    EXPECT_FALSE(quorvane::matchName(stars, "a/b"));
    std::string literal(200, 'a');
    EXPECT_TRUE(quorvane::matchName(literal + "*", literal + "zz"));
    // One character short of the literal part; the star can add characters but not stand in for a
    // missing one.
    EXPECT_FALSE(quorvane::matchName(literal + "*", std::string(199, 'a')));
    // Exactly at the fixed-size boundary: 127, 128 and 129 tokens.
    for (const std::size_t count : {127u, 128u, 129u}) {
        // An off-by-one in choosing between the fixed sets and larger ones would show at one of
        // these three counts. The name one character shorter, in the next check, ensures that the
        // last token is really required.
        EXPECT_TRUE(quorvane::matchName(std::string(count, '?'), std::string(count, 'q'))) << count;
        EXPECT_FALSE(quorvane::matchName(std::string(count, '?'), std::string(count - 1, 'q')))
            << count;
    }
}

TEST(Matcher, CompiledPatternIsReusable) {
    // One object, const, used three times with a miss between two matches: an earlier call must
    // leave nothing behind that changes a later answer.
    const quorvane::Pattern pattern("php*-fpm");
    EXPECT_TRUE(pattern.matches("php8.2-fpm"));
    EXPECT_FALSE(pattern.matches("php/8-fpm"));
    EXPECT_TRUE(pattern.matches("php-fpm"));
}

// ---------------------------------------------------------------------------------------------
// Differential check against a direct recursive reading of the language, over a small
// alphabet of single-byte characters (fixed seed, so every run tries the same cases).

// Reads one class end point at `at`; false when there is none.
bool classEndPoint(const std::string& p, std::size_t& at, char& out) {
    // An unescaped '-' or ']' cannot be an end point. This one rule makes "[]", "[-a]", "[a-]" and
    // "[a--]" malformed without a special case for each.
    if (at >= p.size() || p[at] == '-' || p[at] == ']') return false;
    if (p[at] == '\\') {
        // Steps past the backslash; when nothing follows, as in "[\\", there is no end point. `at`
        // has then already moved, which does no harm because the callers give up at once.
        if (++at >= p.size()) return false;
    }
    // Whatever follows a backslash is taken literally, '-' and ']' included. `at` is left just
    // behind the end point, where the caller looks for a '-' or the closing bracket.
    out = p[at++];
    return true;
}

// The class starting at `p[at] == '['`: where it ends (after ']') and whether `c` is in it;
// false when it is malformed.
bool readClass(const std::string& p, std::size_t at, char c, std::size_t& end, bool& member) {
    ++at;
    bool negated = false;
    // A '^' negates just in this first place; in "[a^]" it is an ordinary item, and in "[^^]" the
    // second one is.
    if (at < p.size() && p[at] == '^') {
        negated = true;
        ++at;
    }
    bool inside = false;
    // Counted so that ']' can close the class after at least one item. In "[]" the count is still
    // 0 at the ']', so it is read as an end point, refused there, and the class is malformed.
    int items = 0;
    for (;;) {
        // The pattern ran out before the closing bracket.
        if (at >= p.size()) return false;
        if (p[at] == ']' && items > 0) break;
        char low = 0;
        if (!classEndPoint(p, at, low)) return false;
        // A single character is treated as a range from itself to itself.
        char high = low;
        // A '-' behind an end point always opens a range. In "[a-b-c]" the item a-b is complete
        // when the second '-' comes, so that '-' is read as the start of a new item and refused.
        if (at < p.size() && p[at] == '-') {
            ++at;
            if (!classEndPoint(p, at, high) ||
                static_cast<unsigned char>(high) < static_cast<unsigned char>(low)) {
                return false;
            }
        }
        // Goes on reading after a hit, because a later item can still make the whole class
        // malformed. The plain char comparison is enough here, as the patterns and names passed to
        // this reading are ASCII.
        inside = inside || (c >= low && c <= high);
        ++items;
    }
    // Here `at` stands on the closing ']'. Both results are set on success alone; on a false
    // return the caller's values stay as they were.
    end = at + 1;
    // Flips the answer for a negated class: for "[^a-b]" and 'b', inside and negated are both
    // true, so the character is not a member.
    member = inside != negated;
    return true;
}

bool referenceValid(const std::string& p) {
    // The step depends on what is read (one character, an escape of two, a whole class), so the
    // loop header has none.
    for (std::size_t at = 0; at < p.size();) {
        if (p[at] == '\\') {
            if (at + 1 >= p.size()) return false;
            // Jumps over the escaped character as well, so the '[' in "\\[a]" does not open a
            // class and the later ']' is plain text.
            at += 2;
        } else if (p[at] == '[') {
            std::size_t end = 0;
            bool member = false;
            // The 'a' is arbitrary: whether a class is well formed does not depend on the
            // character tested, and member is not used.
            if (!readClass(p, at, 'a', end, member)) return false;
            at = end;
        } else {
            ++at;
        }
    }
    return true;
}

// Answers whether the rest of p from pi matches the rest of s from si. It requires a valid
// pattern: the escape case reads p[pi + 1] and the class case ignores the result of readClass,
// both of which hold just after referenceValid has passed.
bool referenceMatch(const std::string& p, std::size_t pi, const std::string& s, std::size_t si) {
    // The whole name has to be used up, which is what makes "nginx" refuse "nginxx".
    if (pi == p.size()) return si == s.size();
    switch (p[pi]) {
    case '*':
        // Tries the star empty first, then one character longer each time. For "*b" and "ab": at k
        // = 0 the b meets 'a' and fails; 'a' is no '/', so at k = 1 the b fits and the name ends.
        // Every way out of the loop returns, so control does not fall into the next case.
        for (std::size_t k = si;; ++k) {
            if (referenceMatch(p, pi + 1, s, k)) return true;
            if (k == s.size() || s[k] == '/') return false;
        }
    case '?':
        // The bounds test comes first, so s[si] is not compared once the name has ended.
        return si < s.size() && s[si] != '/' && referenceMatch(p, pi + 1, s, si + 1);
    case '\\':
        return si < s.size() && s[si] == p[pi + 1] && referenceMatch(p, pi + 2, s, si + 1);
    case '[': {
        // A negated class needs a character too: "[^a]" does not match the empty name.
        if (si >= s.size()) return false;
        std::size_t end = 0;
        bool member = false;
        readClass(p, pi, s[si], end, member);
        // No test for '/' here: unlike '*' and '?', a class takes one if it is a member, as in
        // "[/]" or "[^a]".
        return member && referenceMatch(p, end, s, si + 1);
    }
    default:
        return si < s.size() && s[si] == p[pi] && referenceMatch(p, pi + 1, s, si + 1);
    }
}

bool reference(const std::string& pattern, const std::string& name) {
    // The order matters: the validity test shields referenceMatch from the malformed patterns it
    // cannot read, and it makes them match nothing, even where a prefix would have fitted.
    return referenceValid(pattern) && referenceMatch(pattern, 0, name, 0);
}

// Every string of length 0..maxLength over `alphabet`.
std::vector<std::string> allStrings(const std::string& alphabet, std::size_t maxLength) {
    // Starts from the empty string, the single one of length 0. For "ab" and length 2 the result
    // is "", a, b, aa, ab, ba, bb, with `from` moving from 0 to 1 to 3.
    std::vector<std::string> out{""};
    std::size_t from = 0;
    for (std::size_t length = 1; length <= maxLength; ++length) {
        // Fixed before anything is appended, so the loop extends the strings of the previous
        // length and not those it is adding itself.
        const std::size_t to = out.size();
        // Goes by index because push_back may move the vector's storage, which would invalidate
        // iterators.
        for (std::size_t i = from; i < to; ++i) {
            for (const char c : alphabet) out.push_back(out[i] + c);
        }
        from = to;
    }
    return out;
}

// The two-pointer walk that remembers only the last star: on a mismatch it lets that star
// take one more character, and gives up when the star would have to take a '/'.
bool greedyWalk(const std::string& p, const std::string& s) {
    std::size_t pi = 0;
    std::size_t si = 0;
    // npos means that no star has been met yet, so the first mismatch is final.
    std::size_t star = std::string::npos;
    // The first position of the name that the last star has not taken.
    std::size_t mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            // The star is entered as empty; any earlier star is forgotten here, which is the very
            // weakness this function is meant to demonstrate.
            star = pi++;
            mark = si;
            continue;
        }
        if (pi < p.size()) {
            std::size_t next = pi + 1;
            bool ok = false;
            if (p[pi] == '[') {
                // Sets `next` behind the class and `ok` to membership. As in referenceMatch, the
                // pattern has to be well formed, since the return value is ignored.
                readClass(p, pi, s[si], next, ok);
            } else if (p[pi] == '?') {
                ok = s[si] != '/';
            } else if (p[pi] == '\\') {
                ok = s[si] == p[pi + 1];
                next = pi + 2;
            } else {
                ok = s[si] == p[pi];
            }
            if (ok) {
                pi = next;
                ++si;
                continue;
            }
        }
        // On a mismatch the star takes s[mark] and the tokens behind it start afresh from the next
        // position, so si may move backwards here.
        if (star != std::string::npos && s[mark] != '/') {
            pi = star + 1;
            si = ++mark;
            continue;
        }
        return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The name is used up; stars left over match the empty rest, anything else in the pattern
    // means no match.
    return pi == p.size();
}

TEST(MatcherReference, CasesWhereTheGreedyWalkIsWrong) {
    // Why the matcher follows every reachable pattern position instead of backtracking to
    // the last star: these names match, and the greedy walk says they do not.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"*[a/]*b", "a/b"}, {"*[^x]*c", "a/c"}, {"a*[a/]*", "aa/"}, {"*[/a]*[/a]*b", "a/a/b"}};
    // "*[a/]*b" on "a/b": the first star stays empty, the class takes 'a', and the second star
    // begins at the '/'. The b does not fit there and that star may not take a '/', so the walk
    // gives up. The match needs the first star to take 'a' and the class to take the '/'.
    for (const auto& [pattern, name] : cases) {
        EXPECT_TRUE(reference(pattern, name)) << pattern << " " << name;
        // Keeps the examples meaningful: a pair that the greedy walk also got right would not show
        // why the matcher needs more than the last star.
        EXPECT_FALSE(greedyWalk(pattern, name)) << pattern << " " << name;
        EXPECT_TRUE(quorvane::matchName(pattern, name)) << pattern << " " << name;
    }
}

// Every character with a meaning in the language, plus two letters and '/', so that short strings
// reach all kinds of tokens and of malformed patterns.
const std::string kPatternAlphabet = "ab/*?[]^-\\";
// Holds '-' and ']' because these change their meaning between the inside and the outside of a
// class, and '/' because stars and '?' refuse it.
const std::string kNameAlphabet = "ab/-]";

TEST(MatcherReference, AgreesOnEveryShortPattern) {
    // Ten characters up to length 4 give 11111 patterns, and five up to length 3 give 156 names:
    // about 1.7 million pairs. One more character of pattern length would make that ten times as
    // many.
    const auto patterns = allStrings(kPatternAlphabet, 4);
    const auto names = allStrings(kNameAlphabet, 3);
    int disagreements = 0;
    for (const auto& pattern : patterns) {
        const quorvane::Pattern compiled(pattern);
        // Checked before any name is tried: when the two disagree on validity, every difference in
        // matching would just follow from that.
        ASSERT_EQ(compiled.valid(), referenceValid(pattern)) << shown(pattern);
        for (const auto& name : names) {
            // The count goes up on a mismatch alone, as && skips the increment otherwise. The
            // first 20 are printed in full and the rest counted, to keep the log readable.
            if (compiled.matches(name) != reference(pattern, name) && ++disagreements <= 20) {
                ADD_FAILURE() << "pattern " << shown(pattern) << " name " << shown(name)
                              << ": reference says " << reference(pattern, name);
            }
        }
    }
    EXPECT_EQ(disagreements, 0);
}

TEST(MatcherReference, AgreesOnGeneratedLongerCases) {
    // The standard fixes the sequence of mt19937 for a given seed. The cases are drawn with % and
    // not with a library distribution, whose results may differ between implementations.
    std::mt19937 random(20240531);
    // The string picked from must not be empty, as its size is the divisor.
    const auto pick = [&](const std::string& from) { return from[random() % from.size()]; };
    // Patterns biased towards stars and classes, names towards what they can match.
    const std::string patternBias = "ab/*?[]^-\\ab*[]ab*";
    int disagreements = 0;
    int matched = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string pattern;
        // One to ten characters: the random length is drawn once, when the loop starts.
        for (std::size_t n = 1 + random() % 10; n > 0; --n) pattern += pick(patternBias);
        const quorvane::Pattern compiled(pattern);
        ASSERT_EQ(compiled.valid(), referenceValid(pattern)) << shown(pattern);
        for (int k = 0; k < 16; ++k) {
            std::string name;
            // Zero to nine characters, so empty names occur as well.
            for (std::size_t n = random() % 10; n > 0; --n) name += pick(kNameAlphabet);
            const bool want = reference(pattern, name);
            matched += want ? 1 : 0;
            if (compiled.matches(name) != want && ++disagreements <= 20) {
                ADD_FAILURE() << "pattern " << shown(pattern) << " name " << shown(name)
                              << ": reference says " << want;
            }
        }
    }
    EXPECT_EQ(disagreements, 0);
    // Malformed patterns match nothing on either side, so agreement could come cheaply from cases
    // that are all false. This shows that enough true matches were compared; another seed or
    // another weighting of characters changes the count.
    EXPECT_GT(matched, 1000) << "the generated cases should include many matches";
}

// ---------------------------------------------------------------------------------------
// What comes from outside, made visible

// Whether `text` is valid UTF-8 with no control character, line or paragraph separator.
bool plainlyVisible(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        // Uses the project's own decoder: a value above 0x10FFFF, refused below, marks a byte that
        // is not part of valid UTF-8, so a character cut in half is noticed as well.
        const auto cp = quorvane::decodeAt(text, at);
        if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F) || cp.value == 0x2028 ||
            cp.value == 0x2029 || cp.value > 0x10FFFF) {
            return false;
        }
        at += cp.length;
    }
    return true;
}

// Each character that a terminal or a log reader could take for something else, as the bytes
// it is made of; everything else as it is.
TEST(Visible, ControlsSeparatorsAndBrokenBytesAsTheirBytes) {
    // Escapes are per byte and in lower-case hex, so the control U+009B, two bytes in UTF-8,
    // becomes "\\xc2\\x9b". A backslash already in the text stays as it is (last row), so the
    // result is for reading and cannot be turned back into the original bytes with certainty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"nginx", "nginx"},
        {"", ""},
        {"php8.2-fpm", "php8.2-fpm"},
        {"a\x1b[2Kb", "a\\x1b[2Kb"},
        {"bell\x07, nul"s + '\0' + "!", "bell\\x07, nul\\x00!"},
        {"tab\tline\nreturn\r", "tab\\x09line\\x0areturn\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\xc2\\x9b31m"},
        {"nel\xc2\x85", "nel\\xc2\\x85"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"\xc2\xa0nbsp \xc2\xa9", "\xc2\xa0nbsp \xc2\xa9"},  // no control: as it is
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9"},
        {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // their neighbours
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"lone\x9b", "lone\\x9b"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"cut\xc3", "cut\\xc3"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"back\\slash\\x41", "back\\slash\\x41"},
    };
    // The name `shown` hides the helper function of that name inside this loop, which is why the
    // texts are printed with PrintToString.
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(quorvane::visible(text), shown) << testing::PrintToString(text);
        // Checks the property itself besides the expected text, so a row with a mistaken
        // expectation cannot let a control character pass.
        EXPECT_TRUE(plainlyVisible(quorvane::visible(text))) << testing::PrintToString(text);
    }
}

// The manager's reason as one line: trimmed, each line break with the white space around it
// one space, made visible, and cut at the cap with "...", never inside a character or escape.
TEST(VisibleLine, OneLineWithinTheCap) {
    struct Case {
        std::string text;
        // In bytes of the result, the three dots included.
        std::size_t cap;
        std::string line;
    };
    // The row with cap 12 and an escape, traced: made visible, the text has 8 + 4 + 3 = 15 bytes,
    // so it must be cut, and 9 bytes remain beside the dots. The escape would fill bytes 9 to 12,
    // so the cut falls before it and the line has 11 bytes. In the last row the cap is too small
    // even for the dots, which are then cut themselves. A tab away from a line break is escaped,
    // not turned into a space.
    const std::vector<Case> cases{
        {"  Unit nginx.service is masked.\n", 100, "Unit nginx.service is masked."},
        {"Job failed.\r\nSee \"systemctl status\".\n\n", 100,
         "Job failed. See \"systemctl status\"."},
        {"a \n\n  b", 100, "a b"},
        {"\x1b[31mred\x1b[0m\x07 and\ttab", 100, "\\x1b[31mred\\x1b[0m\\x07 and\\x09tab"},
        {"x\xe2\x80\xa8y\xc2\x85z\x9b\xff", 100, "x\\xe2\\x80\\xa8y\\xc2\\x85z\\x9b\\xff"},
        {std::string(20, 'x'), 20, std::string(20, 'x')},
        {std::string(21, 'x'), 20, std::string(17, 'x') + "..."},
        {"abcdefgh\x1b"
         "xyz",
         12, "abcdefgh..."},                                       // not inside the escape
        {"abcdefg\xc3\xa9\xc3\xa9xyz", 12, "abcdefg\xc3\xa9..."},  // not inside the é
        {"abcdefgh\xc3\xa9xyz", 10, "abcdefg..."},
        {"abc", 2, ".."},
    };
    for (const auto& c : cases) {
        const std::string line = quorvane::visibleLine(c.text, c.cap);
        EXPECT_EQ(line, c.line) << testing::PrintToString(c.text) << " in " << c.cap;
        EXPECT_LE(line.size(), c.cap);
        // Would catch a line break left in or a character cut in half. Half an escape is plain
        // ASCII and passes here; the exact comparison above is what catches that.
        EXPECT_TRUE(plainlyVisible(line));
    }
}

// A visible text cut to a number of bytes ends on a whole character and a whole escape.
TEST(CutVisible, NeverInsideACharacterOrAnEscape) {
    const std::string text = quorvane::visible(
        "ab\xc3\xa9\x1b"
        "c\xe6\x97\xa5z");  // ab é \x1b c 日 z
    // The table below counts bytes of exactly this text: 2 for "ab", 2 for the é, 4 for the
    // escape, 1 for c, 3 for 日 and 1 for z, 13 in all.
    ASSERT_EQ(text, "ab\xc3\xa9\\x1bc\xe6\x97\xa5z");
    // The index is the cap. At 3 the é does not fit, so "ab" stays; from 5 to 7 the escape is
    // incomplete and is left out whole; at 8 it fits. Unlike visibleLine, the cut adds no dots.
    const std::vector<std::string> ends{"",
                                        "a",
                                        "ab",
                                        "ab",
                                        "ab\xc3\xa9",
                                        "ab\xc3\xa9",
                                        "ab\xc3\xa9",
                                        "ab\xc3\xa9",
                                        "ab\xc3\xa9\\x1b",
                                        "ab\xc3\xa9\\x1b"
                                        "c",
                                        "ab\xc3\xa9\\x1b"
                                        "c",
                                        "ab\xc3\xa9\\x1b"
                                        "c",
                                        "ab\xc3\xa9\\x1b"
                                        "c\xe6\x97\xa5",
                                        text};
    for (std::size_t cap = 0; cap < ends.size(); ++cap) {
        EXPECT_EQ(quorvane::cutVisible(text, cap), ends[cap]) << cap;
    }
    // A cap beyond the length changes nothing.
    EXPECT_EQ(quorvane::cutVisible(text, 100), text);
}

// A bound as the reasons and diagnostics give it: in the largest unit that states it whole.
TEST(DurationText, LargestWholeUnit) {
    using std::chrono::milliseconds;
    // 90'000 ms is a minute and a half, so it is given in seconds, and 1500 ms is no whole number
    // of seconds, so it stays in milliseconds. Zero would be whole in any unit and is given as "0
    // ms".
    const std::vector<std::pair<long long, std::string>> cases{
        {1'200'000, "20 min"}, {120'000, "2 min"}, {60'000, "1 min"}, {90'000, "90 s"},
        {5000, "5 s"},         {1000, "1 s"},      {1500, "1500 ms"}, {300, "300 ms"},
        {1, "1 ms"},           {0, "0 ms"}};
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(quorvane::durationText(milliseconds(ms)), text) << ms << " ms";
    }
}

}  // namespace
