// A fast stand-in for systemctl, for soaks: it records nothing and reads no files.
// "list-unit-files ..." prints a fixed listing of three catalogue units and exits 0,
// "list-units ..." prints nothing and exits 0 (no template instance loaded), as a manager
// does; every other call exits 1 (so "is-failed" finds every unit healthy).

#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    static const char kListing[] =
        "nginx.service enabled enabled\n"
        "php8.2-fpm.service enabled enabled\n"
        "postgresql@16-main.service enabled enabled\n"
        "cron.service enabled enabled\n";
    if (argc > 1 && std::strcmp(argv[1], "list-unit-files") == 0) {
        return ::write(STDOUT_FILENO, kListing, sizeof kListing - 1) ==
                       static_cast<ssize_t>(sizeof kListing - 1)
                   ? 0
                   : 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "list-units") == 0) {
        return 0;
    }
    return 1;
}
