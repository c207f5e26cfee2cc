// The plug-in's cloud subfilter: uploads the cloud-queue jobs and tells the user of failures.
#pragma once

#include <string>

#include "JobQueue.h"
#include "NvpUploadClient.h"
#include "wkit/FileLogger.h"
#include "wkit/Path.h"
#include "wkit/Shell.h"
#include "wkit/Subfilter.h"

// The plug-in's subfilter: uploads the jobs whose settings ask for the cloud queue and tells the
// user of failures in the notification area. It is the host of its destination folder's queue.
class SubfilterNVP : public WKit::SubfilterCore,
                     public WKit::SubfilterCallback,
                     public JobQueue::Host {
 public:
  explicit SubfilterNVP(WKit::Ref<WKit::FilterHost> host);
  ~SubfilterNVP() override;
  SubfilterNVP(const SubfilterNVP&) = delete;
  SubfilterNVP& operator=(const SubfilterNVP&) = delete;

  void prepareJob() override;
  bool createSubfilters(const std::string& name, WKit::SubfilterList& list, void* context) override;

  // Uploads one file under the remote name; true only when it reached the service. Failures are
  // logged and shown; a rejected token deletes the credentials key.
  bool uploadFile(const WKit::Path& localPath, const std::string& remoteName) override;
  // Writes the job's settings into jsonPath and its device settings beside it ("-device.json").
  bool writeSettingsFiles(const WKit::Path& jsonPath);
  // writeSettingsFiles when "NvpPrintJobSettings" is "True"; false when it is not.
  bool saveJobSettings(const WKit::Path& jsonPath) override;

  // Shows the message in the notification area, replacing the subfilter's previous balloon.
  void showBalloon(const std::string& message) override;

  // Writes message and a line feed to the subfilter log. The first call fixes the log file: the
  // given path with ".log" as its extension.
  void log(const WKit::Path& path, const std::string& message) override;

  // The credentials key: "weavekit.user.pluginregpath" (default "SOFTWARE\Corvana\VELTRA\")
  // followed directly by "NvpPublicName".
  std::wstring credentialsKeyPath() const;
  // Fills token and server from the key. A missing key leaves them as they are; a key that
  // cannot be read empties both.
  void readCredentials();
  void deleteCredentialsKey();

  // Makes sure that the bus session has its "HTTP" interface. False, with a log line, when no
  // certificate bundle "cacert.pem" is found; the next call looks again.
  bool ensureHttpInterface();

  // "NvpDestination" with its environment variables expanded.
  std::wstring expandedDestination() const;
  // Attaches the bus logger writing to "<folder>\rlog_<seconds>.log" unless the session has one;
  // returns the seconds text that the log names use.
  std::wstring setUpBusLog();
  std::wstring connectionLogPath(const std::wstring& timeText) const;

  const WKit::Path& destination() const { return destination_; }
  const std::string& server() const { return server_; }
  const std::string& token() const { return token_; }
  const WKit::Ref<WKit::Services::FileLogger>& fileLogger() const { return fileLogger_; }
  const WKit::Shell::NotifyIconData& notifyIcon() const { return notifyIcon_; }

 private:
  WKit::Path destination_;
  std::string server_;
  std::string token_;
  WKit::Ref<WKit::Services::FileLogger> fileLogger_;
  WKit::Shell::NotifyIconData notifyIcon_;
  // The system's version for the requests' version header, asked once per instance.
  NvpOsVersionFunction osVersion_;
};
