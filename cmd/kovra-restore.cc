// kovra-restore: puts a backup made by kovra-backup back into a running
// installation, keeping what it replaces in an undo tree.
//
//   kovra-restore [OPTION]... BACKUP PathToNode
//     --undo=DIR --dry-run --json --node=DIR... --other-installation
//
// The backup must check clean and be of this installation first. Each file
// goes back in place under an exclusive lock of the whole file, one file at
// a time (tools/restore.h), so running nodes wait rather than read a file
// half restored; its old content is saved first into the undo tree, itself
// a backup tree, so that `kovra-restore UNDO PathToNode` undoes the restore,
// removing the files it made. All or nothing: a restore that cannot finish
// puts back what it had changed, and one cut short is rolled back by the
// next run. The installation is checked afterwards. Exit code, as fsck's: 0
// when restored and clean, 4 when the check afterwards finds damage, 8 when
// it could not be done (everything it had changed put back) or not wholly
// checked, 16 for a wrong command line.

#include <cstdio>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/kovra.h"
#include "tool_cli.h"
#include "tools/json_writer.h"
#include "tools/progress.h"
#include "tools/restore.h"
#include "tools/site.h"
#include "tools/text.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-restore",
    {"[OPTION]... BACKUP PathToNode"},
    "Puts the backup BACKUP, made by kovra-backup, back into the installation of\n"
    "the node directory PathToNode while its nodes run. The backup must check\n"
    "clean and be of this installation. Each file is written in place under an\n"
    "exclusive lock of the whole file, one file at a time, after its old content\n"
    "has been saved into the undo tree (BACKUP.undo-TIME unless --undo names one),\n"
    "which kovra-restore takes as a backup to undo the restore. All or nothing:\n"
    "what cannot finish is put back. Then checks the installation as kovra-check\n"
    "does.",
    {
        {"undo", 0, "DIR", "make the undo tree in DIR, which must not exist"},
        {"dry-run", 'n', nullptr, "change nothing; show which files differ and which are the same"},
        {"json", 0, nullptr, "one JSON object per file and finding, then a summary"},
        {"node", 0, "DIR", "DIR is a node directory of the installation too; repeat for more"},
        {"other-installation", 0, nullptr,
         "take a backup of another installation (each node's SYSDAT2.DAT keeps naming this one)"},
    },
    true,
    "Exit status, bits that add up as fsck's: 0 when restored (or, with --dry-run,\n"
    "planned) and the installation checks clean, 4 when its check afterwards finds\n"
    "damage, 8 when the restore could not be done or finished (the backup does not\n"
    "check clean, a file is held; what it had changed is put back) or the check\n"
    "could not check everything, 16 when\n"
    "the command line is wrong (then nothing was changed).\n",
};

struct Output {
  bool json = false;
  bool quiet = false;
  bool dryRun = false;

  void File(const tools::RestoreFile& f) const {
    const std::string live = EscapeControls(f.livePath);
    const char* action = f.remove ? "remove" : f.create ? "create" : "replace";
    if (json) {
      tools::JsonWriter w;
      w.BeginObject();
      w.Key("file").String(f.livePath);
      if (!f.remove) w.Key("backup").String(f.backupPath);
      w.Key("action").String(action);
      w.Key("bytes").Int(f.bytes);
      w.Key("replaced").Int(f.replaced);
      w.Key("restored").Bool(f.restored);
      if (dryRun && !f.create && !f.remove) w.Key("same").Bool(f.same);
      w.EndObject();
      std::printf("%s\n", w.str().c_str());
    } else if (dryRun || (f.restored && !quiet)) {
      const char* verb = f.remove   ? (dryRun ? "would remove" : "removed")
                         : f.create ? (dryRun ? "would create" : "created")
                                    : (dryRun ? "would replace" : "replaced");
      if (f.remove) {
        std::printf("%s %s: %s (made by the restore being undone)\n", verb, live.c_str(),
                    tools::Counted(f.replaced, "byte").c_str());
      } else if (f.create) {
        std::printf("%s %s: %s\n", verb, live.c_str(), tools::Counted(f.bytes, "byte").c_str());
      } else if (dryRun && f.same) {
        std::printf("same %s: %s as in the backup\n", live.c_str(),
                    tools::Counted(f.bytes, "byte").c_str());
      } else if (dryRun) {
        std::printf("%s %s: differs (%s, the backup's %lld)\n", verb, live.c_str(),
                    tools::Counted(f.replaced, "byte").c_str(), (long long)f.bytes);
      } else {
        std::printf("%s %s: %s with %lld\n", verb, live.c_str(),
                    tools::Counted(f.replaced, "byte").c_str(), (long long)f.bytes);
      }
    } else if (!f.restored) {
      std::printf("NOT restored: %s\n", live.c_str());
    }
  }

  void Findings(const tools::CheckReport& check) const {
    for (const tools::Finding& f : check.findings) {
      const std::string line = json ? tools::FindingJson(f) : tools::FormatFinding(f);
      std::printf("%s\n", line.c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  if (const auto exit = cli::RequireOperands(kTool, args, {"BACKUP", "PathToNode"})) {
    return *exit;
  }
  Output out;
  out.quiet = args.quiet;
  tools::RestoreOptions options;
  std::vector<std::string> moreNodes;
  for (const auto& [option, value] : args.options) {
    if (option == "json") out.json = true;
    if (option == "dry-run") options.dryRun = out.dryRun = true;
    if (option == "node") moreNodes.push_back(value);
    if (option == "other-installation") options.otherInstallation = true;
    if (option == "undo") {
      if (value.empty()) return cli::UsageError(kTool, "--undo needs a directory");
      options.undoDir = value;
    }
  }
  const std::string& backup = args.operands[0];
  if (backup.empty()) return cli::UsageError(kTool, "BACKUP is empty");
  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  tools::TerminalProgress progress(kTool.name, !args.quiet);
  options.progress = progress.Function();
  DetectShare();
  tools::Installation site;
  if (Status s = tools::FindInstallation(args.operands[1], moreNodes, &site); !s.ok()) {
    return cli::Fail(kTool, EscapeControls(s.message()));
  }

  tools::RestoreReport report;
  const Status s = tools::RestoreInstallation(backup, site, options, &report);
  progress.Clear();
  const bool refusedBackup = !report.backupCheck.Clean() && !report.undoOfRestore;
  if (refusedBackup || (!out.json && report.undoOfRestore && !report.backupCheck.Clean())) {
    out.Findings(report.backupCheck);
  }
  const bool started = !report.undoDir.empty() && !report.rolledBack;
  if (s.ok() || started) {
    for (const std::string& d : report.madeDirs) {
      if (!out.json && !args.quiet) std::printf("made directory %s\n", EscapeControls(d).c_str());
    }
    for (const tools::RestoreFile& f : report.files) out.File(f);
    for (const std::string& d : report.removedDirs) {
      if (!out.json && !args.quiet) {
        std::printf("removed directory %s (made by the restore being undone)\n",
                    EscapeControls(d).c_str());
      }
    }
  }
  int64_t bytes = 0;
  for (const tools::RestoreFile& f : report.files) bytes += f.restored ? f.bytes : 0;
  const bool clean = s.ok() && !options.dryRun && report.liveCheck.Clean();
  if (s.ok() && !options.dryRun) out.Findings(report.liveCheck);
  const std::string undo = EscapeControls(report.undoDir);

  if (out.json) {
    tools::JsonWriter w;
    w.BeginObject();
    w.Key("summary").Bool(true);
    w.Key("backup").String(backup);
    w.Key("systemDir").String(site.systemDir);
    w.Key("dryRun").Bool(options.dryRun);
    w.Key("files").Int(int64_t(report.files.size()));
    w.Key("restored").Int(report.Restored());
    w.Key("bytes").Int(bytes);
    if (!report.undoDir.empty()) w.Key("undo").String(report.undoDir);
    if (!report.interrupted.empty()) w.Key("interrupted").String(report.interrupted);
    w.Key("rolledBack").Bool(report.rolledBack);
    w.Key("removedDirs").BeginArray();
    for (const std::string& d : report.removedDirs) w.String(d);
    w.EndArray();
    w.Key("leftInPlace").BeginArray();
    for (const tools::LeftFile& l : report.leftInPlace) {
      w.BeginObject();
      w.Key("file").String(l.livePath);
      w.Key("reason").String(l.reason);
      w.EndObject();
    }
    w.EndArray();
    if (!s.ok()) w.Key("error").String(s.message());
    if (s.ok() && !options.dryRun) w.Key("clean").Bool(report.liveCheck.Clean());
    w.EndObject();
    std::printf("%s\n", w.str().c_str());
  }
  if (!s.ok()) {
    std::fflush(stdout);
    std::string message = EscapeControls(s.message());
    if (started) {
      message += "; the files replaced are in " + undo;
    }
    return cli::Fail(kTool, message);
  }
  if (!out.json) {
    for (const tools::LeftFile& l : report.leftInPlace) {
      std::printf("left in place: %s: %s\n", EscapeControls(l.livePath).c_str(),
                  EscapeControls(l.reason).c_str());
    }
    if (options.dryRun && !report.interrupted.empty()) {
      std::printf("kovra-restore: dry run: a restore was cut short (its undo tree %s); "
                  "kovra-restore rolls it back first, and does nothing else in that run; "
                  "nothing was changed\n",
                  EscapeControls(report.interrupted).c_str());
    } else if (options.dryRun) {
      int64_t same = 0;
      for (const tools::RestoreFile& f : report.files) same += f.same;
      std::printf("kovra-restore: dry run: %s of %s would be restored into %s (%lld the "
                  "same already); nothing was changed\n",
                  tools::Counted(int64_t(report.files.size()), "file").c_str(),
                  EscapeControls(backup).c_str(),
                  EscapeControls(site.systemDir).c_str(), (long long)same);
    } else if (!args.quiet || !clean) {
      std::printf(
          "kovra-restore: restored %s (%s) from %s into %s; the files "
          "replaced are in %s (kovra-restore %s PathToNode undoes it); the installation "
          "%s\n",
          tools::Counted(report.Restored(), "file").c_str(),
          tools::Counted(int64_t(bytes), "byte").c_str(),
          EscapeControls(backup).c_str(),
          EscapeControls(site.systemDir).c_str(), undo.c_str(), undo.c_str(),
          clean ? "checks clean" : "has DAMAGE (see above)");
    }
  }
  if (options.dryRun) return cli::kExitSuccess;
  return report.liveCheck.ExitCode();
}
