// The registration window's controller: server choice, provider sign-in and its progress.
#pragma once

// The one window of the registration application: pick a registration server, start a sign-in
// with a provider; the browser does the rest and AppDelegate completes the registration.

#include "VPAPI.h"
#include "VPSignInFlow.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStandardItem;
class QStandardItemModel;

// Starts the desktop's default browser on a URL and later calls done once with whether it did.
using VPURLOpener = std::function<void(const QString& url, std::function<void(bool opened)> done)>;
// Runs `xdg-open URL` directly (no shell), so a fake xdg-open first on PATH takes its place. Its
// exit status counts: xdg-open without any browser to hand the URL to fails quickly. One still
// running after a few seconds is taken as a browser that opened in the foreground.
void VPOpenURLWithXdgOpen(const QString& url, std::function<void(bool opened)> done);

// The default registration server: the "RegistrationServer" key of the settings file
// ($XDG_CONFIG_HOME/nubisprint/cloudreg.conf, then $XDG_CONFIG_DIRS, e.g. /etc/xdg), else the
// built-in value.
inline constexpr const char* VPBuiltInRegistrationServer = "registration.nubisprint.example";
QString VPDefaultRegistrationServer();

// A server string from what a user typed: blanks trimmed, a pasted https URL reduced to its host
// and port. Empty when it names no server a request could go to.
std::optional<QString> VPServerFromUserText(const QString& text);

class VPRegistrationController : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool working READ working WRITE setWorking NOTIFY workingChanged)
  Q_PROPERTY(int selectedServerIndex READ selectedServerIndex WRITE setSelectedServerIndex NOTIFY
                 selectedServerIndexChanged)
  Q_PROPERTY(QString customServerText READ customServerText WRITE setCustomServerText NOTIFY
                 customServerTextChanged)
  Q_PROPERTY(bool isCustom READ isCustom NOTIFY isCustomChanged)
  Q_PROPERTY(bool isServerSelected READ isServerSelected NOTIFY isServerSelectedChanged)
  Q_PROPERTY(QString server READ server NOTIFY serverChanged)

 public:
  explicit VPRegistrationController(QString versionString = QString(),
                                    QString copyrightString = QString(), QWidget* parent = nullptr);
  ~VPRegistrationController() override;

  QComboBox* serverPopUp() const { return serverPopUp_; }
  QStandardItem* selectMenuItem() const { return selectMenuItem_; }
  QStandardItem* customMenuItem() const { return customMenuItem_; }
  QLineEdit* customServerField() const { return customServerField_; }
  QPushButton* googleButton() const { return googleButton_; }
  QPushButton* microsoftButton() const { return microsoftButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QProgressBar* progressIndicator() const { return progress_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QPushButton* retryButton() const { return retryButton_; }
  QWidget* signInLinkBox() const { return signInLinkBox_; }
  QLineEdit* signInLinkField() const { return signInLinkField_; }
  QPushButton* copyLinkButton() const { return copyLinkButton_; }
  QPushButton* cancelSignInButton() const { return cancelSignInButton_; }
  QWidget* registeredBox() const { return registeredBox_; }
  QLabel* registeredLabel() const { return registeredLabel_; }
  QPushButton* signOutButton() const { return signOutButton_; }

  VPSignInFlow* signInFlow() const { return flow_; }
  // The flow is busy, or the window's own keyring call (sign-out) runs.
  bool working() const { return flow_->busy() || ownWork_; }
  void setWorking(bool working);
  int selectedServerIndex() const { return selectedServerIndex_; }
  void setSelectedServerIndex(int index);
  QString customServerText() const { return customServerText_; }
  void setCustomServerText(const QString& text);
  const std::vector<VPRegistrationServer>& servers() const { return servers_; }
  void setServers(std::vector<VPRegistrationServer> servers);

  bool isCustom() const;
  bool isServerSelected() const;
  // A null text when nothing is chosen ("Select..." or a separator).
  QString server() const;

  // The server the listing comes from; the default registration server unless set.
  void setRegistrationServer(const QString& server) { registrationServer_ = server; }
  void setURLOpener(VPURLOpener opener) { urlOpener_ = std::move(opener); }

  // Fetches the server listing; called once the window is made, and again by the retry button.
  void awakeFromNib();
  void updateServerListingMenu();
  // The action of both sign-in buttons (carried-over name: ok:).
  void startSignIn(QObject* sender);
  // Ends the application; while a registration is being completed, only once it is saved.
  void cancel();
  // Gives up the sign-in the browser was to finish; its stored code goes.
  void cancelSignIn();

  // The status line beside the busy bar; empty hides it.
  void setStatusText(const QString& text);
  bool completing() const { return flow_->phase() == VPSignInFlow::Phase::Completing; }
  bool quitPending() const { return flow_->quitPending(); }
  bool signInPending() const { return flow_->phase() == VPSignInFlow::Phase::WaitingForBrowser; }
  // Reads the stored registration (off the UI thread) and shows it with a Sign out button.
  void refreshRegistration();
  void signOut();

  // An alert as a window-modal sheet on this window; onDismiss runs after it closed, unless
  // context (default: this window) is gone by then. The sheet opens once the window is on screen.
  QMessageBox* showSheet(QMessageBox* box, std::function<void(int button)> onDismiss = {},
                         QObject* context = nullptr);
  QMessageBox* showErrorSheet(const QString& message, const QString& informative = QString(),
                              QMessageBox::Icon icon = QMessageBox::Warning);
  // The keyring failed with status: a locked one offers Unlock (the desktop's prompt), any other
  // Try again; choosing it runs retry afterwards, unless context is gone by then.
  QMessageBox* showKeyringSheet(int status, const QString& informative, std::function<void()> retry,
                                QObject* context);
  // A service error: its mapped text as the headline, the HTTP status and the service's own
  // message beneath, then the server tried.
  QMessageBox* showServiceErrorSheet(const VPError& error, const QString& serverTried);
  // Brings the window to the front, or the alert open on it, which has the keyboard.
  void showWindow();

 signals:
  void workingChanged(bool working);
  void selectedServerIndexChanged(int index);
  void customServerTextChanged(const QString& text);
  void isCustomChanged(bool isCustom);
  void isServerSelectedChanged(bool isServerSelected);
  void serverChanged(const QString& server);
  void serversChanged();
  // The stored registration was read again (after start, a registration or a sign-out).
  void registrationShown();
  // The application is to end (cancel, or the end of a completed registration).
  void terminateRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QStandardItem* selectedItem() const;
  void notifySelectionDependents();
  void addServerItem(const VPRegistrationServer& entry);
  void updateControls();
  bool canSignIn() const;
  bool locked() const;
  void updateWorking();
  void followPhase(VPSignInFlow::Phase phase, VPSignInFlow::Phase previous);
  void returnFocus();
  void updateMinimumHeight();
  void openWaitingSheets();
  void serverListingArrived(const std::vector<VPRegistrationServer>& servers);
  void requestLoginURL(const std::string& provider, const std::string& server);
  void loginURLObtained(const std::string& code, const std::string& provider,
                        const std::string& server, const QString& loginURL);
  void browserDone(bool opened);
  QString translatedError(const VPError& error) const;

  QStandardItemModel* model_ = nullptr;
  QComboBox* serverPopUp_ = nullptr;
  QLineEdit* customServerField_ = nullptr;
  QPushButton* googleButton_ = nullptr;
  QPushButton* microsoftButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  QWidget* signInLinkBox_ = nullptr;
  QLineEdit* signInLinkField_ = nullptr;
  QPushButton* copyLinkButton_ = nullptr;
  QPushButton* cancelSignInButton_ = nullptr;
  QWidget* registeredBox_ = nullptr;
  QLabel* registeredLabel_ = nullptr;
  QPushButton* signOutButton_ = nullptr;
  QStandardItem* selectMenuItem_ = nullptr;  // owned here while not in the model
  QStandardItem* customMenuItem_ = nullptr;

  VPSignInFlow* flow_ = nullptr;
  bool ownWork_ = false;
  bool shownWorking_ = false;
  // The sign-in button last pressed: it has the keyboard again once the window is usable.
  QPointer<QPushButton> pressedButton_;
  int selectedServerIndex_ = -1;
  QString customServerText_ = QStringLiteral("");
  std::vector<VPRegistrationServer> servers_;
  QString registrationServer_;
  std::vector<QPointer<QMessageBox>> waitingSheets_;
  VPURLOpener urlOpener_ = VPOpenURLWithXdgOpen;
};
