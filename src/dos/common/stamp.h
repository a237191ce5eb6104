// A local date and time as DOS date and time words, clamped to the range
// the words hold: before 1980 the first day of 1980, after 2107 its last
// even second. Shared by the layers that read modern times.
#ifndef KESP_DOS_COMMON_STAMP_H
#define KESP_DOS_COMMON_STAMP_H

#include <stdint.h>

inline void dosstamp(long year, int mon, int day, int hour, int min, int sec,
                     uint16_t &date, uint16_t &time)
{
    if (year < 1980) {
        date = 0x0021;
        time = 0x0000;
    } else if (year > 2107) {
        date = 0xFF9F;
        time = 0xBF7D;
    } else {
        if (sec > 59)
            sec = 59; // a leap second
        date = (uint16_t)(((year - 1980) << 9) | (mon << 5) | day);
        time = (uint16_t)((hour << 11) | (min << 5) | (sec / 2));
    }
}

#endif
