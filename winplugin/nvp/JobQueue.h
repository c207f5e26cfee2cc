// The destination folder as the plug-in's queue of jobs waiting for upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FileLock.h"
#include "Marker.h"
#include "wkit/BackingStore.h"
#include "wkit/Path.h"
#include "wkit/RefCount.h"

// The names of one job's files in the destination folder.
struct JobFileSet {
  WKit::Path folder;
  std::string id;
  std::string jobName;
  Marker::Status status = Marker::Status::Waiting;  // a new job waits until it is uploaded
  bool tooLarge = false;                            // the marker was too large to be read
  // False when the job is known to have no ".json" or "-device.json": nobody looks for them.
  bool mayHaveSettings = true;

  WKit::Path file(const std::wstring& suffix) const;
  // The set that a listed ".txt" marker describes.
  static JobFileSet fromMarker(const WKit::Path& marker);
  // Writes the marker aside and renames it into place; false when the ".pdf" is missing or the
  // marker cannot be written.
  bool writeMarker() const;
  // The job's files; the log file only when withLog, and the claim's file last.
  void removeFiles(bool withLog = true) const;
  // The right to upload or remove this job: held by one process at a time, never waited for.
  std::optional<FileLock> claim() const;
  WKit::Path claimFile() const;
};

// One destination folder as a queue: a job is saved there and marked as waiting before its upload,
// and removed once it is up; whatever is still waiting is worked off at the end of a later job. No
// lock on the folder: each job is claimed by a lock on its own claim file, taken only when free, so
// that no process waits for another's upload and a killed one has saved its job already.
class JobQueue {
 public:
  // What the queue needs of the subfilter whose jobs it keeps. Counted: a queue holds its host
  // until the job it was given has ended.
  class Host : public virtual WKit::RefCount {
   public:
    // True only when the file reached the service; the host tells of a failure itself.
    virtual bool uploadFile(const WKit::Path& localPath, const std::string& remoteName) = 0;
    // One line in the host's log file, whose place the first path logged fixes.
    virtual void log(const WKit::Path& path, const std::string& message) = 0;
    // Tells the user.
    virtual void showBalloon(const std::string& message) = 0;
    // Writes the job's settings as jsonPath and its "-device.json" beside it when the job asks for
    // them; false when it does not (the job then has no settings files).
    virtual bool saveJobSettings(const WKit::Path& jsonPath) = 0;
  };

  JobQueue(WKit::Ref<Host> host, WKit::Path folder);

  // A job whose bytes are all in store: saved under a fresh identifier, marked as waiting and
  // uploaded. Once it is up, the folder is cleaned and its waiting jobs are worked off. A store
  // without bytes is no job. The store is empty afterwards when the job was saved.
  void add(WKit::BackingStore& store, const std::string& jobName);
  // A job that lost bytes on its way in is not saved: the user is told.
  void refuseIncomplete();
  // Removes the files of writers that died, logs older than a day, and then uploads the waiting
  // jobs in listing order until an upload fails; jobs that are "bad" are removed on the way.
  void workOff();

 private:
  enum class Upload { Done, Failed, SettingsFailed };

  void failedToSave(const JobFileSet& set, const std::string& why) const;
  Upload upload(const JobFileSet& set) const;
  void removeOldLogs(const std::vector<WKit::Path>& listing) const;
  void removeLeftovers() const;
  void workOffWaitingJobs(const std::vector<WKit::Path>& listing,
                          std::optional<std::int64_t> folderWritten) const;

  WKit::Ref<Host> host_;
  WKit::Path folder_;
};
