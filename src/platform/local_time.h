#pragma once
// Local wall-clock time (GetLocalTime on Windows, localtime_r elsewhere), to the second: the
// recording's folder names, default meeting titles and the tray's log lines show the user's own
// clock.

namespace lumo::platform {

struct LocalTime {
  int year = 1970;  // four digits
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..59 (60 on a leap second)
};

// Any thread may call.
LocalTime local_time_now();

}  // namespace lumo::platform
