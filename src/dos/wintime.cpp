// Last-write times as DOS date and time words.
#include <windows.h>

#include "dos/win.h"

void winstamp(const FILETIME &ft, uint16_t &date, uint16_t &time)
{
    SYSTEMTIME utc, st;
    bool ok = FileTimeToSystemTime(&ft, &utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &st);
    int year = ok ? st.wYear : 1601;
    if (year < 1980) {
        date = 0x0021;
        time = 0x0000;
    } else if (year > 2107) {
        date = 0xFF9F;
        time = 0xBF7D;
    } else {
        date = (uint16_t)(((year - 1980) << 9) | (st.wMonth << 5) | st.wDay);
        time = (uint16_t)((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
    }
}
