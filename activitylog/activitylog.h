#pragma once
// The activity log: the run's own record, appended to the file that the
// configuration's Log line names. Every line starts with a marker and a
// time stamp taken afresh for that line:
//
//   marker  line
//   *       start, finish, a temporary file that could not be created, and
//           every other failed cut
//   !       a file being cut, with its limit and old size in bytes
//   :       the new size of a cut file
//   -       how many files the run cut
//
// Lines are written only while the log is open; at every other moment they
// are skipped without a trace.

#include <ctime>

#include "cutter/cutter.h"
#include "textio/textstream.h"

namespace activitylog {

/// The open log, or none. Owned here; ResetActivityLog() makes it none.
inline textio::Stream LogStream;

/// The prefix of the line being written: the marker in cell 0, then the
/// 24-character stamp " %d %b %H:%M:%S Prunet " and its terminator.
inline char LineStamp[32] = {};

/// Opens the log for appending when a path is configured and writes the
/// start line. A log that cannot be opened leaves LogStream none, silently.
void OpenActivityLog();

/// For a dry run: when the log does not exist yet and the run would create
/// it, opens an unnamed stand-in for it (cutter::ForeseeCreated) and writes
/// the start line there, so that the log's own cut at the end is foreseen
/// on what the run would have written. Returns whether it did; the log on
/// the disk is never touched.
bool OpenForeseenActivityLog();

/// Writes one line when the log is open: LineStamp, freshly made with
/// `marker`, then `format` filled with the arguments as printf fills it.
void WriteLogLine(char marker, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Writes the count line (from CutCount) and the finish line.
void FinishActivityLog();

/// Closes the log, writing out every buffered line; LogStream is none after.
void CloseActivityLog();

/// Opens the log for appending again, without a start line: a watch that
/// closed it for its own cut goes on with it. Silent as OpenActivityLog.
void ReopenActivityLog();

/// Writes out the lines buffered so far, so that each cut of a watch is in
/// the log as soon as it is made.
void FlushActivityLog();

/// The prefix for `marker` at local time `local`, 25 characters.
void MakeLineStamp(char marker, const std::tm& local);

/// The cutter's hooks, each writing its line to the log.
cutter::CutHooks CutterHooks();

/// Closes the log if open and clears LineStamp.
void ResetActivityLog();

}  // namespace activitylog
