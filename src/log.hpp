// The event log: timestamped event lines on standard output and in the log file.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace quorvane {

// The log file; it must exist, the program never creates it.
inline constexpr std::string_view kLogPath = "/var/log/quorvane.log";

// How long one line may wait for standard output, standard error or the log file when they
// have no room (a reader that stopped reading): then it is given up there, and said so.
inline constexpr std::chrono::milliseconds kOutputWait = std::chrono::seconds(5);

// The current wall-clock time in UTC, "YYYY-MM-DDTHH:MM:SSZ", fractions dropped.
std::string timestamp();

// The timestamp of `seconds` since the epoch.
std::string timestampOf(std::time_t seconds);

// "<timestamp> <message>\n" for the moment of the call.
std::string eventLine(std::string_view message);

// Writes one event line to standard output, waiting for room at most `wait`; a write error is
// ignored, a line given up after the wait is said on standard error.
void logInfo(std::string_view message, std::chrono::milliseconds wait = kOutputWait);

// Appends one event line to the log file; trouble goes to standard error.
void logFile(std::string_view message);

// logFile against another path (for tests), waiting for room at most `wait`.
void logFileAt(const std::string& path, std::string_view message,
               std::chrono::milliseconds wait = kOutputWait);

// logInfo, then logFile, with one event line for both, timed when the call is made: the one
// reporting call.
void logBoth(std::string_view message);

// logBoth against another log path (for tests), each line waiting for room at most `wait`.
void logBothAt(const std::string& path, std::string_view message,
               std::chrono::milliseconds wait = kOutputWait);

// "<timestamp> <message>\n" on standard error, given up when it has no room within `wait`:
// what the daemon says beside its event lines.
void logDiagnostic(std::string_view message, std::chrono::milliseconds wait = kOutputWait);

}  // namespace quorvane
