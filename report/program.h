// membw-report: the whole memory hierarchy of the machine measured in one
// run, written as one self-contained HTML page and one JSON document.
#ifndef MEMBW_REPORT_PROGRAM_H
#define MEMBW_REPORT_PROGRAM_H

// The whole program: its exit status.
int report_main(int argc, const char* const argv[]);

#include <string>

// The date of seconds since 1970 in UTC: "2026-12-26" into *date and
// "2026-12-26T02:50:07Z" into *stamp.
void utc_date(long long seconds, std::string* date, std::string* stamp);

#endif
