// Saves a job under a claim, uploads it, and works off the jobs left waiting in the folder.
#include "JobQueue.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_set>

#include "wkit/Sdk.h"
#include "wkit/System.h"
#include "wkit/Text.h"

namespace {

// Logs last written longer ago than this (one day, in seconds) go at the end of an uploaded job.
constexpr std::int64_t kLogAge = 86400;
// A ".part" or claim file this old whose lock nobody holds was left by a process that died. Ours:
// far longer than a save takes, far shorter than a user waits.
constexpr std::int64_t kLeftoverAge = 60;

const char* const kFailedToSave = "failed to save print job";
const char* const kFailedToSaveBalloon = "Failed to save print job";

// Moves the store's bytes under a hidden name that no listing of jobs matches, then renames it into
// place. The writer holds the job's claim meanwhile, so that the file is not taken for a dead
// writer's. A failure leaves the bytes in the store.
bool saveInPlace(WKit::BackingStore& store, const WKit::Path& file) {
  WKit::Path part = file.parent().join(L"." + file.fileName() + L".part");
  if (!store.moveTo(part)) {
    part.remove();
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(part.native(), file.native(), ec);
  if (ec)
    part.remove();
  return !ec;
}

// Markers too large to read are logged once per process, not at every job's end.
bool firstReportOf(const std::wstring& marker) {
  static std::mutex mutex;
  static std::set<std::wstring> reported;
  std::lock_guard lock(mutex);
  return reported.insert(marker).second;
}

// Names as the platform's file system compares them: regardless of case on Windows only.
std::wstring foldedCase(std::wstring text) {
#ifdef _WIN32
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
#endif
  return text;
}

bool hasExtension(const WKit::Path& file, const wchar_t* extension) {
  return foldedCase(file.extension()) == extension;
}

bool isOld(const WKit::Path& file) {
  std::optional<std::int64_t> written = file.lastWriteTime();
  return written && *written < WKit::unixTime() - kLeftoverAge;
}

}  // namespace

WKit::Path JobFileSet::file(const std::wstring& suffix) const {
  return folder.join(WKit::toWide(id) + suffix);
}

JobFileSet JobFileSet::fromMarker(const WKit::Path& marker) {
  JobFileSet set{marker.parent(), WKit::toNarrow(marker.stem()), {}};
  std::string bytes(Marker::kMaxBytes + 1, '\0');
  std::ifstream in(marker.native(), std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(in ? bytes.size() : static_cast<std::size_t>(in.gcount()));
  set.tooLarge = bytes.size() > Marker::kMaxBytes;
  Marker::Content content = Marker::read(bytes, set.tooLarge);
  set.jobName = std::move(content.jobName);
  set.status = content.status;
  if (!set.tooLarge && !set.file(L".pdf").exists())
    set.status = Marker::Status::Bad;
  return set;
}

bool JobFileSet::writeMarker() const {
  if (!file(L".pdf").exists())
    return false;
  std::string bytes = Marker::bytes(jobName, status);
  WKit::Ref<WKit::BackingStore> store = WKit::makeRef<WKit::BackingStore>();
  if (store->write(bytes.data(), bytes.size()) != bytes.size())
    return false;
  return saveInPlace(*store, file(L".txt"));
}

void JobFileSet::removeFiles(bool withLog) const {
  file(L".pdf").remove();
  file(L".txt").remove();
  if (mayHaveSettings) {
    file(L".json").remove();
    file(L"-device.json").remove();
  }
  if (withLog)
    file(L".log").remove();
  // Last: while the marker is there, everyone locks the same claim file.
  claimFile().remove();
}

WKit::Path JobFileSet::claimFile() const {
  return folder.join(L"." + WKit::toWide(id) + L".lock");
}

std::optional<FileLock> JobFileSet::claim() const {
  return FileLock::acquire(claimFile(), FileLock::Mode::Try);
}

JobQueue::JobQueue(WKit::Ref<Host> host, WKit::Path folder)
    : host_(std::move(host)), folder_(std::move(folder)) {}

void JobQueue::failedToSave(const JobFileSet& set, const std::string& why) const {
  host_->log(set.file(L".log"), why);
  host_->showBalloon(kFailedToSaveBalloon);
}

void JobQueue::refuseIncomplete() {
  JobFileSet set{folder_, WKit::toNarrow(WKit::Sdk::newUniqueIdentifier()), {}};
  folder_.createFolder();
  failedToSave(set, kFailedToSave);
}

void JobQueue::add(WKit::BackingStore& store, const std::string& jobName) {
  if (store.size() == 0)
    return;
  JobFileSet set{folder_, WKit::toNarrow(WKit::Sdk::newUniqueIdentifier()), jobName};
  folder_.createFolder();
  // Claimed before its files are written and its marker shows it to others, so that no one else
  // takes them for a dead writer's or uploads the job meanwhile. No lock is ever waited for: other
  // jobs' ends go on while this one uploads.
  std::optional<FileLock> claim = set.claim();
  WKit::Path pdf = set.file(L".pdf");
  if (!saveInPlace(store, pdf) || !pdf.exists()) {
    set.claimFile().remove();
    failedToSave(set, kFailedToSave);
    return;
  }
  set.mayHaveSettings = host_->saveJobSettings(set.file(L".json"));
  // Marked as waiting before the first attempt: a process that dies during the upload leaves a
  // job that the next one tries again.
  const bool marked = set.writeMarker();
  const Upload result = claim ? upload(set) : Upload::Failed;
  if (result == Upload::Failed) {
    if (!marked) {
      // Without its marker the job would never be tried again.
      failedToSave(set, std::string(kFailedToSave) + ": its waiting marker was not written");
      set.removeFiles(false);
    }
    return;
  }
  set.removeFiles(result == Upload::Done);
  claim.reset();
  if (result == Upload::SettingsFailed)
    return;
  workOff();
}

void JobQueue::workOff() {
  removeLeftovers();
  // Read before the listing: a marker written before it was there, with its job's other files,
  // throughout the listing.
  std::optional<std::int64_t> folderWritten = folder_.lastWriteTime();
  std::vector<WKit::Path> listing = folder_.list(L"*");
  removeOldLogs(listing);
  workOffWaitingJobs(listing, folderWritten);
}

JobQueue::Upload JobQueue::upload(const JobFileSet& set) const {
  if (!host_->uploadFile(set.file(L".pdf"), set.jobName + ".pdf"))
    return Upload::Failed;
  // A settings file that is missing was not written; the job goes without it.
  for (const wchar_t* suffix : {L".json", L"-device.json"}) {
    WKit::Path file = set.file(suffix);
    if (set.mayHaveSettings && file.exists() &&
        !host_->uploadFile(file, set.jobName + WKit::toNarrow(suffix))) {
      // The job itself has reached the service; trying again would upload it twice. Its log file
      // stays, with the line that tells of it.
      host_->log(set.file(L".pdf"), "settings upload failed; the job was uploaded without them");
      return Upload::SettingsFailed;
    }
  }
  return Upload::Done;
}

void JobQueue::removeOldLogs(const std::vector<WKit::Path>& listing) const {
  std::int64_t limit = WKit::unixTime() - kLogAge;
  for (const WKit::Path& log : listing) {
    if (!hasExtension(log, L".log"))
      continue;
    std::optional<std::int64_t> written = log.lastWriteTime();
    if (written && *written < limit)
      log.remove();
  }
}

// Hidden files of killed writers: ".<id>.pdf.part", ".<id>.txt.part", and claim files
// ".<id>.lock" whose job is gone.
void JobQueue::removeLeftovers() const {
  for (const WKit::Path& file : folder_.list(L".*")) {
    std::wstring name = file.fileName().substr(1);
    std::wstring id = name.substr(0, name.find(L'.'));
    if (!Marker::isJobIdentifier(id))
      continue;
    std::wstring rest = name.substr(id.size());
    if ((rest != L".pdf.part" && rest != L".txt.part" && rest != L".lock") || !isOld(file))
      continue;
    JobFileSet set{folder_, WKit::toNarrow(id), {}};
    std::optional<FileLock> claim = set.claim();
    if (!claim)
      continue;  // its writer or uploader lives
    if (rest != L".lock")
      file.remove();
    if (!set.file(L".txt").exists() && !set.file(L".pdf").exists())
      set.claimFile().remove();
  }
}

void JobQueue::workOffWaitingJobs(const std::vector<WKit::Path>& listing,
                                  std::optional<std::int64_t> folderWritten) const {
  // Settings files are written before their job's marker. A marker older than the folder's last
  // change was in place, and so were they, before the listing began: what the listing does not
  // show is not there, and nobody looks for it in a large folder.
  std::unordered_set<std::wstring> settingsFiles;
  for (const WKit::Path& file : listing)
    if (hasExtension(file, L".json"))
      settingsFiles.insert(foldedCase(file.fileName()));
  std::vector<JobFileSet> waiting;
  for (const WKit::Path& marker : listing) {
    // Only files named as the plug-in names its jobs: a user's own files are never touched.
    if (!hasExtension(marker, L".txt") || !Marker::isJobIdentifier(marker.stem()) ||
        !std::filesystem::is_regular_file(marker.native()))
      continue;
    JobFileSet set = JobFileSet::fromMarker(marker);
    const std::wstring id = foldedCase(marker.stem());
    if (!settingsFiles.contains(id + L".json") && !settingsFiles.contains(id + L"-device.json")) {
      std::optional<std::int64_t> written = marker.lastWriteTime();
      set.mayHaveSettings = !(written && folderWritten && *written < *folderWritten);
    }
    waiting.push_back(std::move(set));
  }
  for (const JobFileSet& set : waiting) {
    if (set.tooLarge) {
      if (firstReportOf(set.file(L".txt").wide()))
        host_->log(set.file(L".log"), "waiting marker too large; the job is left alone");
      continue;
    }
    if (set.status == Marker::Status::Ignore)
      continue;
    // Another process is uploading or removing this job: leave it to that one.
    std::optional<FileLock> claim = set.claim();
    if (!claim)
      continue;
    if (!set.file(L".txt").exists()) {
      // Done by someone else since the listing; only the claim file may be this process's.
      set.claimFile().remove();
      continue;
    }
    if (set.status == Marker::Status::Bad) {
      set.removeFiles();
      continue;
    }
    Upload result = upload(set);
    if (result == Upload::Failed)
      return;
    // Once its ".pdf" is up a job is done, as at the end of a job.
    set.removeFiles(result == Upload::Done);
    if (result == Upload::SettingsFailed)
      return;
  }
}
