// Text: UTF-8 code points, Unicode white space, first fields, bounded lines, whole-name patterns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One decoded character: a code point, or for a byte that starts no valid UTF-8 sequence
// that byte alone, as 0x110000 + byte (so it equals only itself).
struct CodePoint {
    std::uint32_t value;
    std::size_t length;  // bytes taken, at least 1
};

// The character that starts at `text[at]` (at < text.size()).
CodePoint decodeAt(std::string_view text, std::size_t at);

// Whether `cp` is a Unicode White_Space character.
bool isUnicodeSpace(std::uint32_t cp);

// The first run of non-white-space characters of `line`; empty when there is none.
std::string_view firstField(std::string_view line);

// Cuts a stream of bytes into lines at '\n', holding at most `cap` bytes of a line that spans
// pieces: each line reaches the visitor as visit(head, whole), `head` its first `cap` bytes at
// most and `whole` whether that is all of it; the rest of a longer line is skipped.
class LineReader {
public:
    explicit LineReader(std::size_t cap) : cap_(cap) {}
    // Hands on every line that `piece` ends; lines inside the piece are not copied.
    template <typename Visit>
    void feed(std::string_view piece, Visit&& visit) {
        for (std::size_t newline = piece.find('\n'); newline != std::string_view::npos;
             newline = piece.find('\n')) {
            const std::string_view line = piece.substr(0, newline);
            piece.remove_prefix(newline + 1);
            if (held_.empty() && !cut_) {
                visit(line.substr(0, cap_), line.size() <= cap_);
            } else {
                hold(line);
                visit(std::string_view(held_), !cut_);
                held_.clear();
                cut_ = false;
            }
        }
        hold(piece);
    }
    // Hands on a last line that no newline ended, if there is one.
    template <typename Visit>
    void finish(Visit&& visit) {
        if (!held_.empty() || cut_) {
            visit(std::string_view(held_), !cut_);
            held_.clear();
            cut_ = false;
        }
    }

private:
    void hold(std::string_view part);  // keeps what fits under the cap, notes what does not
    std::string held_;
    std::size_t cap_;
    bool cut_ = false;
};

// A compiled whole-name pattern: `*` and `?` (neither matches '/'), classes `[a-z]` and
// `[^...]`, `\` escapes; a malformed pattern matches nothing.
class Pattern {
public:
    explicit Pattern(std::string_view pattern);
    [[nodiscard]] bool valid() const { return valid_; }
    // Whether the whole of `name` matches; time grows with name length times pattern length.
    [[nodiscard]] bool matches(std::string_view name) const;

    struct Range {
        std::uint32_t low;
        std::uint32_t high;
    };
    struct Token {
        enum Kind : std::uint8_t { literal, any, star, classIn, classOut } kind;
        std::uint32_t value;     // literal: the code point
        std::size_t firstRange;  // classes: their ranges in ranges_
        std::size_t rangeCount;
    };

private:
    [[nodiscard]] bool accepts(const Token& token, std::uint32_t cp) const;
    std::vector<Token> tokens_;
    std::vector<Range> ranges_;
    // The ASCII literals the pattern starts and ends with: a name lacking them cannot match,
    // which turns most names away before the full walk.
    std::string prefix_;
    std::string suffix_;
    bool valid_ = false;
};

// Whether `name` matches `pattern` as a whole.
bool matchName(std::string_view pattern, std::string_view name);

// `text` as the daemon writes what comes from outside (a unit name, what systemctl said): every
// character that a terminal or a log reader could take for something else written as "\xNN",
// one for each of its bytes: the C0 controls (U+0000 to U+001F), DEL, the C1 controls (U+0080
// to U+009F), U+2028 and U+2029, and each byte that starts no valid UTF-8 character. What is
// left is valid UTF-8 without a control character.
std::string visible(std::string_view text);

// The longest beginning of `text` (made by visible) of at most `cap` bytes that ends neither
// inside a character nor inside an escape.
std::string_view cutVisible(std::string_view text, std::size_t cap);

// `text` as one line for a log, made visible: white space at both ends dropped, each line break
// (CR or LF, and the white space around it) one space, and cut to at most `cap` bytes (then
// ending in "...", never inside a character or an escape).
std::string visibleLine(std::string_view text, std::size_t cap);

// A length of time in the largest unit that states it whole: "20 min", "5 s", "300 ms".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace quorvane
