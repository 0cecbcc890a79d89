#pragma once
// Local wall-clock time (GetLocalTime on Windows, localtime_r elsewhere), to the minute: the
// recording's folder names and default meeting titles show the user's own clock.

namespace lumo::platform {

struct LocalTime {
  int year = 1970;  // four digits
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
};

// Any thread may call.
LocalTime local_time_now();

}  // namespace lumo::platform
