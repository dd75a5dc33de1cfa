/*
 * Carries an update from the signed list to the installed files. Init prepares the folder and the
 * HTTP client and must succeed before the other steps; FetchList then accepts a list, Run installs
 * it, and StartFirstFile launches its first entry. The flags list_ok_ and done_ enforce that
 * order. Downloads go to temporary names, and installed files are replaced after the whole set has
 * been verified, with a journal on disk describing the swap so that an interrupted one can be
 * recovered.
 */
#include "companions/update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace miravo {

namespace {

// Texts of the updater, as the user sees them.
constexpr char kConnecting[] = "正在连接到服务器...";
constexpr char kConnectFailed[] = "连接服务器失败！";
constexpr char kReading[] = "读取更新信息...";
constexpr char kReadDone[] = "读取更新成功...";
constexpr char kReadFailed[] = "读取更新信息失败！";
// Goes before a file's path; the next two texts go after it.
constexpr char kDownloading[] = "正在下载文件：";
constexpr char kMissing[] = "不存在！";
constexpr char kFileDone[] = "完成更新!";
constexpr char kUpdateFailed[] = "更新失败！";
constexpr char kUpdateDone[] = "完成更新！";


// write may take just part of the bytes or be interrupted by a signal, so this loops until nothing
// is left. A result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Updater::Updater(UpdaterOptions options, UpdaterUi* ui, Spawner* spawner, std::unique_ptr<InstallFolder> folder)
    : options_(std::move(options)), ui_(ui), spawner_(spawner), folder_(std::move(folder)) {}

Updater::~Updater() = default;

bool Updater::Init() {
  std::string origin;
  if (!SplitHttpUrl(options_.command_line.list_url, &origin, &list_path_)) return false;
  if (folder_ == nullptr) folder_ = std::make_unique<InstallFolder>(options_.program_folder);
  if (!folder_->ok()) return false;
  // An update killed midway is made whole before anything else: all old or all new.
  (void)RecoverInterruptedSwap(folder_.get());
  // The client is bound to the list's origin; the later requests pass it paths.
  http_ = HttpClient::Create(origin, options_.http);
  return http_ != nullptr;
}

// Fetches a small body into memory. On failure *result tells the caller which kind it was, and the
// reason has already been reported.
bool Updater::FetchSmall(const std::string& path, size_t limit, std::string* body, HttpResult* result) {
  body->clear();
  int status = 0;
  HttpSink sink;
  sink.on_head = [&](const HttpHead& head) {
    status = head.status;
    return status == 200;
  };
  sink.on_data = [&](std::string_view piece) {
    // Checked before appending, so the body never exceeds the limit: with a limit of 64, a 65th
    // byte stops the transfer.
    if (body->size() + piece.size() > limit) return false;
    body->append(piece);
    return true;
  };
  sink.on_progress = [&](uint64_t, uint64_t) { return ui_->Pump(); };
  std::string error;
  *result = http_->Get(path, sink, nullptr, &error);
  if (*result == HttpResult::kOk) return true;
  // A status such as 404 explains the failure itself; with 0 (no head arrived) or 200 the client's
  // error text does.
  Fail(path + ": " + (status != 0 && status != 200 ? "status " + std::to_string(status) : error));
  return false;
}

ListOutcome Updater::FetchList() {
  // Cleared first, so that after a failed fetch Run cannot install a list accepted earlier.
  list_ok_ = false;
  done_ = false;
  ui_->ShowStatus(kConnecting);
  std::string text;
  HttpResult result;
  if (!FetchSmall(list_path_, kMaxUpdateListBytes, &text, &result)) {
    // A failed connection has its own outcome for the list request alone; when the signature
    // request fails, the outcome is kFailed.
    if (result == HttpResult::kConnect) {
      ui_->ShowStatus(kConnectFailed);
      return ListOutcome::kConnectFailed;
    }
    ui_->ShowStatus(kReadFailed);
    return ListOutcome::kFailed;
  }
  ui_->ShowStatus(kReading);
  std::string signature;
  if (!FetchSmall(list_path_ + ".sig", kUpdateSignatureBytes, &signature, &result)) {
    ui_->ShowStatus(kReadFailed);
    return ListOutcome::kFailed;
  }
  UpdateList list;
  int order = 0;
  // The order matters: the signature is checked over the raw bytes before the parser sees them,
  // and the version is compared once the list has parsed. An order of 0 or less refuses the same
  // or an older version.
  if (!options_.has_public_key) {
    Fail("no public key is built in");
  } else if (!VerifyUpdateList(text, signature, options_.public_key)) {
    Fail("the list is not signed by the built-in key");
  } else if (UpdateListResult parsed = ParseUpdateList(text, &list); parsed.error != UpdateListError::kNone) {
    Fail("the list is malformed at entry " + std::to_string(parsed.entry));
  } else if (!CompareVersions(list.version, options_.command_line.version, &order) || order <= 0) {
    Fail("version " + list.version + " is not newer than " + options_.command_line.version);
  } else {
    list_ = std::move(list);
    list_ok_ = true;
    ui_->ShowStatus(kReadDone);
    return ListOutcome::kOk;
  }
  ui_->ShowStatus(kReadFailed);
  return ListOutcome::kFailed;
}

// Returns nothing because Run goes on either way, whether the user declines or a client does not
// end; the latter is reported.
void Updater::CloseClient() {
  ProcessTable table(options_.processes);
  const std::string& client = options_.command_line.client_name;
  std::vector<pid_t> running = table.Find(folder_->path(), client);
  if (running.empty()) return;
  const std::string question = options_.command_line.display_name + "(" + client + ")" +
                               "已在运行！\n请先关闭程序才能进行更新！\n如果选择确定将强行关闭程序！";
  if (!ui_->AskCloseClient(question)) return;
  for (pid_t pid : running) {
    if (!table.Close(pid, folder_->path(), client)) Fail("the client " + std::to_string(pid) + " did not end");
  }
}

// What one download has received so far, filled in by the HTTP callbacks.
struct Updater::Received {
  int fd = -1;      // the temporary file, once the head was accepted
  int status = 0;   // HTTP status; 0 before a head arrived
  bool length_differs = false;
  bool open_failed = false;
  bool write_failed = false;
  uint64_t bytes = 0;
  Sha256 hash;
};

// The sink's callbacks hold references to file and temp and a pointer to got, so all three must
// outlive the Get call.
bool Updater::Download(const UpdateFile& file) {
  ui_->ShowStatus(kDownloading + file.path);
  ui_->ShowProgress(0);
  const std::string temp = file.name + kSwapTempSuffix;
  Received got;
  std::string error;
  const HttpResult result = http_->Get(file.path, DownloadSink(file, temp, &got), nullptr, &error);
  bool ok = AcceptDownload(file, temp, &got, result, error);
  // Closed on failure too, but a close error is reported just for a download that was good so far,
  // which keeps the earlier reason as the last one.
  if (got.fd >= 0 && close(got.fd) != 0 && ok) {
    ok = false;
    Fail(temp + ": close failed");
  }
  return ok;
}

HttpSink Updater::DownloadSink(const UpdateFile& file, const std::string& temp, Received* got) {
  HttpSink sink;
  sink.on_head = [this, &file, &temp, got](const HttpHead& head) {
    got->status = head.status;
    if (got->status != 200) return false;
    // The answer must say its length, and say the listed one.
    if (!head.content_length || *head.content_length != file.size) {
      got->length_differs = true;
      return false;
    }
    // A leftover of an earlier run that stopped midway.
    struct stat st;
    // A directory under the temporary name is left alone.
    if (folder_->Stat(temp, &st) && !S_ISDIR(st.st_mode)) (void)folder_->Unlink(temp);
    got->fd = folder_->CreateExclusive(temp);
    if (got->fd < 0) {
      got->open_failed = true;
      return false;
    }
    // Noted once the file exists, so cleanup removes the temporaries this run created.
    temps_.push_back(temp);
    return true;
  };
  sink.on_data = [&file, got](std::string_view piece) {
    // Tested before writing, so the temporary never outgrows the listed size: with 10 listed and 8
    // received, a piece of 3 is refused whole.
    if (got->bytes + piece.size() > file.size) {
      got->length_differs = true;
      return false;
    }
    if (!WriteAll(got->fd, piece)) {
      got->write_failed = true;
      return false;
    }
    got->hash.Update(piece);
    got->bytes += piece.size();
    return true;
  };
  sink.on_progress = [this](uint64_t now, uint64_t total) {
    // 50 of 200 bytes shows 25. A total of 0 is skipped to avoid dividing by it, and the min caps
    // the result at 100.
    if (total > 0) ui_->ShowProgress(static_cast<int>(std::min<uint64_t>(now, total) * 100 / total));
    return ui_->Pump();
  };
  return sink;
}

// Tests the most specific cause first: a callback that stops the transfer sets its own flag, which
// says more than the client's general error. The hash is finished after the length has matched,
// and the data is flushed here so that the later rename cannot expose a file whose contents never
// reached the disk.
bool Updater::AcceptDownload(const UpdateFile& file, const std::string& temp, Received* got, HttpResult result,
                             const std::string& error) {
  if (got->status == 404) {
    ui_->ShowStatus(file.path + kMissing);
    Fail(file.path + ": not found");
  } else if (got->status != 0 && got->status != 200) {
    Fail(file.path + ": status " + std::to_string(got->status));
  } else if (got->open_failed) {
    ui_->ShowError("写文件" + folder_->PathOf(file.name) + "错误！\n文件正在使用中，请先关闭程序！");
    Fail(temp + ": cannot be created");
  } else if (got->length_differs || (result == HttpResult::kOk && got->bytes != file.size)) {
    Fail(file.path + ": length differs from the list");
  } else if (got->write_failed) {
    Fail(temp + ": write failed");
  } else if (result != HttpResult::kOk) {
    Fail(file.path + ": " + error);
  } else if (got->hash.Finish() != file.sha256) {
    Fail(file.path + ": SHA-256 differs from the list");
  } else if (fsync(got->fd) != 0) {
    Fail(temp + ": fsync failed");
  } else if (fchmod(got->fd, ModeFor(file)) != 0) {
    Fail(temp + ": chmod failed");
  } else {
    return true;
  }
  return false;
}

mode_t Updater::ModeFor(const UpdateFile& file) {
  // The file takes the mode of the file it replaces; a new one is executable only when it
  // is the file started at the end.
  struct stat old;
  // Compares addresses, not names: file must be a reference into list_.files, as Run passes it. A
  // copy would never match, and a new first file would get 0644.
  mode_t mode = &file == &list_.files.front() ? 0755 : 0644;
  if (folder_->Stat(file.name, &old) && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  return mode;
}

// Replaces the files one by one and undoes the finished ones if a step fails. Needs each temporary
// downloaded and journal_files_ in the same order as the list, since both are read with the same
// index.
bool Updater::SwapAll() {
  struct Swapped {
    const UpdateFile* file;
    bool had_old;
  };
  std::vector<Swapped> swapped;
  // The journal must say "swapping" before the first installed file changes.
  bool ok = journal_->MarkSwapping();
  if (!ok) Fail("the update journal cannot be written");
  for (size_t i = 0; ok && i < list_.files.size(); ++i) {
    const UpdateFile& file = list_.files[i];
    const std::string temp = file.name + kSwapTempSuffix;
    const std::string backup = file.name + kSwapBackupSuffix;
    struct stat st;
    const bool had_old = folder_->Stat(file.name, &st);
    if (had_old != journal_files_[i].had_old) {
      // The journal would undo this file wrongly after a crash.
      Fail(file.name + ": changed during the update");
      ok = false;
      break;
    }
    if (had_old) {
      // The old file stays reachable under the backup name until everything is in place.
      if (S_ISDIR(st.st_mode) || !folder_->Unlink(backup) || !folder_->Link(file.name, backup)) {
        Fail(file.name + ": the old file cannot be kept");
        ok = false;
        break;
      }
      backups_.push_back(backup);
    }
    // A rename within the folder replaces the old file in one step. If it fails, the old file is
    // still in place; this entry is not in swapped, and its backup link is removed with the
    // temporaries.
    if (!folder_->Rename(temp, file.name)) {
      Fail(file.name + ": rename failed");
      ok = false;
      break;
    }
    swapped.push_back({&file, had_old});
    // The temporary name has just become the installed file, so cleanup has nothing left to remove
    // under it.
    std::erase(temps_, temp);
    ui_->ShowStatus(file.path + kFileDone);
  }
  // The renames must be on disk before the journal says "committed"; otherwise a crash could leave
  // a committed journal beside old files.
  if (ok && !folder_->Sync()) {
    Fail("the program folder cannot be synced");
    ok = false;
  }
  if (ok && !journal_->MarkCommitted()) {
    Fail("the update journal cannot be written");
    ok = false;
  }
  if (!ok) {
    for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
      const std::string& name = it->file->name;
      if (it->had_old) {
        // Renamed back, the backup name is gone; when that fails the backup is the only
        // copy of the old file and must stay.
        (void)folder_->Rename(name + kSwapBackupSuffix, name);
        std::erase(backups_, name + kSwapBackupSuffix);
      } else {
        (void)folder_->Unlink(name);
      }
    }
  }
  // Runs after success and failure alike: it drops backups no longer needed or temporaries never
  // swapped in. The journal goes last, so a crash during this cleanup can still be recovered.
  RemoveTemporaries();
  EndJournal();
  return ok;
}

// Records for each listed file whether one is installed now. SwapAll compares this with what it
// finds, because recovery relies on it.
bool Updater::BeginJournal() {
  journal_files_.clear();
  for (const UpdateFile& file : list_.files) {
    struct stat st;
    // A backup left by an earlier run is no copy of what is installed now.
    (void)folder_->Unlink(file.name + kSwapBackupSuffix);
    journal_files_.push_back({file.name, folder_->Stat(file.name, &st)});
  }
  journal_ = SwapJournal::Begin(folder_.get(), journal_files_);
  if (journal_ == nullptr) Fail("the update journal cannot be written");
  return journal_ != nullptr;
}

void Updater::EndJournal() {
  (void)folder_->Sync();
  // When the journal cannot go, the next start finds the folder whole and only removes it.
  if (journal_ != nullptr) (void)journal_->Remove();
  journal_.reset();
}

void Updater::RemoveTemporaries() {
  for (const std::string& name : temps_) (void)folder_->Unlink(name);
  for (const std::string& name : backups_) (void)folder_->Unlink(name);
  temps_.clear();
  backups_.clear();
}

// Until SwapAll starts, no installed file has been touched, so a failed download needs just the
// temporaries and the journal removed. SwapAll cleans up after itself, which is why its failure
// branch here does not.
bool Updater::Run() {
  done_ = false;
  if (!list_ok_) return false;
  CloseClient();
  if (!BeginJournal()) {
    ui_->ShowStatus(kUpdateFailed);
    return false;
  }
  for (const UpdateFile& file : list_.files) {
    if (!Download(file)) {
      RemoveTemporaries();
      EndJournal();
      ui_->ShowStatus(kUpdateFailed);
      return false;
    }
  }
  if (!SwapAll()) {
    ui_->ShowStatus(kUpdateFailed);
    return false;
  }
  done_ = true;
  ui_->ShowStatus(kUpdateDone);
  return true;
}

bool Updater::StartFirstFile() {
  // FetchList and Run both clear done_, so a newly fetched list cannot start its first file before
  // it has been installed.
  if (!done_ || list_.files.empty()) return false;
  const std::string path = folder_->PathOf(list_.files.front().name);
  if (!spawner_->Spawn({path}, nullptr)) {
    Fail(path + ": cannot be started");
    return false;
  }
  return true;
}

}  // namespace miravo
