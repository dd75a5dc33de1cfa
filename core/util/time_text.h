// Local time as ISO 8601 text ("2024-03-05T14:07:09.121"), as the client writes it into
// its log and message files, and the cut-down forms shown to the user.
//
// Local time is the calendar time of an injected `Clock` converted with the process's
// time zone (TZ); tests set TZ and drive a `FakeClock`.
//
// Threading: any; the functions hold no state (localtime_r).
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace miravo {

// A broken-down local time with the fields of a system time record.
struct SystemTime {
  int year = 0;          // e.g. 2024
  int month = 0;         // 1..12
  int day_of_week = 0;   // 0 = Sunday
  int day = 0;           // 1..31
  int hour = 0;          // 0..23
  int minute = 0;        // 0..59
  int second = 0;        // 0..60
  int milliseconds = 0;  // 0..999
};

// The local time of `clock` (null: the system clock). All fields 0 when the time cannot
// be converted.
SystemTime LocalSystemTime(Clock* clock = nullptr);

// "%04d-%02d-%02dT%02d:%02d:%02d.%03d" of the local time now (23 characters). A
// millisecond value that is a multiple of 10 is written one higher (120 -> 121, 0 -> 1),
// so the text never ends in 0.
std::string LocalTimeIso(Clock* clock = nullptr);

// The same text for a given time, with the same millisecond rule.
std::string LocalTimeIsoFrom(const SystemTime& time);

// Which part of a time text `IsoDateTimePart` keeps.
enum class IsoPart {
  kDateTime = 0,  // "YYYY-MM-DD hh:mm:ss"
  kDate = 2,      // "YYYY-MM-DD"
};

// The first 19 characters of a `LocalTimeIso` text with the "T" at index 10 replaced by a
// blank (kDateTime), or its first 10 characters (kDate). Shorter texts are kept as they
// are, with the blank put in when they are longer than 10 characters.
std::string IsoDateTimePart(std::string_view iso, IsoPart part = IsoPart::kDateTime);

}  // namespace miravo
