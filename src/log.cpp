#include "log.hpp"

#include "sys.hpp"
#include "text.hpp"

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

// A diagnostic on standard error, with a fresh timestamp; given up, unsaid, when standard
// error has no room within `wait`.
void diagnose(std::string_view what, const Error& error, std::chrono::milliseconds wait) {
    std::string line = timestamp();
    line += ' ';
    line += what;
    line += ": ";
    line += error.text;
    line += '\n';
    writeAllWithin(STDERR_FILENO, line, wait);
}

std::string timedOut(std::chrono::milliseconds wait) {
    return "timed out after " + durationText(wait);
}

}  // namespace

std::string timestamp() {
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_REALTIME, &now));  // cannot fail for this clock
    return timestampOf(now.tv_sec);
}

std::string timestampOf(std::time_t seconds) {
    std::tm utc{};
    static_cast<void>(::gmtime_r(&seconds, &utc));  // fails only past the year 2^31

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

namespace {

// The event line `line` on standard output.
void writeInfo(std::string_view line, std::chrono::milliseconds wait) {
    // Only a stall is said: another failure to write (no reader any more) is ignored.
    if (!writeAllWithin(STDOUT_FILENO, line, wait) && errno == ETIMEDOUT) {
        diagnose("failed to write to standard output", Error{timedOut(wait)}, wait);
    }
}

// The event line `line` appended to the log file at `path`.
void writeFile(const std::string& path, std::string_view line, std::chrono::milliseconds wait) {
    // No O_CREAT: the file must already exist. The mode is passed all the same. O_NONBLOCK makes
    // a FIFO without a reader fail at once (ENXIO) instead of waiting for one, and one whose
    // reader stopped reading return at once, so that the wait for room stays bounded; a regular
    // file takes no notice of it.
    const UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!file.valid()) {
        diagnose("cannot append to log", errnoError("open " + path, errno), wait);
        return;
    }
    // One write, so that with O_APPEND the line lands whole next to other writers' lines. One
    // cut short (the disk filled, a size limit was reached) has its rest written once more,
    // whose failure then names the reason.
    if (!writeAllWithin(file.get(), line, wait)) {
        diagnose("failed to write to log",
                 errno == ETIMEDOUT ? Error{"write " + path + ": " + timedOut(wait)}
                                    : errnoError("write " + path, errno),
                 wait);
    }
}

}  // namespace

void logInfo(std::string_view message, std::chrono::milliseconds wait) {
    writeInfo(eventLine(message), wait);
}

void logFileAt(const std::string& path, std::string_view message, std::chrono::milliseconds wait) {
    writeFile(path, eventLine(message), wait);
}

void logFile(std::string_view message) { logFileAt(std::string(kLogPath), message); }

void logBothAt(const std::string& path, std::string_view message, std::chrono::milliseconds wait) {
    // Timed once, when the outcome is known: however long standard output keeps it waiting,
    // the file's line carries the same time.
    const std::string line = eventLine(message);
    writeInfo(line, wait);
    writeFile(path, line, wait);
}

void logBoth(std::string_view message) { logBothAt(std::string(kLogPath), message); }

void logDiagnostic(std::string_view message, std::chrono::milliseconds wait) {
    writeAllWithin(STDERR_FILENO, eventLine(message), wait);
}

}  // namespace quorvane
