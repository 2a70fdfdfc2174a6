// Civil date and time of a local date-time value (days since 1899-12-30).
#pragma once

namespace qel::avi {

struct Civil {
    int year, month, day, hour, minute, second;
};

// The value is taken to the nearest millisecond first, so 14:05:09.9999999 reads 14:05:10;
// values outside years 1899 to 9999 are held at those ends.
Civil DecodeDateTime(double dt);

}  // namespace qel::avi
