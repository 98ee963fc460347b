#pragma once
// The clock: the current time and its local calendar date, as the C library
// gives them (it honours TZ). Month names are English whatever the locale.

#include <ctime>

namespace os {

/// The current time.
std::time_t Now();

/// The local calendar date and time of day of `t`.
std::tm LocalTime(std::time_t t);

/// "Jan" to "Dec" for tm_mon 0 to 11; "???" outside that range.
const char* MonthAbbreviation(int month);

}  // namespace os
