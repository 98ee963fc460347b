/*
 * Writes the run's log lines through one shared stream, LogStream, and one shared prefix buffer,
 * LineStamp. Opening sets the stream and writes a start line; the cutter then reports through the
 * plain functions that CutterHooks hands out, each ending in WriteLogLine. The finish lines must
 * come before the close, since a line that finds no open stream is dropped.
 */
#include "activitylog/activitylog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/fixed_texts.h"
#include "fs/files.h"
#include "os/clock.h"
#include "textio/console.h"

namespace activitylog {
namespace {

void LogTempFileFailed(const std::string& tempPath) {
  WriteLogLine('*', " Error Can't Open \"%s\",To Use As TEMP File,Please Check Disk!\n",
               tempPath.c_str());
}

void LogCutting(const std::string& path, int64_t limitBytes, int64_t oldSize) {
  WriteLogLine('!', " Cutting \"%s\" Maximum Size - %lld Current Size - %lld\n", path.c_str(),
               static_cast<long long>(limitBytes), static_cast<long long>(oldSize));
}

void LogNewSize(int64_t newSize) {
  WriteLogLine(':', " New File Size - %lld \n", static_cast<long long>(newSize));
}

// The words go in as an argument, not as the format, so a percent sign in them prints as it
// stands.
void LogFailure(const std::string& words) { WriteLogLine('*', " %s\n", words.c_str()); }

}  // namespace

void MakeLineStamp(char marker, const std::tm& local) {
  // Marker '*' on 5 March at 07:08:09 gives "* 05 Mar 07:08:09 Prunet "; tm_mon counts from 0, so
  // March arrives as 2.
  std::snprintf(LineStamp, sizeof LineStamp, "%c %02d %s %02d:%02d:%02d Prunet ", marker,
                local.tm_mday, os::MonthAbbreviation(local.tm_mon), local.tm_hour, local.tm_min,
                local.tm_sec);
}

namespace {

void WriteStartLine() {
  textio::Write(*LogStream, "\n");  // each run's lines begin after an empty line
  WriteLogLine('*', " Started %s%s \n", config::kProgramName, config::kVersion);
}

}  // namespace

void OpenActivityLog() {
  if (config::LogFileName.empty()) return;
  LogStream = fs::OpenForAppendingGuarded(config::LogFileName);
  if (!LogStream) return;
  WriteStartLine();
}

bool OpenForeseenActivityLog() {
  if (config::LogFileName.empty()) return false;
  const fs::FilePath log = fs::WrittenPath(config::LogFileName);
  std::string dirName, name;
  fs::SplitHostPath(log.host, dirName, name);
  // Where the real run's open for appending would create it.
  fs::Directory dir;
  fs::FileInfo info;
  // The directory must be open before the name is examined in it; a log that already exists ends
  // here with false.
  if (name.empty() || !fs::OpenDirectory(dirName, dir) ||
      fs::Examine(dir, name, info) != fs::EntryKind::Missing || !fs::MayCreateIn(dir)) {
    return false;
  }
  os::OwnedFd content = cutter::ForeseenScratch(log.host);
  // Done before the move below, which gives the descriptor away.
  LogStream = textio::AdoptCopyOf(content.fd, true);
  if (!LogStream) return false;
  cutter::ForeseeCreated(log.host, std::move(content));
  WriteStartLine();
  return true;
}

void WriteLogLine(char marker, const char* format, ...) {
  // textio::CloseAllStreams can close the stream while LogStream still points to it, so both are
  // tested.
  if (!LogStream || !textio::IsOpen(*LogStream)) return;
  MakeLineStamp(marker, os::LocalTime(os::Now()));
  va_list args;
  va_start(args, format);
  const std::string line = LineStamp + textio::FormatText(format, args);
  va_end(args);
  // A line that cannot be written is lost; later lines are still tried.
  textio::Write(*LogStream, line);
}

void FinishActivityLog() {
  // CutCount is read before the log's own cut: one listed file and the log make 1 here, 2 in the
  // closing count.
  WriteLogLine('-', " %s%s\n", config::kProgramName,
               config::SessionCountText(cutter::CutCount).c_str());
  WriteLogLine('*', " Finished %s%s \n", config::kProgramName, config::kVersion);
}

void CloseActivityLog() { LogStream.reset(); }

void ReopenActivityLog() {
  if (config::LogFileName.empty()) return;
  LogStream = fs::OpenForAppendingGuarded(config::LogFileName);
}

void FlushActivityLog() {
  if (LogStream && textio::IsOpen(*LogStream)) textio::Flush(*LogStream);
}

// Filled by position: the first and last hooks share a signature, so swapping them would still
// compile.
cutter::CutHooks CutterHooks() { return {LogTempFileFailed, LogCutting, LogNewSize, LogFailure}; }

void ResetActivityLog() {
  CloseActivityLog();
  std::memset(LineStamp, 0, sizeof LineStamp);
}

}  // namespace activitylog
