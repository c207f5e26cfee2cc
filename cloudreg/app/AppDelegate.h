// The registration application's delegate: the window and the sign-in redirect coming back.
#pragma once

// Shows the registration window and completes a registration when the browser hands the sign-in
// redirect back (scheme://desktop_registration?code=...).

#include "VPRegistrationController.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>
#include <string>

struct VPError;

// The URL as it may be logged: the value of every "code" parameter is replaced, since a code is a
// credential.
std::string VPMaskedURLForLog(const QString& url);

class AppDelegate : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString copyrightString READ copyrightString CONSTANT)
  Q_PROPERTY(QString versionString READ versionString CONSTANT)

 public:
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  VPRegistrationController* windowController() const { return windowController_; }
  void setWindowController(VPRegistrationController* controller);
  QString copyrightString() const;
  QString versionString() const;

  // Makes the window (with its controller).
  void applicationWillFinishLaunching();
  // Shows the window, then fetches the listing and reads the stored registration.
  void applicationDidFinishLaunching();
  void applicationDidBecomeActive();
  // Completes a registration from the redirect URL that the browser opened (carried-over name:
  // handleAppleEvent:withReplyEvent:).
  void completeSignIn(const QString& url);
  static std::optional<QString> codeFromCompletedOAuthRequestURL(const QUrl& url,
                                                                 const QString& urlText);

  // The "could not be completed" alert while it is open, for tests.
  QMessageBox* notCompletedAlert() const { return notCompletedAlert_; }
  // From reading the stored sign-in to saving the token: a further redirect is ignored.
  bool completing() const;

 signals:
  void terminateRequested();

 private:
  void showNotCompletedAlert(const std::optional<std::string>& registeredServer);
  void showKeyringAlert(int status, const QString& urlText);
  void completeRegistration(const QString& urlText, const std::string& code1,
                            const std::string& server);
  void tokenExchangeFailed(const VPError& error, const std::string& server);
  void tokenObtained(const std::string& token, const std::string& server);
  void finishRegistration(const std::string& token, const std::string& server,
                          const std::optional<std::string>& account);
  // The registration's last step failed; false when a quit asked for meanwhile happens instead.
  bool endWithFailure();

  QPointer<VPRegistrationController> windowController_;
  QPointer<QMessageBox> notCompletedAlert_;
};
