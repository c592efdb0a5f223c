// Differential fuzz target for the whole-name pattern matcher. The input is a pattern, a NUL
// byte and a name; quorvane::Pattern must agree with the plain recursive matcher below, both
// on whether the pattern is well formed and on whether it matches the name.
//
// The language: '*' matches any run of characters but '/', '?' one character but '/',
// "[...]" a class of single characters and ranges "a-z" (negated by a leading '^', never
// empty; it may match '/'), '\' makes the next character literal (inside classes too), and
// every other character matches itself. A malformed pattern (unclosed or empty class, a
// range whose end is below its start, an unescaped '-' or ']' where a class character is
// due, a trailing '\') matches nothing. Characters are the code points of the UTF-8 text,
// a byte that starts no valid sequence being one character by itself.

#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Text = std::vector<std::uint32_t>;

Text decode(std::string_view text) {
    Text out;
    for (std::size_t at = 0; at < text.size();) {
        const quorvane::CodePoint cp = quorvane::decodeAt(text, at);
        out.push_back(cp.value);
        at += cp.length;
    }
    return out;
}

// One element of the pattern: what it matches and where the next element starts.
struct Element {
    enum Kind { literal, any, star, charClass } kind = literal;
    std::uint32_t value = 0;
    bool negated = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::size_t next = 0;
};

// A class character at `at`: escaped or plain, never an unescaped '-' or ']'.
std::optional<std::uint32_t> classChar(const Text& p, std::size_t& at) {
    if (at == p.size() || p[at] == '-' || p[at] == ']') {
        return std::nullopt;
    }
    if (p[at] == '\\') {
        if (++at == p.size()) {
            return std::nullopt;
        }
    }
    return p[at++];
}

// The element that starts at `at` (< p.size()); nothing when it is malformed.
std::optional<Element> element(const Text& p, std::size_t at) {
    Element e;
    const std::uint32_t c = p[at++];
    if (c == '*') {
        e.kind = Element::star;
    } else if (c == '?') {
        e.kind = Element::any;
    } else if (c == '\\') {
        if (at == p.size()) {
            return std::nullopt;
        }
        e.value = p[at++];
    } else if (c == '[') {
        e.kind = Element::charClass;
        if (at < p.size() && p[at] == '^') {
            e.negated = true;
            ++at;
        }
        while (at == p.size() || p[at] != ']' || e.ranges.empty()) {
            const auto low = classChar(p, at);
            if (!low) {
                return std::nullopt;
            }
            auto high = low;
            if (at < p.size() && p[at] == '-') {
                ++at;
                high = classChar(p, at);
                if (!high || *high < *low) {
                    return std::nullopt;
                }
            }
            e.ranges.emplace_back(*low, *high);
        }
        ++at;  // the closing ']'
    } else {
        e.value = c;
    }
    e.next = at;
    return e;
}

bool wellFormed(const Text& p) {
    for (std::size_t at = 0; at < p.size();) {
        const auto e = element(p, at);
        if (!e) {
            return false;
        }
        at = e->next;
    }
    return true;
}

bool accepts(const Element& e, std::uint32_t c) {
    switch (e.kind) {
    case Element::literal:
        return c == e.value;
    case Element::any:
        return c != '/';
    case Element::star:
        return false;
    case Element::charClass:
        for (const auto& [low, high] : e.ranges) {
            if (c >= low && c <= high) {
                return !e.negated;
            }
        }
        return e.negated;
    }
    return false;
}

// Whether p[pi..] matches n[ni..] as a whole, by plain recursion; results are remembered
// per position pair only to keep runs of stars from taking exponential time.
struct Reference {
    const Text& p;
    const Text& n;
    std::vector<signed char> memo = std::vector<signed char>((p.size() + 1) * (n.size() + 1), -1);

    bool match(std::size_t pi, std::size_t ni) {
        signed char& known = memo[pi * (n.size() + 1) + ni];
        if (known < 0) {
            known = compute(pi, ni) ? 1 : 0;
        }
        return known == 1;
    }

    bool compute(std::size_t pi, std::size_t ni) {
        if (pi == p.size()) {
            return ni == n.size();
        }
        const Element e = *element(p, pi);  // the pattern is well formed
        if (e.kind == Element::star) {
            for (std::size_t k = ni;; ++k) {
                if (match(e.next, k)) {
                    return true;
                }
                if (k == n.size() || n[k] == '/') {
                    return false;
                }
            }
        }
        return ni < n.size() && accepts(e, n[ni]) && match(e.next, ni + 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1024) {
        return -1;  // longer inputs find nothing new and slow the reference down
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes as text
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view name =
        split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    const Text p = decode(pattern);
    const Text n = decode(name);
    const bool valid = wellFormed(p);
    const bool expected = valid && Reference{p, n}.match(0, 0);

    const quorvane::Pattern compiled(pattern);
    if (compiled.valid() != valid) {
        std::fprintf(stderr, "well-formedness differs: matcher %d, reference %d\n",
                     compiled.valid() ? 1 : 0, valid ? 1 : 0);
        std::abort();
    }
    const bool actual = compiled.matches(name);
    if (actual != expected || quorvane::matchName(pattern, name) != expected) {
        std::fprintf(stderr, "match differs: matcher %d, reference %d\n", actual ? 1 : 0,
                     expected ? 1 : 0);
        std::abort();
    }
    return 0;
}
