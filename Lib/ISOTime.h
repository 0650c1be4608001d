// Times between the forms the cloud services deliver and the forms the archive side uses:
// ISO-8601 text (change-feed events, trail records, documents) to FILETIME, and FILETIME to an
// OLE automation date.
#pragma once

#include "LibService/Status.h"
#include "Win/CString.h"
#include "Win/WinTypes.h"

namespace svc {

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]" as UTC into a FILETIME (100 ns since 1601-01-01).
// Whatever follows the seconds (Z, an offset) is not a time zone: a full stop there starts the
// fraction field (up to 15 characters to the next white space), whose first nine characters are
// the decimal places of the nanoseconds, any character but a digit counting as 0.
// With dateOnly the time of day and the fraction are ignored.
// Fails with ERROR_INVALID_DATA (13) and *result = 0 when the text lacks any of the six numbers
// or a number does not fit 16 bits; fails with the conversion's error (ERROR_INVALID_PARAMETER)
// and *result unchanged for an impossible date or time (month 13, 24:00:00, 30 February, a year
// before 1601 or after 30827).
CStatus ISOStringToFileTime(const CString& text, bool dateOnly, ULONGLONG* result);

// Days since 1899-12-30 00:00, the fraction being the time of day; before that day the whole days
// count backwards and the time of day forwards (1899-12-29 18:00 is -1.75).
double FileTimeToOleDate(ULONGLONG fileTime);

}  // namespace svc
