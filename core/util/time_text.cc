/*
 * Reads the clock once, splits the microsecond count into local calendar fields, prints them at
 * fixed widths, and cuts such text by position, relying on the date filling indexes 0 to 9.
 */
#include "core/util/time_text.h"

#include <cstdio>
#include <ctime>

namespace miravo {

SystemTime LocalSystemTime(Clock* clock) {
  if (clock == nullptr) clock = SystemClock::Default();
  const int64_t micros = clock->NowMicros();
  // Floor division, so that times before 1970 keep a millisecond field in 0..999.
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  // C++ division truncates toward zero: -1 microsecond gives second 0, rest -1, which becomes
  // second -1, rest 999999, so 999 ms.
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  SystemTime out;
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return out;
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon + 1;
  out.day_of_week = local.tm_wday;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  out.milliseconds = static_cast<int>(rest / 1000);
  return out;
}

std::string LocalTimeIso(Clock* clock) { return LocalTimeIsoFrom(LocalSystemTime(clock)); }

std::string LocalTimeIsoFrom(const SystemTime& time) {
  int ms = time.milliseconds;
  // No carry into the seconds is needed, since 990 becomes 991.
  if (ms % 10 == 0) ms += 1;
  char buffer[96];  // seven ints of at most 11 characters each, six separators
  const int n = snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03d", time.year, time.month,
                         time.day, time.hour, time.minute, time.second, ms);
  if (n < 0) return "";
  // snprintf returns the length it needed, so the clamp keeps the copy inside the buffer.
  return std::string(buffer, static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1);
}

std::string IsoDateTimePart(std::string_view iso, IsoPart part) {
  // Drops the fraction; starting at 0, substr accepts even empty text.
  std::string out(iso.substr(0, 19));
  if (out.size() > 10) out[10] = ' ';
  if (part == IsoPart::kDate && out.size() > 10) out.resize(10);
  return out;
}

}  // namespace miravo
