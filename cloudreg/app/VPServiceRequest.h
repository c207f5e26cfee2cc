// One request to the cloud service, its answer delivered as a Qt signal on the UI thread.
#pragma once

#include "VPAPI.h"
#include "VPError.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

// The window flow reads as connections instead of nested completion handlers. Each object runs one
// operation, emits exactly one of its two signals on the UI thread and then deletes itself; when
// its parent goes first, the answer is dropped.
class VPServiceRequest : public QObject {
  Q_OBJECT

 public:
  VPServiceRequest(const std::string& server, QObject* parent);

  const std::string& server() const { return api_->server(); }

  void obtainServerListing();
  void requestLoginURL(const std::string& provider);
  void exchangeCodes(const std::string& code1, const std::string& code2);
  void obtainUserInfo(const std::string& token);

 signals:
  void serverListingObtained(const std::vector<VPRegistrationServer>& servers);
  void serverListingFailed(const VPError& error);
  void loginURLObtained(const std::string& code, const QString& loginURL);
  void loginURLFailed(const VPError& error);
  void tokenObtained(const std::string& token);
  void tokenFailed(const VPError& error);
  // The account's e-mail address, when the answer names one.
  void userInfoObtained(const std::optional<std::string>& email);
  void userInfoFailed(const VPError& error);

 private:
  template <typename Emit>
  auto onUIThread(Emit emitAnswer);

  std::shared_ptr<const VPAPI> api_;
};
