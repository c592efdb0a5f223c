#include "text.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace quorvane {

namespace {

// One past the last Unicode code point, 0x10FFFF, so a value built on it can never equal that of a
// real character.
constexpr std::uint32_t kInvalidBase = 0x110000;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Needs `at` below text.size(), as the lead byte is read unchecked. A malformed sequence uses up
// one byte and yields kInvalidBase plus that byte: 0xFF gives 0x1100FF. Callers therefore always
// move forward, and a bad byte in a pattern equals only the same bad byte in a name.
CodePoint decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    const CodePoint invalid{kInvalidBase + lead, 1};
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and leads
    // above 0xF4 because they would pass 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1FU;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0FU;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07U;
        minimum = 0x10000;
    } else {
        return invalid;
    }
    // Must come before the loop, which reads length - 1 bytes past the lead.
    if (text.size() - at < length) {
        return invalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) {
            return invalid;
        }
        value = (value << 6) | (byte(i) & 0x3FU);
    }
    // The length alone does not prove the form valid: E0 80 80 has three well-formed bytes but
    // decodes to 0, below the minimum 0x800. Surrogates, 0xD800 to 0xDFFF, are refused too.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return invalid;
    }
    return {value, length};
}

// Takes a decoded value, not a byte: a lone byte 0x85 arrives from decodeAt as 0x110085 and is no
// space, while C2 85 arrives as 0x85 and is one.
bool isUnicodeSpace(std::uint32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The result is a view into `line`, so callers can compare its end with the line's end to learn
// whether the field may have been cut. With no field the view is empty and points nowhere, so test
// for empty before using its data().
std::string_view firstField(std::string_view line) {
    std::size_t at = 0;
    std::size_t start = std::string_view::npos;
    while (at < line.size()) {
        // Plain ASCII letters and digits are by far the most common: skip decoding them.
        const auto byte = static_cast<unsigned char>(line[at]);
        const CodePoint cp = byte > 0x20 && byte < 0x7F ? CodePoint{byte, 1} : decodeAt(line, at);
        if (isUnicodeSpace(cp.value)) {
            if (start != std::string_view::npos) {
                return line.substr(start, at - start);
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += cp.length;
    }
    return start == std::string_view::npos ? std::string_view{} : line.substr(start);
}

// Keeps held_ at no more than cap_, which the subtraction relies on to stay above zero. With a cap
// of 4096 and 4090 bytes held, a part of 10 adds 6 and sets cut_; a part that fits exactly leaves
// cut_ alone.
void LineReader::hold(std::string_view part) {
    const std::size_t room = cap_ - held_.size();
    if (part.size() > room) {
        part = part.substr(0, room);
        cut_ = true;
    }
    held_.append(part);
}

// Each early return skips the last statement, which sets valid_, so tokens gathered before the
// error are never used for matching.
Pattern::Pattern(std::string_view pattern) {
    std::size_t at = 0;
    const auto next = [&]() {
        const CodePoint cp = decodeAt(pattern, at);
        at += cp.length;
        return cp.value;
    };
    while (at < pattern.size()) {
        const std::uint32_t cp = next();
        if (cp == '*') {
            tokens_.push_back({Token::star, 0, 0, 0});
        } else if (cp == '?') {
            tokens_.push_back({Token::any, 0, 0, 0});
        } else if (cp == '\\') {
            if (at >= pattern.size()) {
                return;  // trailing backslash
            }
            tokens_.push_back({Token::literal, next(), 0, 0});
        } else if (cp == '[') {
            // The class owns a run of ranges_ that starts at the present end, so its ranges must
            // be appended before another class begins.
            Token token{Token::classIn, 0, ranges_.size(), 0};
            if (at < pattern.size() && pattern[at] == '^') {
                token.kind = Token::classOut;
                ++at;
            }
            // One class end point: any character but an unescaped '-' or ']'.
            const auto endPoint = [&](std::uint32_t& out) {
                if (at >= pattern.size()) {
                    return false;
                }
                const std::uint32_t c = next();
                if (c == '-' || c == ']') {
                    return false;
                }
                if (c == '\\') {
                    // cppcheck-suppress identicalConditionAfterEarlyExit ; next() has moved `at` on
                    if (at >= pattern.size()) {
                        return false;
                    }
                    out = next();
                    return true;
                }
                out = c;
                return true;
            };
            for (;;) {
                if (at >= pattern.size()) {
                    return;  // unclosed class
                }
                // A ']' closes the class only after at least one range; in "[]" it reaches
                // endPoint instead, which refuses it.
                if (pattern[at] == ']' && token.rangeCount > 0) {
                    ++at;
                    break;
                }
                Range range{};
                if (!endPoint(range.low)) {
                    return;  // empty class, or a stray '-'
                }
                // A single character is a range of one; "[a-cx]" gives a to c and x to x.
                range.high = range.low;
                if (at < pattern.size() && pattern[at] == '-') {
                    ++at;
                    if (!endPoint(range.high) || range.high < range.low) {
                        return;  // bad range
                    }
                }
                ranges_.push_back(range);
                ++token.rangeCount;
            }
            tokens_.push_back(token);
        } else {
            tokens_.push_back({Token::literal, cp, 0, 0});
        }
    }
    // An ASCII byte of a name is always a character of its own, so these byte comparisons
    // agree with the walk over decoded characters.
    const auto asciiLiteral = [](const Token& token) {
        return token.kind == Token::literal && token.value < 0x80;
    };
    std::size_t head = 0;
    while (head < tokens_.size() && asciiLiteral(tokens_[head])) {
        prefix_ += static_cast<char>(tokens_[head++].value);
    }
    // Stops at `head`, so no token counts in both strings: "a*b" gives "a" and "b", while "abc"
    // gives the prefix "abc" and an empty suffix.
    for (std::size_t tail = tokens_.size(); tail > head && asciiLiteral(tokens_[tail - 1]);
         --tail) {
        suffix_.insert(suffix_.begin(), static_cast<char>(tokens_[tail - 1].value));
    }
    valid_ = true;
}

// Tests one token against one character. Stars are handled in matches before this is called. '?'
// refuses '/', but a negated class takes it unless its ranges hold it.
bool Pattern::accepts(const Token& token, std::uint32_t cp) const {
    switch (token.kind) {
    case Token::literal:
        return cp == token.value;
    case Token::any:
        return cp != '/';
    case Token::star:
        return false;
    case Token::classIn:
    case Token::classOut: {
        bool inside = false;
        for (std::size_t i = 0; i < token.rangeCount && !inside; ++i) {
            const Range& range = ranges_[token.firstRange + i];
            inside = cp >= range.low && cp <= range.high;
        }
        return inside == (token.kind == Token::classIn);
    }
    }
    return false;
}

bool Pattern::matches(std::string_view name) const {
    // The size test stops prefix and suffix from sharing bytes: "ab*ba" must not take "aba", which
    // starts and ends correctly but has 3 bytes where 4 are needed.
    if (!valid_ || !name.starts_with(prefix_) || !name.ends_with(suffix_) ||
        name.size() < prefix_.size() + suffix_.size()) {
        return false;
    }
    // The set of pattern positions reachable after each character of the name, walked
    // forward once: no backtracking, so many stars cost no more than one.
    const std::size_t states = tokens_.size() + 1;
    constexpr std::size_t kInline = 128;
    std::array<bool, 2 * kInline> inlineSets;  // only the first `states` of each half are used
    std::unique_ptr<bool[]> heapSets;
    bool* current = inlineSets.data();
    if (states > kInline) {
        heapSets = std::make_unique<bool[]>(2 * states);
        current = heapSets.get();
    }
    bool* following = current + (states > kInline ? states : kInline);
    std::fill(current, current + states, false);

    // Adds state `i` and every state a star lets it skip to.
    const auto close = [&](bool* set, std::size_t i) {
        for (;;) {
            set[i] = true;
            if (i == tokens_.size() || tokens_[i].kind != Token::star) {
                return;
            }
            ++i;
        }
    };
    close(current, 0);

    std::size_t at = 0;
    while (at < name.size()) {
        const CodePoint cp = decodeAt(name, at);
        at += cp.length;
        bool alive = false;
        std::fill(following, following + states, false);
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (!current[i]) {
                continue;
            }
            const Token& token = tokens_[i];
            if (token.kind == Token::star) {
                if (cp.value != '/') {
                    // The star keeps its own state, ready to take further characters, and opens
                    // those after it.
                    close(following, i);
                    alive = true;
                }
            } else if (accepts(token, cp.value)) {
                close(following, i + 1);
                alive = true;
            }
        }
        // With no state left, no later character can bring one back.
        if (!alive) {
            return false;
        }
        std::swap(current, following);
    }
    // True only if the whole pattern is used up where the name ends; an empty name thus matches ""
    // and "*".
    return current[tokens_.size()];
}

// Compiles the pattern on each call; for many names, keep a Pattern.
bool matchName(std::string_view pattern, std::string_view name) {
    return Pattern(pattern).matches(name);
}

namespace {

// Whether a character, as decodeAt gives it, is shown as its bytes in "\xNN": a control
// character (C0, DEL, C1), a line or paragraph separator, or a byte that is not UTF-8.
bool shownAsBytes(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp >= kInvalidBase;
}

void appendEscaped(std::string& out, std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
}

// Calls `piece` with each character of `text` as it is shown: its own bytes, or "\xNN" for
// each of them.
template <typename Piece>
void forEachShown(std::string_view text, Piece&& piece) {
    std::string escaped;
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const CodePoint cp = byte >= 0x20 && byte < 0x7F ? CodePoint{byte, 1} : decodeAt(text, at);
        const std::string_view bytes = text.substr(at, cp.length);
        at += cp.length;
        if (shownAsBytes(cp.value)) {
            escaped.clear();
            appendEscaped(escaped, bytes);
            piece(std::string_view(escaped), cp.value);
        } else {
            piece(bytes, cp.value);
        }
    }
}

}  // namespace

std::string visible(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (plain) {
        return std::string(text);
    }
    std::string shown;
    shown.reserve(text.size());
    forEachShown(text, [&](std::string_view piece, std::uint32_t) { shown += piece; });
    return shown;
}

std::string_view cutVisible(std::string_view text, std::size_t cap) {
    if (text.size() <= cap) {
        return text;
    }
    std::size_t at = cap;  // the first byte left out: never one inside a character
    while (at > 0 && isContinuation(static_cast<unsigned char>(text[at]))) {
        --at;
    }
    // Nor inside an escape.
    const std::size_t escape = at == 0 ? std::string_view::npos : text.rfind("\\x", at - 1);
    if (escape != std::string_view::npos && escape + 4 > at) {
        at = escape;
    }
    return text.substr(0, at);
}

std::string visibleLine(std::string_view text, std::size_t cap) {
    constexpr std::string_view cut = "...";
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    // Each piece whole: a character, its escape, or the space a line break became; where the
    // line would pass the cap, it ends with whole pieces and the mark.
    std::string line;
    line.reserve(std::min(text.size(), cap));
    std::vector<std::size_t> ends;  // where each piece of `line` ends
    bool full = false;
    bool afterBreak = false;
    forEachShown(text, [&](std::string_view piece, std::uint32_t cp) {
        if (full) {
            return;
        }
        if (cp == '\n' || cp == '\r') {
            // A line break, with the white space around it, is one space.
            if (afterBreak) {
                return;
            }
            while (!line.empty() && line.back() == ' ') {
                line.pop_back();
                ends.pop_back();
            }
            piece = " ";
            afterBreak = true;
        } else if (afterBreak && (cp == ' ' || cp == '\t')) {
            return;
        } else {
            afterBreak = false;
        }
        if (line.size() + piece.size() > cap) {
            while (!ends.empty() && ends.back() + cut.size() > cap) {
                ends.pop_back();
            }
            line.resize(ends.empty() ? 0 : ends.back());
            line += cut.substr(0, cap - line.size());
            full = true;
            return;
        }
        line += piece;
        ends.push_back(line.size());
    });
    return line;
}

// Uses the largest unit that divides evenly, so nothing is rounded: 120000 gives "2 min", 90000
// "90 s" and 1500 "1500 ms". Zero divides by everything, so it is kept out of the first two and
// gives "0 ms".
std::string durationText(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    if (ms != 0 && ms % 60'000 == 0) {
        return std::to_string(ms / 60'000) + " min";
    }
    if (ms != 0 && ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

}  // namespace quorvane
