// Last-write times as DOS date and time words.
#include <windows.h>

#include "dos/common/stamp.h"
#include "dos/win/win.h"

void winstamp(const FILETIME &ft, uint16_t &date, uint16_t &time)
{
    SYSTEMTIME utc, st;
    bool ok = FileTimeToSystemTime(&ft, &utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &st);
    // The third field is the day of the week, so a failed conversion of either kind hands dosstamp
    // 1 January 1601, midnight.
    if (!ok)
        st = SYSTEMTIME{1601, 1, 0, 1, 0, 0, 0, 0};
    dosstamp(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, date, time);
}
