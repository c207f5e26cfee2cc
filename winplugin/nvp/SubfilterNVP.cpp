// The cloud subfilter: takes the cloud-queue jobs, uploads them, tells the user of failures.
#include "SubfilterNVP.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "NvpUploadClient.h"
#include "RelayManager.h"
#include "UploadStream.h"
#include "wkit/BackingStore.h"
#include "wkit/Registry.h"
#include "wkit/Sdk.h"
#include "wkit/System.h"
#include "wkit/Text.h"

namespace {

// The interfaces belong to the bus session of this name. ensureHttpInterface adds "HTTP" to it and
// requestUpload and requestUserInfo look for it there, so all of them must be given the same name.
constexpr const char* kSessionName = "NVP";
constexpr const wchar_t* kDefaultRegistryPath = L"SOFTWARE\\Corvana\\VELTRA\\";

// The framework's kind value for this subfilter; what it stands for is the framework's.
constexpr int kSubfilterKind = 3;
// "weavekit.pdfpjl.enable" as the plug-in sets it for the jobs it captures; the framework's value.
constexpr int kPdfPjlEnable = 2;
// The framework's diagnostic flag that asks for the bus log and the HTTP connection log.
constexpr std::uint32_t kBusLogFlag = 0x10;
// The service's answer to a token it does not accept: HTTP's 401 Unauthorized.
constexpr std::int64_t kTokenRejected = 401;
// The last balloon stays on screen this long before the subfilter's icon goes.
constexpr unsigned kLastBalloonMs = 3000;
// The framework logger's mode that appends to an existing file, and the level of every line.
constexpr int kLogAppend = 1;
constexpr int kLogLevel = 1;

// NOTIFYICONDATAW as each Windows version knows it (64-bit sizes), with the shell behaviour asked
// for (NOTIFYICON_VERSION_4, NOTIFYICON_VERSION): from Vista (6.0) the whole record, up to
// hBalloonIcon; on XP and Server 2003 (5.1, 5.2) up to guidItem; on 2000 (5.0) up to dwInfoFlags.
struct NotifyIconForm {
  std::uint32_t size;
  std::uint32_t version;
};
constexpr NotifyIconForm kVistaIconForm{976, 4};
constexpr NotifyIconForm kXpIconForm{968, 3};
constexpr NotifyIconForm k2000IconForm{952, 3};
static_assert(sizeof(WKit::Shell::NotifyIconData) == kVistaIconForm.size);
static_assert(offsetof(WKit::Shell::NotifyIconData, hBalloonIcon) == kXpIconForm.size);
static_assert(offsetof(WKit::Shell::NotifyIconData, guidItem) == k2000IconForm.size);
// Windows' major version from Vista on, and that of 2000 (5.0), XP (5.1) and Server 2003 (5.2).
constexpr unsigned kVistaMajor = 6;
constexpr unsigned k2000Major = 5;

NotifyIconForm notifyIconFormOf(const WKit::OsVersion& version) {
  if (version.major >= kVistaMajor)
    return kVistaIconForm;
  if (version.major == k2000Major && version.minor != 0)
    return kXpIconForm;
  return k2000IconForm;
}

// Copies at most N UTF-16 units of text into field and ends the field with 0, as the record's
// fixed-size texts are filled.
template <std::size_t N>
void copyWide(char16_t (&field)[N], const std::string& text) {
  // The last unit is given up for the ending 0: with N = 64, a text of 70 units is cut to 64 and
  // the 64th is then overwritten, which leaves 63. Clearing the field first removes the rest of a
  // longer earlier text.
  std::u16string wide = WKit::toUtf16(text);
  std::memset(field, 0, sizeof field);
  std::size_t n = std::min<std::size_t>(wide.size(), N);
  std::memcpy(field, wide.data(), n * sizeof(char16_t));
  field[N - 1] = 0;
}

bool isTrue(const WKit::SettingValue& value) {
  return value == WKit::SettingValue(L"True");
}

NvpOsVersionFunction cachedOsVersion() {
  // The version lives inside the function object, so the system is asked at the first call and
  // later calls return the stored value. The lambda is mutable because that first call fills its
  // own capture.
  return [version = std::optional<NvpOsVersion>()]() mutable {
    if (!version) {
      WKit::OsVersion v = WKit::systemVersion();
      version = NvpOsVersion{v.major, v.minor, v.build};
    }
    return *version;
  };
}

// Unlocks on every way out of the scope, an exception included. It keeps only a reference, so the
// data must outlive it; writeSettingsFiles therefore declares its Ref before the lock.
struct DriverDataLock {
  WKit::Sdk::DriverData& data;
  explicit DriverDataLock(WKit::Sdk::DriverData& d) : data(d) { data.lock(); }
  ~DriverDataLock() { data.unlock(); }
};

// Private to the user like the job's other files. A file that cannot be opened is left out; one
// whose write fails is removed, so that it counts as missing rather than going up empty or cut.
bool writeJson(const WKit::Path& path, const nlohmann::json& object) {
  std::string text = object.dump();
  WKit::Ref<WKit::BackingStore> store = WKit::makeRef<WKit::BackingStore>();
  if ((!text.empty() && store->write(text.data(), text.size()) != text.size()) ||
      !store->save(path)) {
    path.remove();
    return false;
  }
  return true;
}

bool isTrue(const RelayCore::Value& value) {
  return value.toJson().get<bool>();
}

}  // namespace

SubfilterNVP::SubfilterNVP(WKit::Ref<WKit::FilterHost> host)
    : WKit::SubfilterCore("nvp", kSubfilterKind, std::move(host)), osVersion_(cachedOsVersion()) {
  std::memset(&notifyIcon_, 0, sizeof notifyIcon_);
}

SubfilterNVP::~SubfilterNVP() {
  if (notifyIcon_.cbSize != 0) {
    // Leaves the last balloon on screen for a moment before its icon goes.
    WKit::sleepMilliseconds(kLastBalloonMs);
    WKit::Shell::notifyIcon(WKit::Shell::NIM_DELETE, notifyIcon_);
    notifyIcon_.cbSize = 0;
  }
  RelayManager::getInstance().session(kSessionName)->rCall("RELAY.shutdown");
}

void SubfilterNVP::prepareJob() {
  WKit::SettingValue upload(L"False");
  settings().get("NvpUpload", upload);
  if (!isTrue(upload)) {
    setActive(false);
    return;
  }
  WKit::SettingValue addToQueue(L"False"), printQueue(L"False");
  settings().get("AddJobToQueue", addToQueue);
  settings().get("PrintJobBuildQueue", printQueue);
  if (isTrue(addToQueue) && printQueue == WKit::SettingValue(L"False")) {
    setActive(false);
    return;
  }
  readCredentials();
  destination_ = WKit::Path(expandedDestination());
  if (destination_.empty()) {
    // No folder to keep the job in: it is printed as it is, not captured.
    setActive(false);
    return;
  }
  settings().set("weavekit.pdfpjl.enable", kPdfPjlEnable);
  ensureHttpInterface();
  RelayCore::json user = requestUserInfo(token_, server_, kSessionName, osVersion_);
  if (user.containsKey("email"))
    jobSettings().set("UserName2", WKit::SettingValue::fromNarrow(user["email"].toString()));

  WKit::SubfilterList subfilters = hostSubfilters();
  if (subfilters.empty()) {
    setActive(false);
    return;
  }
  WKit::Ref<SubfilterNVP> self(this);
  for (const WKit::Ref<WKit::SubfilterCore>& subfilter : subfilters) {
    auto* writer = dynamic_cast<WKit::WriterFilter*>(subfilter.get());
    if (!writer)
      continue;
    std::string jobName = settings().value("JobName").narrow();
    WKit::Ref<UploadStream> capture =
        WKit::makeRef<UploadStream>(JobQueue(self, destination_), jobName);
    if (isTrue(settings().value("NvpPrint"))) {
      WKit::Ref<WKit::Sdk::MulticastSpoolerOStream> multicast =
          WKit::makeRef<WKit::Sdk::MulticastSpoolerOStream>();
      multicast->addDestination(capture);
      multicast->addDestination(writer->outputStream());
      writer->setOutputStream(multicast);
    } else {
      writer->setOutputStream(capture);
    }
  }
  setActive(true);
}

bool SubfilterNVP::createSubfilters(const std::string& name, WKit::SubfilterList& list,
                                    void* context) {
  if (!createSubfiltersByDefault(name, list, context))
    return false;
  if (name != "numberedsetwriter" && name != "jobseparator.writer")
    return true;
  settings().set("weavekit.pdfpjl.enable", kPdfPjlEnable);
  WKit::Ref<SubfilterNVP> self(this);
  for (const WKit::Ref<WKit::SubfilterCore>& subfilter : list) {
    auto* writer = dynamic_cast<WKit::WriterFilter*>(subfilter.get());
    if (!writer)
      continue;
    std::string jobName = writer->settings().has("SpecialJobName")
                              ? writer->settings().value("SpecialJobName").narrow()
                              : std::string();
    writer->setOutputStream(WKit::makeRef<UploadStream>(JobQueue(self, destination_), jobName));
  }
  return true;
}

bool SubfilterNVP::uploadFile(const WKit::Path& localPath, const std::string& remoteName) {
  if (token_.empty() || server_.empty())
    return false;
  if (!ensureHttpInterface())
    return false;
  RelayCore::json answer =
      requestUpload(token_, server_, localPath.wide(), remoteName, kSessionName, osVersion_);
  if (answer.isBoolean())
    return answer.get<bool>();
  log(localPath, "get upload uri failed with response: " + answer.stringify());
  if (answer.containsKey("code") && answer["code"].get<std::int64_t>() == kTokenRejected) {
    log(localPath, "user token was invalid");
    showBalloon("User token was invalid. Please re-authenticate");
    deleteCredentialsKey();
  } else {
    showBalloon("Failed to upload. Please contact your network administrator");
  }
  return false;
}

bool SubfilterNVP::saveJobSettings(const WKit::Path& jsonPath) {
  if (!isTrue(settings().value("NvpPrintJobSettings")))
    return false;
  writeSettingsFiles(jsonPath);
  return true;
}

bool SubfilterNVP::writeSettingsFiles(const WKit::Path& jsonPath) {
  WKit::Ref<WKit::Sdk::DriverData> data =
      WKit::Sdk::DriverData::forPrinter(settings().value("weavekit.printer.name").wide());
  if (!data)
    return false;
  DriverDataLock lock(*data);
  std::vector<std::string> deviceKeys = data->settingKeys("devicesettings");
  std::vector<std::string> jobKeys = data->settingKeys();
  // The full key list also names the device settings. Taking them out puts each setting in one
  // file: with A, B, C in all and B a device key, the job file gets A and C.
  std::erase_if(jobKeys, [&](const std::string& key) {
    return std::find(deviceKeys.begin(), deviceKeys.end(), key) != deviceKeys.end();
  });
  auto objectOf = [this](const std::vector<std::string>& keys) {
    nlohmann::json object = nlohmann::json::object();
    // Keys that the job has no value for are left out, not written as empty texts.
    for (const std::string& key : keys)
      if (settings().has(key))
        object[key] = settings().value(key).narrow();
    return object;
  };
  // "x.json" becomes "x-device.json", the suffix by which UploadStream and JobFileSet find, upload
  // and remove the file.
  WKit::Path devicePath =
      jsonPath.parent().join(jsonPath.stem() + L"-device" + jsonPath.extension());
  // Both files are written before the results are combined, so a failure of the first does not
  // keep the second from being tried.
  bool jobWritten = writeJson(jsonPath, objectOf(jobKeys));
  bool deviceWritten = writeJson(devicePath, objectOf(deviceKeys));
  return jobWritten && deviceWritten;
}

void SubfilterNVP::showBalloon(const std::string& message) {
  using namespace WKit::Shell;
  if (notifyIcon_.cbSize != 0) {
    WKit::Shell::notifyIcon(NIM_DELETE, notifyIcon_);
  } else {
    const NotifyIconForm form = notifyIconFormOf(WKit::systemVersion());
    notifyIcon_.cbSize = form.size;
    notifyIcon_.uVersion = form.version;
    notifyIcon_.hIcon = loadIcon(IDI_WINLOGO);
    notifyIcon_.uFlags = NIF_ICON | NIF_INFO | NIF_GUID;
    notifyIcon_.dwInfoFlags = NIIF_WARNING;
  }
  copyWide(notifyIcon_.szInfo, message);
  copyWide(notifyIcon_.szInfoTitle, "VaporPrint");
  notifyIcon_.guidItem = WKit::createGuid();
  WKit::Shell::notifyIcon(NIM_ADD, notifyIcon_);
}

void SubfilterNVP::log(const WKit::Path& path, const std::string& message) {
  if (!fileLogger_) {
    WKit::Path file =
        path.extension() == L".log" ? path : path.parent().join(path.stem() + L".log");
    fileLogger_ = WKit::makeRef<WKit::Services::FileLogger>(file, kLogAppend);
    fileLogger_->enable();
  }
  fileLogger_->write(kLogLevel, message + "\n");
}

std::wstring SubfilterNVP::credentialsKeyPath() const {
  WKit::SettingValue parent(kDefaultRegistryPath);
  settings().get("weavekit.user.pluginregpath", parent);
  // Nothing is put between the two parts, so a configured parent path has to end with its own
  // backslash, as the default does.
  return parent.wide() + settings().value("NvpPublicName").wide();
}

void SubfilterNVP::readCredentials() {
  std::wstring key = credentialsKeyPath();
  if (!WKit::Registry::keyExists(key))
    return;
  std::optional<std::wstring> token = WKit::Registry::readString(key, L"token");
  std::optional<std::wstring> server = WKit::Registry::readString(key, L"server");
  // Token and server are only used as a pair. If either is missing both are emptied, so that a
  // value read earlier is not combined with a new one, and uploadFile then refuses to start.
  if (!token || !server) {
    token_.clear();
    server_.clear();
    return;
  }
  token_ = WKit::toNarrow(*token);
  server_ = WKit::toNarrow(*server);
}

void SubfilterNVP::deleteCredentialsKey() {
  WKit::Registry::deleteKey(credentialsKeyPath());
}

bool SubfilterNVP::ensureHttpInterface() {
  std::shared_ptr<RelaySession> session = RelayManager::getInstance().session(kSessionName);
  if (isTrue(session->rCall("RELAY.hasInterface", "HTTP")))
    return true;

  std::vector<WKit::Path> folders;
  folders.emplace_back(settings().value("weavekit.user.localplugins.path").wide());
  if (std::optional<std::wstring> programData = WKit::getEnvironment(L"PROGRAMDATA"))
    folders.push_back(WKit::Path(*programData).join(L"Corvana").join(L"Veltra"));
  folders.emplace_back(settings().value("weavekit.thirdparty.path").wide());
  bool found = std::any_of(folders.begin(), folders.end(), [](const WKit::Path& folder) {
    return !folder.empty() && folder.join(L"cacert.pem").exists();
  });
  if (!found) {
    destination_.createFolder();
    log(destination_.join(L"job_" + std::to_wstring(WKit::unixTime()) + L".log"),
        "could not find cacert.pen");
    return false;
  }

  RelayCore::json config = RelayCore::json::object();
  if (WKit::diagnosticFlags() & kBusLogFlag) {
    std::wstring timeText = setUpBusLog();
    config["cfg"]["logfile"] = connectionLogPath(timeText);
  }
  config["alias"] = "HTTP";
  config["sessionId"] = kSessionName;
  session->rCall("RELAY.addInterface", "RelayHttpClient", config);
  return true;
}

std::wstring SubfilterNVP::expandedDestination() const {
  std::wstring text = settings().value("NvpDestination").wide();
  // The first call only asks for the length, which includes the ending 0; the second fills the
  // buffer. If that length is 0, or the second call returns another one, the text is returned
  // unexpanded.
  std::size_t needed = WKit::expandEnvironmentStrings(text.c_str(), nullptr, 0);
  if (needed == 0)
    return text;
  std::wstring expanded(needed, L'\0');
  if (WKit::expandEnvironmentStrings(text.c_str(), expanded.data(), needed) != needed)
    return text;
  // Drops the ending 0 that was counted: "C:\Queue" needs 9 units and keeps 8.
  expanded.resize(needed - 1);
  return expanded;
}

std::wstring SubfilterNVP::setUpBusLog() {
  std::wstring timeText = std::to_wstring(WKit::unixTime());
  std::wstring folder = expandedDestination();
  WKit::Path(folder).createFolder();
  std::shared_ptr<RelaySession> session = RelayManager::getInstance().session(kSessionName);
  // If the logger is already attached it keeps its first file; the new time text is still returned
  // and names the connection log.
  if (!isTrue(session->rCall("RELAY.hasInterface", "WKLOGGER"))) {
    RelayCore::json logger = RelayCore::json::object();
    logger["alias"] = "WKLOGGER";
    logger["sessionId"] = kSessionName;
    // The interface must exist before SetConfig, which is addressed to it by its alias.
    session->rCall("RELAY.addInterface", "RelayLogger", logger);

    RelayCore::json output = RelayCore::json::object();
    output["type"] = "FileDestination";
    output["params"]["filename"] = folder + L"\\rlog_" + timeText + L".log";
    RelayCore::json filter = RelayCore::json::object();
    filter["type"] = "pipe";
    RelayCore::json config = RelayCore::json::object();
    config["loglevel"] = "debug";
    config["logoutput"].push_back(output);
    config["logfilter"].push_back(filter);
    session->rCall("WKLOGGER.SetConfig", config);
  }
  return timeText;
}

std::wstring SubfilterNVP::connectionLogPath(const std::wstring& timeText) const {
  return expandedDestination() + L"\\connection_" + timeText + L".log";
}
