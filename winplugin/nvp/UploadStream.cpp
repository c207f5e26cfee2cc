#include "UploadStream.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "FileLock.h"
#include "SubfilterNVP.h"
#include "wkit/Sdk.h"
#include "wkit/System.h"
#include "wkit/Text.h"

namespace {

constexpr char kRecordSeparator = '\x1e';
constexpr std::int64_t kLogAge = 86400;

bool isTrue(const WKit::SettingValue& v) {
  return v == WKit::SettingValue(L"True");
}

// Saves the store under a hidden name that no listing matches, then renames it into place.
bool saveInPlace(const WKit::BackingStore& store, const WKit::Path& file) {
  WKit::Path part = file.parent().join(L"." + file.fileName() + L".part");
  if (!store.save(part)) {
    part.remove();
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(part.native(), file.native(), ec);
  if (ec)
    part.remove();
  return !ec;
}

}  // namespace

WKit::Path JobFileSet::file(const std::wstring& suffix) const {
  return folder.join(WKit::toWide(id) + suffix);
}

JobFileSet JobFileSet::fromMarker(const WKit::Path& marker) {
  JobFileSet set{marker.parent(), WKit::toNarrow(marker.stem()), {}, {}};
  WKit::Ref<WKit::BackingStore> store = WKit::makeRef<WKit::BackingStore>();
  store->load(marker);
  if (store->size() == 0) {
    set.status = "bad";
  } else {
    std::vector<std::string> parts = WKit::split(store->contents(), kRecordSeparator);
    if (parts.empty()) {
      set.status = "bad";
    } else {
      set.jobName = parts[0];
      if (parts.size() > 1)
        set.status = parts[1];
    }
  }
  if (!set.file(L".pdf").exists())
    set.status = "bad";
  return set;
}

bool JobFileSet::writeMarker() const {
  if (!file(L".pdf").exists())
    return false;
  std::string bytes = jobName;
  if (!status.empty())
    bytes += kRecordSeparator + status;
  WKit::Ref<WKit::BackingStore> store = WKit::makeRef<WKit::BackingStore>();
  store->write(bytes.data(), bytes.size());
  return saveInPlace(*store, file(L".txt"));
}

void JobFileSet::removeFiles() const {
  for (const wchar_t* suffix : {L".pdf", L".txt", L".json", L"-device.json", L".log"})
    file(suffix).remove();
}

UploadStream::UploadStream(WKit::Ref<SubfilterNVP> owner, const WKit::Path& destination,
                           const std::string& jobName)
    : destination_(destination),
      store_(WKit::makeRef<WKit::BackingStore>()),
      jobName_(jobName),
      owner_(std::move(owner)) {}

UploadStream::~UploadStream() {
  try {
    endOfJob();
  } catch (...) {
    // The release of a stream must not throw; what was saved waits in the folder.
  }
}

std::size_t UploadStream::write(const void* bytes, std::size_t length) {
  return store_->write(bytes, length);
}

void UploadStream::endOfJob() {
  if (store_->size() == 0)
    return;
  JobFileSet set{destination_, WKit::toNarrow(WKit::Sdk::newUniqueIdentifier()), jobName_, {}};
  set.folder.createFolder();
  // The end-of-job work of every stream, in this process and others, runs one at a time per folder,
  // so a waiting job is never uploaded twice.
  std::optional<FileLock> lock =
      FileLock::acquire(set.folder.join(L".nvp.lock"), FileLock::Mode::Wait);
  WKit::Path pdf = set.file(L".pdf");
  if (!saveInPlace(*store_, pdf) || !pdf.exists()) {
    owner_->log(set.file(L".log"), "failed to save print job");
    owner_->showBalloon("Failed to save print job");
    return;
  }
  store_ = WKit::makeRef<WKit::BackingStore>();  // the bytes are on disk now
  if (isTrue(owner_->settings().value("NvpPrintJobSettings")))
    owner_->writeSettingsFiles(set.file(L".json"));
  // Marked as waiting before the first attempt: a process that dies during the upload leaves a
  // job that the next one tries again.
  set.writeMarker();
  if (!owner_->uploadFile(pdf, jobName_ + ".pdf"))
    return;
  if (isTrue(owner_->settings().value("NvpPrintJobSettings"))) {
    if (!owner_->uploadFile(set.file(L".json"), jobName_ + ".json") ||
        !owner_->uploadFile(set.file(L"-device.json"), jobName_ + "-device.json")) {
      // The job itself has reached the service; trying again would upload it twice.
      owner_->log(pdf, "settings upload failed; the job was uploaded without them");
      set.removeFiles();
      return;
    }
  }
  set.removeFiles();
  removeOldLogs();
  workOffWaitingJobs();
}

void UploadStream::removeOldLogs() const {
  std::int64_t limit = WKit::unixTime() - kLogAge;
  for (const WKit::Path& log : destination_.list(L"*.log")) {
    std::optional<std::int64_t> written = log.lastWriteTime();
    if (written && *written < limit)
      log.remove();
  }
}

void UploadStream::workOffWaitingJobs() const {
  std::vector<JobFileSet> waiting;
  for (const WKit::Path& marker : destination_.list(L"*.txt"))
    waiting.push_back(JobFileSet::fromMarker(marker));
  for (const JobFileSet& set : waiting) {
    if (set.status == "bad") {
      set.removeFiles();
      continue;
    }
    if (set.status == "ignore")
      continue;
    if (!owner_->uploadFile(set.file(L".pdf"), set.jobName + ".pdf"))
      return;
    bool settingsUploaded =
        (!set.file(L".json").exists() ||
         owner_->uploadFile(set.file(L".json"), set.jobName + ".json")) &&
        (!set.file(L"-device.json").exists() ||
         owner_->uploadFile(set.file(L"-device.json"), set.jobName + "-device.json"));
    // Once its ".pdf" is up a job is done, as at the end of a job.
    set.removeFiles();
    if (!settingsUploaded)
      return;
  }
}
