#include "log.hpp"

#include "sys.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace quorvane {

namespace {

void appendTwoDigits(std::string& out, int value) {
    out += static_cast<char>('0' + (value / 10));
    out += static_cast<char>('0' + (value % 10));
}

// A diagnostic about the log file on standard error, with a fresh timestamp.
void diagnose(std::string_view what, const Error& error) {
    std::string line = timestamp();
    line += ' ';
    line += what;
    line += ": ";
    line += error.text;
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

// One write(2) of `data`, repeated only when interrupted before writing anything.
ssize_t writeOnce(int fd, std::string_view data) {
    ssize_t written = -1;
    do {
        written = ::write(fd, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    return written;
}

}  // namespace

std::string timestamp() {
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_REALTIME, &now));  // cannot fail for this clock
    std::tm utc{};
    static_cast<void>(::gmtime_r(&now.tv_sec, &utc));  // fails only past the year 2^31

    std::string out;
    out.reserve(20);
    const int year = utc.tm_year + 1900;
    out += static_cast<char>('0' + (year / 1000 % 10));
    out += static_cast<char>('0' + (year / 100 % 10));
    appendTwoDigits(out, year % 100);
    out += '-';
    appendTwoDigits(out, utc.tm_mon + 1);
    out += '-';
    appendTwoDigits(out, utc.tm_mday);
    out += 'T';
    appendTwoDigits(out, utc.tm_hour);
    out += ':';
    appendTwoDigits(out, utc.tm_min);
    out += ':';
    appendTwoDigits(out, utc.tm_sec);
    out += 'Z';
    return out;
}

std::string eventLine(std::string_view message) {
    std::string line = timestamp();
    line.reserve(line.size() + message.size() + 2);
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

void logInfo(std::string_view message) { writeAll(STDOUT_FILENO, eventLine(message)); }

void logFileAt(const std::string& path, std::string_view message) {
    // No O_CREAT: the file must already exist. The mode is passed all the same. O_NONBLOCK makes
    // a FIFO without a reader fail at once (ENXIO) instead of waiting for one; it is cleared
    // again, so that writes behave as they always do.
    UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!file.valid()) {
        diagnose("cannot append to log", errnoError("open " + path, errno));
        return;
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        diagnose("cannot append to log", errnoError("open " + path, errno));
        return;
    }
    const std::string line = eventLine(message);
    // One write, so that with O_APPEND the line lands whole next to other writers' lines.
    ssize_t written = writeOnce(file.get(), line);
    if (written >= 0 && static_cast<std::size_t>(written) < line.size()) {
        // Cut short (the disk filled, a size limit was reached): the rest once more, whose
        // failure then names the reason.
        const ssize_t rest =
            writeOnce(file.get(), std::string_view(line).substr(static_cast<std::size_t>(written)));
        written = rest < 0 ? rest : written + rest;
    }
    if (written < 0) {
        diagnose("failed to write to log", errnoError("write " + path, errno));
    } else if (static_cast<std::size_t>(written) != line.size()) {
        diagnose("failed to write to log", Error{"write " + path + ": short write"});
    }
}

void logFile(std::string_view message) { logFileAt(std::string(kLogPath), message); }

void logBothAt(const std::string& path, std::string_view message) {
    logInfo(message);
    logFileAt(path, message);
}

void logBoth(std::string_view message) { logBothAt(std::string(kLogPath), message); }

}  // namespace quorvane
