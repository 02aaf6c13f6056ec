// date: shows, or with -s sets, the system time.
#include "fileutils/date.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/text.h"

namespace {

// Works out one moment, sets the clock to it if asked, and prints it as a single line. date_main
// takes a base moment from the clock or from a file, breaks it down with local_time_of, lets
// read_time_text overwrite fields of it, and has mktime turn the result back into a count of
// seconds. The time zone has to be settled before the first of these conversions. The clock is set
// only through the set_system_clock pointer, which starts out aimed at the function below.
int settimeofday_clock(time_t when) {
    struct timeval tv = {when, 0};
    return settimeofday(&tv, nullptr);
}

constexpr char date_option_string[] = "Rs:ud:r:I::D:";
constexpr auto opt_R = option_bit(date_option_string, 'R');
constexpr auto opt_s = option_bit(date_option_string, 's');
constexpr auto opt_u = option_bit(date_option_string, 'u');
constexpr auto opt_d = option_bit(date_option_string, 'd');
constexpr auto opt_r = option_bit(date_option_string, 'r');
constexpr auto opt_I = option_bit(date_option_string, 'I');
constexpr auto opt_D = option_bit(date_option_string, 'D');

[[noreturn]] void invalid_date(const char* text) { fatal_message("invalid date '%s'", text); }

// Broken-down local time; a value the platform cannot break down (far
// beyond any calendar it knows) is refused rather than printed as garbage.
struct tm local_time_of(time_t when) {
    struct tm tm;
    if (!localtime_r(&when, &tm)) invalid_date(decimal_text_static(when));
    return tm;
}

// Takes the full year and a month from 1 to 12; the month indexes the table unchecked, so the
// caller tests its range first. 2000 is a leap year and 1900 is not.
int days_in_month(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads TIME into `tm`, whose date part holds the base date.
void read_time_text(const char* text, const char* input_format, struct tm* tm) {
    // Fields that the text leaves out count as zero, so 12:30 means 12:30:00. The date part is
    // left alone here and supplies whatever date fields the text omits.
    tm->tm_sec = tm->tm_min = tm->tm_hour = 0;
    if (input_format) {
        strptime(text, input_format, tm);
        return;
    }
    // tm counts years from 1900 and months from 0. The month is handled as 1 to 12 until the
    // fields are stored at the end, while the year stays a count from 1900.
    int year = tm->tm_year, month = tm->tm_mon + 1, day = tm->tm_mday;
    int hour = 0, minute = 0, second = 0;
    if (!strchr(text, ':')) {
        // MMDDhhmm[YYYY or YY][.ss]
        int fields_end = 0, year_end = 0;
        // %n stores how far the scan got and does not add to the count: 4 means no year followed,
        // 5 means one did. In 010203042024.05 the fields are month 1, day 2, 03:04 and year 2024,
        // which becomes 124, and the rest is ".05".
        int count = sscanf(text, "%2d%2d%2d%2d%n%d%n", &month, &day, &hour, &minute, &fields_end,
                           &year, &year_end);
        if (count < 4) invalid_date(text);
        if (count == 5 && year >= 1900) year -= 1900;
        const char* rest = text + (count == 5 ? year_end : fields_end);
        if (*rest == '.') {
            int seconds_end = 0;
            // At most two digits are taken, so ".123" leaves a "3" behind, which the test for
            // leftover text below refuses.
            if (sscanf(rest + 1, "%2d%n", &second, &seconds_end) != 1) invalid_date(text);
            rest += 1 + seconds_end;
        }
        if (*rest) invalid_date(text);
    } else {
        // Fields in the order year, month, day, hour, minute, second; each
        // form fills a run of them and needs every one.
        // each form fills a run of them and needs every one, and nothing may
        // follow it.
        static const struct { const char* form; int first, count; } forms[] = {
            {"%d:%d:%d%n", 3, 3},          {"%d:%d%n", 3, 2},
            {"%d.%d-%d:%d:%d%n", 1, 5},    {"%d.%d-%d:%d%n", 1, 4},
            {"%d.%d.%d-%d:%d:%d%n", 0, 6}, {"%d.%d.%d-%d:%d%n", 0, 5},
        };
        bool matched = false;
        for (const auto& f : forms) {
            // Six fields at most plus the %n position need seven slots. For 12:30 the first form
            // converts only two of its three fields and is passed over; the second converts both
            // and puts 5, the length read, into v[2]. With first = 3 the values then go to hour
            // and minute.
            int v[7] = {};
            int* end = &v[f.count];   // %n follows the last field
            if (sscanf(text, f.form, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != f.count ||
                text[*end] != '\0')
                continue;
            int* fields[6] = {&year, &month, &day, &hour, &minute, &second};
            for (int i = 0; i < f.count; ++i) *fields[f.first + i] = v[i];
            if (f.first == 0) year -= 1900;
            matched = true;
            break;
        }
        if (!matched) invalid_date(text);
    }
    // A field out of its range would be carried into the next one by the
    // conversion: 25:99 is no time of any day.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year + 1900, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        invalid_date(text);
    // The fields are stored only now that they have passed the range check, with the month counted
    // from 0 again.
    tm->tm_year = year;
    tm->tm_mon = month - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = minute;
    tm->tm_sec = second;
}

const char* iso_format(const char* spec, bool utc) {
    static const char* const plain[] = {"%Y-%m-%d", "%Y-%m-%dT%H%z", "%Y-%m-%dT%H:%M%z",
                                        "%Y-%m-%dT%H:%M:%S%z"};
    static const char* const in_utc[] = {"%Y-%m-%d", "%Y-%m-%dT%H%Z", "%Y-%m-%dT%H:%M%Z",
                                         "%Y-%m-%dT%H:%M:%S%Z"};
    // The names stand in the same order as the rows of both tables, so "hours" gives index 1. A
    // bare -I has no spec and shows the date alone. A new precision needs an entry at the same
    // place in all three.
    int precision = spec ? index_in_string_list("date\0hours\0minutes\0seconds\0", spec) : 0;
    if (precision < 0) print_usage_and_fail();
    return (utc ? in_utc : plain)[precision];
}

}  // namespace

// Both -s and a bare time operand reach the clock through this pointer, so replacing it diverts
// every attempt by date_main to set the time.
int (*set_system_clock)(time_t when) = settimeofday_clock;

int date_main(int argc, char** argv) {
    char *time_text = nullptr, *reference = nullptr, *iso_spec = nullptr, *input_format = nullptr;
    // The pointers follow the argument-taking options in option-string order: s, d, r, I, D. -s
    // and -d share time_text, so the code below handles one text whichever was given.
    uint32_t opts = parse_command_options(argv, date_option_string, "d--s:s--d:R--I:I--R",
                                          &time_text, &time_text, &reference, &iso_spec,
                                          &input_format);
    bool utc = opts & opt_u;
    // The zone must be in place before localtime_r and mktime run, since both use it: with -u the
    // text is read as UTC as well as printed in UTC.
    if (utc) checked_setenv("TZ", "UTC0");
    tzset();

    const char* format = nullptr;
    if (optind < argc) {
        // Only the first operand is looked at. A leading '+' makes it the output format; otherwise
        // it is a time to set, just as if given with -s, unless -s or -d already supplied one.
        if (argv[optind][0] == '+') {
            format = argv[optind] + 1;
        } else if (!(opts & (opt_s | opt_d))) {
            time_text = argv[optind];
            opts |= opt_s;
        }
    }

    time_t when;
    if (opts & opt_r) {
        struct stat st;
        checked_stat(reference, &st);
        when = st.st_mtime;
    } else {
        when = time(nullptr);
    }
    struct tm tm = local_time_of(when);

    int status = 0;
    if (time_text) {
        read_time_text(time_text, opts & opt_D ? input_format : nullptr, &tm);
        // The summer-time flag still describes the base moment, which may lie in another season;
        // -1 has mktime work it out for the new time.
        tm.tm_isdst = -1;
        when = mktime(&tm);
        // mktime reports failure as -1. The test turns down every negative count, so times before
        // 1970 are refused too.
        if (when < 0) invalid_date(time_text);
        if ((opts & opt_s) && set_system_clock(when) != 0) {
            warn_errno("cannot set date");
            status = 1;   // the clock is unchanged: the caller must know
        }
        tm = local_time_of(when);
    }

    // An explicit +FORMAT wins over both -I and -R.
    if (!format) {
        if (opts & opt_I)
            format = iso_format(iso_spec, utc);
        else if (opts & opt_R)
            format = utc ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S %z";
        else
            format = "%a %b %e %H:%M:%S %Z %Y";
    }
    if (strncmp(format, "%f", 2) == 0) format = "%Y.%m.%d-%H:%M:%S";
    char text[4097];
    // strftime returns 0 when the result does not fit, and the buffer is then undefined; emptying
    // it makes puts print a blank line instead of stray bytes.
    if (strftime(text, sizeof text, format, &tm) == 0) text[0] = '\0';
    puts(text);
    // puts may only fill the buffer, so a write error can first show up at this flush.
    if (fflush(stdout) != 0) {
        warn_errno("standard output");
        status = 1;
    }
    return status;
}
