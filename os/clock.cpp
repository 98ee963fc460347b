/*
 * Wraps the C library's clock: conversion fills a caller-owned value through the re-entrant
 * localtime_r, and month names come from a bounds-checked table.
 */
#include "os/clock.h"

namespace os {

std::time_t Now() { return std::time(nullptr); }

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

const char* MonthAbbreviation(int month) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 0 && month < 12 ? kMonths[month] : "???";
}

}  // namespace os
