// The event log: timestamped event lines on standard output and in the log file.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// The log file; it must exist, the program never creates it.
inline constexpr std::string_view kLogPath = "/var/log/quorvane.log";

// The current wall-clock time in UTC, "YYYY-MM-DDTHH:MM:SSZ", fractions dropped.
std::string timestamp();

// "<timestamp> <message>\n" for the moment of the call.
std::string eventLine(std::string_view message);

// Writes one event line to standard output; a write error is ignored.
void logInfo(std::string_view message);

// Appends one event line to the log file; trouble goes to standard error.
void logFile(std::string_view message);

// logFile against another path (for tests).
void logFileAt(const std::string& path, std::string_view message);

// logInfo, then logFile: the one reporting call.
void logBoth(std::string_view message);

// logBoth against another log path (for tests).
void logBothAt(const std::string& path, std::string_view message);

}  // namespace quorvane
