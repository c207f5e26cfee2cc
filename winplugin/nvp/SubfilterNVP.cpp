#include "SubfilterNVP.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "RelayManager.h"
#include "wkit/Registry.h"
#include "wkit/System.h"
#include "wkit/Text.h"

namespace {

constexpr const char* kSessionName = "NVP";
constexpr const wchar_t* kDefaultRegistryPath = L"SOFTWARE\\Corvana\\VELTRA\\";

// Copies at most N UTF-16 units of text into field and ends the field with 0, as the record's
// fixed-size texts are filled.
template <std::size_t N>
void copyWide(char16_t (&field)[N], const std::string& text) {
  glong units = 0;
  gunichar2* wide =
      g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &units, nullptr);
  std::memset(field, 0, sizeof field);
  if (wide) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(units), N);
    std::memcpy(field, wide, n * sizeof(char16_t));
    g_free(wide);
  }
  field[N - 1] = 0;
}

bool isTrue(const RelayCore::Value& value) {
  return value.toJson().get<bool>();
}

}  // namespace

SubfilterNVP::SubfilterNVP(WKit::Ref<WKit::FilterHost> host)
    : WKit::SubfilterCore("nvp", 3, std::move(host)) {
  std::memset(&notifyIcon_, 0, sizeof notifyIcon_);
}

SubfilterNVP::~SubfilterNVP() {
  if (notifyIcon_.cbSize != 0) {
    // Leaves the last balloon on screen for a moment before its icon goes.
    WKit::sleepMilliseconds(3000);
    WKit::Shell::notifyIcon(WKit::Shell::NIM_DELETE, notifyIcon_);
    notifyIcon_.cbSize = 0;
  }
  RelayManager::getInstance().session(kSessionName)->rCall("RELAY.shutdown");
}

bool SubfilterNVP::createSubfilters(const std::string& name, WKit::SubfilterList& list,
                                    void* context) {
  return createSubfiltersByDefault(name, list, context);
}

void SubfilterNVP::showBalloon(const std::string& message) {
  using namespace WKit::Shell;
  if (notifyIcon_.cbSize != 0) {
    WKit::Shell::notifyIcon(NIM_DELETE, notifyIcon_);
  } else {
    WKit::OsVersion version = WKit::systemVersion();
    if (version.major >= 6) {
      notifyIcon_.cbSize = 976;
      notifyIcon_.uVersion = 4;
    } else if (version.major == 5 && version.minor != 0) {
      notifyIcon_.cbSize = 968;
      notifyIcon_.uVersion = 3;
    } else {
      notifyIcon_.cbSize = 952;
      notifyIcon_.uVersion = 3;
    }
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
    fileLogger_ = WKit::makeRef<WKit::Services::FileLogger>(file, 1);
    fileLogger_->enable();
  }
  fileLogger_->write(1, message + "\n");
}

std::wstring SubfilterNVP::credentialsKeyPath() const {
  WKit::SettingValue parent(kDefaultRegistryPath);
  settings().get("weavekit.user.pluginregpath", parent);
  return parent.wide() + settings().value("NvpPublicName").wide();
}

void SubfilterNVP::readCredentials() {
  std::wstring key = credentialsKeyPath();
  if (!WKit::Registry::keyExists(key))
    return;
  std::optional<std::wstring> token = WKit::Registry::readString(key, L"token");
  std::optional<std::wstring> server = WKit::Registry::readString(key, L"server");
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
  if (WKit::diagnosticFlags() & 0x10) {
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
  std::size_t needed = WKit::expandEnvironmentStrings(text.c_str(), nullptr, 0);
  if (needed == 0)
    return text;
  std::wstring expanded(needed, L'\0');
  if (WKit::expandEnvironmentStrings(text.c_str(), expanded.data(), needed) != needed)
    return text;
  expanded.resize(needed - 1);
  return expanded;
}

std::wstring SubfilterNVP::setUpBusLog() {
  std::wstring timeText = std::to_wstring(WKit::unixTime());
  std::wstring folder = expandedDestination();
  WKit::Path(folder).createFolder();
  std::shared_ptr<RelaySession> session = RelayManager::getInstance().session(kSessionName);
  if (!isTrue(session->rCall("RELAY.hasInterface", "WKLOGGER"))) {
    RelayCore::json logger = RelayCore::json::object();
    logger["alias"] = "WKLOGGER";
    logger["sessionId"] = kSessionName;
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
