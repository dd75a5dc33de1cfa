// The updater's work, apart from its dialog: read and check the update list, close the
// running client, fetch and verify every file, swap them all in, start the first file.
//
//   FetchList ── list (status 200, at most kMaxUpdateListBytes, kept in memory)
//             ── list URL + ".sig" (status 200, 64 bytes) ── Ed25519 check by the built-in key
//             ── parse ── version newer than the installed one?          ─▶ kOk / kFailed
//                 (no connection at all                                  ─▶ kConnectFailed)
//   Init ── an update killed midway is recovered first (core/install/swap_journal.h)
//   Run ── client running? ask; OK closes it (SIGTERM, 5000 ms, SIGKILL)
//       ── the journal names every file and whether an old one is there
//       ── every file: GET (status 200, a Content-Length equal to the listed size)
//          ─▶ "<name>.upg", created exclusively, at most its listed size; then the length
//          received == listed size and SHA-256 == listed
//       ── only when all are whole: journal "swap"; per file, hard link the old file as
//          "<name>.bak", rename "<name>.upg" over "<name>"; fsync the folder; journal
//          "committed"; drop the ".bak" files and the journal
//       ── any failure: every swapped file is put back from its ".bak" (or removed when
//          it is new), every ".upg" and ".bak" is removed; the folder is as before
//   StartFirstFile ── only after a Run that succeeded: program folder + first name,
//          started with posix_spawn (argv, never a shell)
//
// Status texts and questions go to an UpdaterUi; the work runs on the calling thread and
// lets the UI pump its events through UpdaterUi::Pump while a transfer runs.
//
// Threading: the UI thread; one call at a time (Pump may re-enter the UI, never the
// updater).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/install/install_folder.h"
#include "core/install/swap_journal.h"
#include "companions/update/update_command_line.h"
#include "companions/update/update_list.h"
#include "companions/update/update_signature.h"
#include "platform/http/http_client.h"
#include "platform/proc/process_table.h"
#include "platform/win/shell_open.h"

namespace miravo {

class UpdaterUi {
 public:
  virtual ~UpdaterUi() = default;
  virtual void ShowStatus(const std::string& text) = 0;
  // Progress of the current file, 0-100.
  virtual void ShowProgress(int percent) = 0;
  // Lets waiting window events run; false asks the updater to stop.
  virtual bool Pump() = 0;
  // OK and Cancel; true for OK.
  virtual bool AskCloseClient(const std::string& text) = 0;
  // An error box.
  virtual void ShowError(const std::string& text) = 0;
};

struct UpdaterOptions {
  UpdaterCommandLine command_line;
  // The folder the files are installed into (the updater's own folder).
  std::string program_folder;
  // The key the list must be signed by; no list is accepted without one.
  bool has_public_key = false;
  UpdatePublicKey public_key{};
  HttpOptions http;
  ProcessTableOptions processes;
  // Gets every reason an update fails, as it is found (the program's log and stderr);
  // null: kept in last_error() only.
  std::function<void(const std::string& reason)> report;
};

enum class ListOutcome { kOk, kConnectFailed, kFailed };

class Updater {
 public:
  // `ui` and `spawner` are borrowed for the updater's life. `folder`, when given, replaces
  // the program folder named in the options (tests inject faults through it).
  Updater(UpdaterOptions options, UpdaterUi* ui, Spawner* spawner, std::unique_ptr<InstallFolder> folder = nullptr);
  ~Updater();

  // False when the list URL is not http or https, the program folder cannot be opened or
  // HTTP cannot be set up.
  [[nodiscard]] bool Init();

  [[nodiscard]] ListOutcome FetchList();
  const UpdateList& list() const { return list_; }

  // Closes the client (when the user agrees), fetches, verifies and swaps every file.
  // True when every file is in place.
  [[nodiscard]] bool Run();
  bool done() const { return done_; }

  // Starts the first file when a Run succeeded and the list had one; false otherwise.
  [[nodiscard]] bool StartFirstFile();

  // What went wrong last, for diagnostics (not in the dialog, which keeps its status
  // texts; the options' `report` gets each reason).
  const std::string& last_error() const { return last_error_; }

 private:
  bool FetchSmall(const std::string& path, size_t limit, std::string* body, HttpResult* result);
  void CloseClient();
  // Fetches one listed file into its temporary name and checks its length and SHA-256.
  bool Download(const UpdateFile& file);
  struct Received;
  HttpSink DownloadSink(const UpdateFile& file, const std::string& temp, Received* got);
  // Whether what arrived is the listed file, flushed and with its mode; says why not.
  bool AcceptDownload(const UpdateFile& file, const std::string& temp, Received* got, HttpResult result,
                      const std::string& error);
  // The mode a downloaded file gets.
  mode_t ModeFor(const UpdateFile& file);
  bool SwapAll();
  void RemoveTemporaries();
  // The journal of this run (core/install/swap_journal.h), written before the downloads.
  bool BeginJournal();
  void EndJournal();
  void Fail(std::string why) {
    last_error_ = std::move(why);
    if (options_.report) options_.report(last_error_);
  }

  UpdaterOptions options_;
  UpdaterUi* const ui_;
  Spawner* const spawner_;
  std::unique_ptr<InstallFolder> folder_;
  std::unique_ptr<HttpClient> http_;
  std::string list_path_;
  UpdateList list_;
  std::vector<std::string> temps_;    // ".upg" files made in this run
  std::vector<std::string> backups_;  // ".bak" links made in this run
  std::unique_ptr<SwapJournal> journal_;
  std::vector<SwapJournalFile> journal_files_;  // in list order
  bool list_ok_ = false;
  bool done_ = false;
  std::string last_error_;
};

}  // namespace miravo
