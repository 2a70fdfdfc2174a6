// Civil date and time of a date-time value.
#include "date_time.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qel::avi {

namespace {
constexpr double kMsDay = 86'400'000.0;
constexpr double kLastDay = 2958465.99999;  // 9999-12-31
}  // namespace

Civil DecodeDateTime(double dt) {
    // Clamping holds the result between 1899-12-30 00:00:00 and 9999-12-31, so out-of-range values
    // decode to those ends.
    dt = std::clamp(dt, 0.0, kLastDay);
    std::int64_t ms = std::llround(dt * kMsDay);
    // Floor division splits whole days from the milliseconds of the day: 1.5 gives ms 129,600,000,
    // days 1, rest 43,200,000, hour 12.
    std::int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
    std::int64_t rest = ms - days * 86'400'000;
    // Days since 1899-12-30 to a civil date.
    std::int64_t z = days - 25569 + 719468;  // via 1970-01-01
    // Years here start on March 1, so a leap day falls last; an era is 400 years of 146097 days.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so January and February (mp 10 and 11) belong to the next
    // calendar year.
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    Civil c;
    c.year = static_cast<int>(y);
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    c.hour = static_cast<int>(rest / 3'600'000);
    c.minute = static_cast<int>(rest / 60'000 % 60);
    c.second = static_cast<int>(rest / 1000 % 60);
    return c;
}


}  // namespace qel::avi
