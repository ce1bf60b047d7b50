/*
 * yelk: a small log library.
 *
 * A record is a level, a module tag and a printf-style message. Records go to
 * one sink: by default standard error, one line per record, for records of
 * level 4 (YELK_LEVEL_WARNING, below) and above (the threshold can be set with the environment variable
 * YELK_LEVEL, read once at the first record). A record below the threshold
 * of the default sink is dropped before any formatting. An application may
 * install its own sink, which receives every record, or only those from a
 * threshold of its choosing on, dropped before formatting in the same way.
 *
 * Every call is safe from many threads at once; one record is never
 * interleaved with another, and records reach the sink one at a time.
 *
 * Writing a record never throws and needs no memory: a message longer than
 * 511 characters that cannot be given heap memory reaches the sink cut to
 * its first 511 characters, and an exception thrown by an installed sink
 * ends in yelk_write (that record is lost, later ones are delivered).
 * Limit: a 32-bit MinGW program and yelk.dll each unwind with their own
 * copy of libgcc, so an exception cannot leave a sink of such a program
 * through yelk.dll at all (the program terminates); a sink there must not
 * throw.
 */
#ifndef YELK_H
#define YELK_H

#if defined(_WIN32)
#  if defined(YELK_BUILDING_DLL)
     /* yelk.dll's exports are those of yelk/yelk.def alone (yelk_write at
        ordinal 18 without a name): an export attribute here would add a
        named export that some linkers prefer to the .def file's. */
#    define YELK_API
#  else
#    define YELK_API __declspec(dllimport)
#  endif
#else
#  define YELK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The levels quorvex writes its records at. A level is any int, higher
 * meaning more severe; these are the named ones, and the default sink shows
 * records from YELK_LEVEL_WARNING on. */
enum yelk_level {
    YELK_LEVEL_TRACE = 2,   /* what a call did, for following a run */
    YELK_LEVEL_WARNING = 4, /* a fault that was dealt with (a retry, an ignored setting) */
    YELK_LEVEL_FAILURE = 5  /* a call that failed: something was not done */
};

/* Writes one record. Returns the length of the formatted message, or 0 when
 * the record was dropped by the threshold of the sink in place (the default
 * sink's, or the one given to yelk_set_sink_threshold). Never throws. */
YELK_API int yelk_write(int level, const char* module, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* Receives every record (no threshold applies to a sink installed by
 * yelk_set_sink), or every record from its threshold on (a sink installed
 * by yelk_set_sink_threshold).
 * `message` is the whole formatted record, valid only during the call. The
 * sink is called under yelk's own lock: it must not call yelk_write. */
typedef void (*yelk_sink_fn)(int level, const char* module, const char* message, void* user);

/* Installs sink (with its user pointer); a null sink restores the default.
 * Once it returns, no record goes to the previous sink any more. */
YELK_API void yelk_set_sink(yelk_sink_fn sink, void* user);

/* Installs sink (with its user pointer) for the records of level `threshold`
 * and above only: a lower record is dropped before any formatting, as by the
 * default sink's threshold, and yelk_write returns 0 for it. A null sink
 * restores the default sink, whose threshold stays YELK_LEVEL's (the
 * argument is then not used). Once it returns, every record goes to the new
 * sink under the new threshold. yelk_set_sink(sink, user) is this call with
 * the lowest threshold, INT_MIN. */
YELK_API void yelk_set_sink_threshold(yelk_sink_fn sink, void* user, int threshold);

#ifdef __cplusplus
}
#endif

#endif  // YELK_H
