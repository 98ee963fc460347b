#include "app/driver.h"

#include <string>
#include <vector>

#include "activitylog/activitylog.h"
#include "config/config.h"
#include "config/cutpaths.h"
#include "config/fixed_texts.h"
#include "cutter/cutter.h"
#include "textio/console.h"
#include "textio/textstream.h"

namespace app {
namespace {

void PrintBanner() {
  textio::Print("                              %s %s\n", config::kProgramName, config::kVersion);
  textio::Print("                      %s\n\n", config::kCredit);
}

// The cutter gets its own copy of the temporary path, never TempName itself.
void CutOne(const std::string& path, int32_t limitKB) {
  cutter::MakeTempName(path);
  const std::string tempPath = cutter::TempName;
  cutter::CutFile(path, tempPath, limitKB);
}

// A pattern is expanded only when its entry's turn comes, so it sees the
// files as the entries before it left them.
void CutListed(const config::CutEntry& entry) {
  std::vector<std::string> paths;
  config::ExpandCutPath(entry.Path, cutter::kTempFileName, paths);
  for (const std::string& path : paths) CutOne(path, entry.MaxSizeKB);
}

void PrintClosingCount() {
  if (cutter::CutCount >= 2) {
    textio::Print("\n%sCut %d Files In This Session\n", config::kProgramName, cutter::CutCount);
  } else if (cutter::CutCount == 1) {
    textio::Print("\n%sCut One File In This Session\n", config::kProgramName);
  } else {
    textio::Print("\n%sDid'nt Cut Any Files In This Session\n", config::kProgramName);
  }
}

int FailWithoutConfig() {
  textio::Print("Could'nt Open \"%s\",Please Check Its In The Same Folder As \"EXE\" \n",
                config::kConfigFileName);
  config::FreeEntries();
  textio::CloseAllStreams();
  textio::Print("\nPress 'Return' Key!\n");
  textio::ReadConsoleChar();
  return kExitNoConfig;
}

}  // namespace

int RunProgram(const RunHooks& hooks) {
  PrintBanner();
  if (config::ReadConfig() == 0) return FailWithoutConfig();
  if (hooks.Start != nullptr) hooks.Start();
  for (const config::CutEntry* entry = config::CutList.First; entry != nullptr;
       entry = entry->Next) {
    CutListed(*entry);
  }
  config::FreeEntries();
  if (hooks.Finish != nullptr) hooks.Finish();
  if (hooks.Close != nullptr) hooks.Close();
  textio::CloseAllStreams();
  // The activity log is closed now, so its own cut leaves no line in it.
  if (!config::LogFileName.empty()) CutOne(config::LogFileName, config::LogMaxSize);
  PrintClosingCount();
  return kExitDone;
}

int RunWithActivityLog() {
  cutter::SetHooks(activitylog::CutterHooks());
  RunHooks hooks;
  hooks.Start = activitylog::OpenActivityLog;
  hooks.Finish = activitylog::FinishActivityLog;
  hooks.Close = activitylog::CloseActivityLog;
  return RunProgram(hooks);
}

}  // namespace app
