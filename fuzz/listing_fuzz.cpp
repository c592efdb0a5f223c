// Fuzz target for the listing parser. For any output of the listing command, parseListing
// must give one name per line that holds a non-white-space character, in order, except for
// lines whose first field holds a NUL or does not fit in the held beginning of the line
// (kListingLineCap bytes); each name must be that line's first field, less a ".service"
// ending when the field had one:
//   name + (field ends with ".service" ? ".service" : "") == field.
// So a name is empty only when its field was exactly ".service", and no name holds white
// space or a NUL. (A ".service" ending can remain: "a.service.service" yields "a.service".)
// The first fields are found here independently, one decoded code point at a time.

#include "systemd.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSuffix = ".service";

[[noreturn]] void fail(const char* what, std::size_t index) {
    std::fprintf(stderr, "listing invariant broken at name %zu: %s\n", index, what);
    std::abort();
}

// The first run of non-white-space code points of `line`, or an empty view.
std::string_view referenceField(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        const quorvane::CodePoint cp = quorvane::decodeAt(line, at);
        if (!quorvane::isUnicodeSpace(cp.value)) {
            break;
        }
        at += cp.length;
    }
    const std::size_t start = at;
    while (at < line.size()) {
        const quorvane::CodePoint cp = quorvane::decodeAt(line, at);
        if (quorvane::isUnicodeSpace(cp.value)) {
            break;
        }
        at += cp.length;
    }
    return line.substr(start, at - start);
}

bool holdsSpace(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const quorvane::CodePoint cp = quorvane::decodeAt(text, at);
        if (quorvane::isUnicodeSpace(cp.value)) {
            return true;
        }
        at += cp.length;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes as text
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = quorvane::parseListing(output);

    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string_view line = output.substr(start, end - start);
        const std::string_view head = line.substr(0, quorvane::kListingLineCap);
        const std::string_view field = referenceField(head);
        const bool fits =
            line.size() <= head.size() || field.data() + field.size() < head.data() + head.size();
        if (!field.empty() && fits && field.find('\0') == std::string_view::npos) {
            fields.push_back(field);
        }
        start = end + 1;
    }

    if (names.size() != fields.size()) {
        fail("count differs from the lines with a non-space character", names.size());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        const std::string_view field = fields[i];
        const bool stripped = field.ends_with(kSuffix);
        if (std::string(name) + (stripped ? std::string(kSuffix) : std::string()) != field) {
            fail("name is not the first field less a \".service\" ending", i);
        }
        if (name.empty() && field != kSuffix) {
            fail("empty name from a field other than \".service\"", i);
        }
        if (holdsSpace(name)) {
            fail("white space inside a name", i);
        }
    }
    return 0;
}
