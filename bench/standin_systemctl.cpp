// The systemctl the benchmarks run: as small and quick as a program can be, so that what is
// measured around it is the caller's cost. Linked statically; no iostream, no allocation.
//
//   list-unit-files ...  prints QBENCH_LINES lines (default 0) in the service manager's
//                        layout; every 50th names a unit that a catalogue pattern matches
//   is-failed ...        exits 1 (the unit has not failed)
//   anything else        exits 0

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* kMatching[] = {"nginx", "php8.2-fpm", "postgresql@16-main", "redis-server",
                                     "docker"};

char buffer[1 << 16];
std::size_t used = 0;

void flush() {
    std::size_t done = 0;
    while (done < used) {
        const ssize_t n = ::write(STDOUT_FILENO, buffer + done, used - done);
        if (n <= 0) std::_Exit(2);
        done += static_cast<std::size_t>(n);
    }
    used = 0;
}

void put(const char* text, std::size_t length) {
    if (used + length > sizeof buffer) flush();
    std::memcpy(buffer + used, text, length);
    used += length;
}

void put(const char* text) { put(text, std::strlen(text)); }

// One listing line; `index` gives a plausible, distinct name.
void line(unsigned long index) {
    if (index % 50 == 49) {
        put(kMatching[(index / 50) % (sizeof kMatching / sizeof kMatching[0])]);
    } else {
        char digits[24];
        char* end = digits + sizeof digits;
        char* at = end;
        do {
            *--at = static_cast<char>('0' + index % 10);
            index /= 10;
        } while (index != 0);
        put("app-worker-");
        put(at, static_cast<std::size_t>(end - at));
    }
    put(".service                               enabled         enabled\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "list-unit-files") == 0) {
        const char* lines = std::getenv("QBENCH_LINES");
        const unsigned long count = lines == nullptr ? 0 : std::strtoul(lines, nullptr, 10);
        for (unsigned long i = 0; i < count; ++i) line(i);
        flush();
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "is-failed") == 0) return 1;
    return 0;
}
