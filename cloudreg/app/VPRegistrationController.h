#pragma once

// The one window of the registration application: pick a registration server, start a sign-in
// with a provider; the browser does the rest and AppDelegate completes the registration.

#include "VPAPI.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStandardItem;
class QStandardItemModel;

// Starts the desktop's default browser on a URL; false when it could not be started.
using VPURLOpener = std::function<bool(const QString& url)>;
// Runs `xdg-open URL` directly (no shell), so a fake xdg-open first on PATH takes its place.
bool VPOpenURLWithXdgOpen(const QString& url);

// The default registration server: the "RegistrationServer" key of the settings file
// ($XDG_CONFIG_HOME/nubisprint/cloudreg.conf, then $XDG_CONFIG_DIRS, e.g. /etc/xdg), else the
// built-in value.
inline constexpr const char* VPBuiltInRegistrationServer = "registration.nubisprint.example";
QString VPDefaultRegistrationServer();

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

  bool working() const { return working_; }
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

  // Fetches the server listing; called once the window is made.
  void awakeFromNib();
  void updateServerListingMenu();
  void ok(QObject* sender);
  void cancel();

  // An alert as a window-modal sheet on this window; onDismiss runs after it closed, unless
  // context (default: this window) is gone by then.
  QMessageBox* showSheet(QMessageBox* box, std::function<void(int button)> onDismiss = {},
                         QObject* context = nullptr);
  void showErrorSheet(const QString& message);
  void showWindow();

 signals:
  void workingChanged(bool working);
  void selectedServerIndexChanged(int index);
  void customServerTextChanged(const QString& text);
  void isCustomChanged(bool isCustom);
  void isServerSelectedChanged(bool isServerSelected);
  void serverChanged(const QString& server);
  void serversChanged();
  // The application is to end (cancel, or the end of a completed registration).
  void terminateRequested();

 private:
  QStandardItem* selectedItem() const;
  void notifySelectionDependents();
  void addServerItem(const VPRegistrationServer& entry);

  QStandardItemModel* model_ = nullptr;
  QComboBox* serverPopUp_ = nullptr;
  QLineEdit* customServerField_ = nullptr;
  QPushButton* googleButton_ = nullptr;
  QPushButton* microsoftButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QStandardItem* selectMenuItem_ = nullptr;  // owned here while not in the model
  QStandardItem* customMenuItem_ = nullptr;

  bool working_ = false;
  int selectedServerIndex_ = -1;
  QString customServerText_ = QStringLiteral("");
  std::vector<VPRegistrationServer> servers_;
  QString registrationServer_;
  VPURLOpener urlOpener_ = VPOpenURLWithXdgOpen;
};
