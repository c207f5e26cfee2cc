#include "VPRegistrationController.h"

#include "VPSystemLog.h"
#include "VPTokenStore.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <memory>
#include <string>

namespace {

// Network handlers run on a worker thread; everything they touch lives on the main thread.
template <typename F>
void onMainThread(F&& f) {
  QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::QueuedConnection);
}

std::string withError(std::string format, const VPError& error) {
  const auto at = format.find("%@");
  if (at != std::string::npos)
    format.replace(at, 2, error.fullDescription());
  return format;
}

}  // namespace

bool VPOpenURLWithXdgOpen(const QString& url) {
  return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
}

QString VPDefaultRegistrationServer() {
  const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("nubisprint"), QStringLiteral("cloudreg"));
  const QString configured = settings.value(QStringLiteral("RegistrationServer")).toString();
  return configured.isEmpty() ? QString::fromLatin1(VPBuiltInRegistrationServer) : configured;
}

VPRegistrationController::VPRegistrationController(QString versionString, QString copyrightString,
                                                   QWidget* parent)
    : QWidget(parent), registrationServer_(VPDefaultRegistrationServer()) {
  setWindowTitle(tr("Nubis Print Registration"));
  setObjectName(QStringLiteral("registrationWindow"));

  auto* heading = new QLabel(tr("Register this computer with Nubis Print"), this);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
  heading->setFont(headingFont);
  auto* explanation = new QLabel(
      tr("Choose your registration server, then sign in with your account in the browser."), this);
  explanation->setWordWrap(true);

  serverPopUp_ = new QComboBox(this);
  serverPopUp_->setObjectName(QStringLiteral("serverPopUp"));
  model_ = new QStandardItemModel(serverPopUp_);
  serverPopUp_->setModel(model_);
  customServerField_ = new QLineEdit(this);
  customServerField_->setObjectName(QStringLiteral("customServerField"));
  customServerField_->setPlaceholderText(tr("host or host:port"));
  customServerField_->setEnabled(false);

  auto* form = new QFormLayout;
  form->addRow(tr("Server:"), serverPopUp_);
  form->addRow(tr("Custom server:"), customServerField_);

  googleButton_ = new QPushButton(tr("Sign in with Google"), this);
  googleButton_->setObjectName(QStringLiteral("googleButton"));
  microsoftButton_ = new QPushButton(tr("Sign in with Microsoft"), this);
  microsoftButton_->setObjectName(QStringLiteral("microsoftButton"));
  googleButton_->setEnabled(false);
  microsoftButton_->setEnabled(false);
  auto* providers = new QHBoxLayout;
  providers->addWidget(googleButton_);
  providers->addWidget(microsoftButton_);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progressIndicator"));
  progress_->setRange(0, 0);  // busy, no percentage
  progress_->setTextVisible(false);
  progress_->setVisible(false);
  QSizePolicy keepSpace = progress_->sizePolicy();
  keepSpace.setRetainSizeWhenHidden(true);
  progress_->setSizePolicy(keepSpace);

  auto* version = new QLabel(tr("Version %1").arg(versionString), this);
  version->setObjectName(QStringLiteral("versionLabel"));
  auto* copyright = new QLabel(copyrightString, this);
  copyright->setObjectName(QStringLiteral("copyrightLabel"));
  QFont small = version->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  version->setFont(small);
  copyright->setFont(small);
  cancelButton_ = new QPushButton(tr("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  auto* info = new QVBoxLayout;
  info->addWidget(version);
  info->addWidget(copyright);
  auto* bottom = new QHBoxLayout;
  bottom->addLayout(info);
  bottom->addStretch();
  bottom->addWidget(cancelButton_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addWidget(explanation);
  layout->addSpacing(8);
  layout->addLayout(form);
  layout->addLayout(providers);
  layout->addWidget(progress_);
  layout->addStretch();
  layout->addLayout(bottom);
  setMinimumWidth(520);

  // The window's bindings.
  connect(serverPopUp_, &QComboBox::currentIndexChanged, this,
          &VPRegistrationController::setSelectedServerIndex);
  connect(customServerField_, &QLineEdit::textChanged, this,
          &VPRegistrationController::setCustomServerText);
  connect(this, &VPRegistrationController::isCustomChanged, customServerField_,
          &QWidget::setEnabled);
  connect(this, &VPRegistrationController::isServerSelectedChanged, googleButton_,
          &QWidget::setEnabled);
  connect(this, &VPRegistrationController::isServerSelectedChanged, microsoftButton_,
          &QWidget::setEnabled);
  connect(this, &VPRegistrationController::workingChanged, progress_, &QWidget::setVisible);
  connect(googleButton_, &QPushButton::clicked, this, [this] { ok(googleButton_); });
  connect(microsoftButton_, &QPushButton::clicked, this, [this] { ok(microsoftButton_); });
  connect(cancelButton_, &QPushButton::clicked, this, &VPRegistrationController::cancel);

  updateServerListingMenu();
}

VPRegistrationController::~VPRegistrationController() {
  // Items out of the menu are ours; those in it belong to the model.
  for (QStandardItem* item : {selectMenuItem_, customMenuItem_}) {
    if (item && !item->model())
      delete item;
  }
}

void VPRegistrationController::setWorking(bool working) {
  if (working_ == working)
    return;
  working_ = working;
  emit workingChanged(working_);
}

void VPRegistrationController::setSelectedServerIndex(int index) {
  if (selectedServerIndex_ == index)
    return;
  selectedServerIndex_ = index;
  emit selectedServerIndexChanged(index);
  notifySelectionDependents();
}

void VPRegistrationController::setCustomServerText(const QString& text) {
  if (customServerText_ == text)
    return;
  customServerText_ = text;
  emit customServerTextChanged(text);
  if (customServerField_->text() != text)
    customServerField_->setText(text);
  if (isCustom())
    emit serverChanged(server());
}

void VPRegistrationController::setServers(std::vector<VPRegistrationServer> servers) {
  servers_ = std::move(servers);
  emit serversChanged();
}

void VPRegistrationController::notifySelectionDependents() {
  emit serverChanged(server());
  emit isServerSelectedChanged(isServerSelected());
  emit isCustomChanged(isCustom());
}

QStandardItem* VPRegistrationController::selectedItem() const {
  if (selectedServerIndex_ < 0 || selectedServerIndex_ >= model_->rowCount())
    return nullptr;
  return model_->item(selectedServerIndex_);
}

bool VPRegistrationController::isCustom() const {
  return customMenuItem_ && selectedItem() == customMenuItem_;
}

bool VPRegistrationController::isServerSelected() const {
  const QStandardItem* item = selectedItem();
  return item && (item == customMenuItem_ || item->data(Qt::UserRole).isValid());
}

QString VPRegistrationController::server() const {
  if (isCustom())
    return customServerText_;
  const QStandardItem* item = selectedItem();
  if (!item || !item->data(Qt::UserRole).isValid())
    return QString();
  return item->data(Qt::UserRole).toString();
}

void VPRegistrationController::addServerItem(const VPRegistrationServer& entry) {
  const auto code = entry.find(VPAPIRegistrationServerCodeKey);
  const auto address = entry.find(VPAPIRegistrationServerAddressKey);
  auto* item =
      new QStandardItem(code != entry.end() ? QString::fromStdString(code->second) : QString());
  const QString addressText =
      address != entry.end() ? QString::fromStdString(address->second) : QString();
  item->setToolTip(addressText);
  item->setData(addressText, Qt::UserRole);
  item->setEditable(false);
  model_->appendRow(item);
}

void VPRegistrationController::updateServerListingMenu() {
  bool customMade = false;
  if (!selectMenuItem_) {
    selectMenuItem_ = new QStandardItem(tr("Select..."));
    selectMenuItem_->setEditable(false);
  }
  if (!customMenuItem_) {
    customMenuItem_ = new QStandardItem(tr("Custom..."));
    customMenuItem_->setEditable(false);
    customMade = true;
  }
  // Take the kept items out before the rest is cleared, so the model does not delete them.
  for (int row = model_->rowCount() - 1; row >= 0; --row) {
    const QList<QStandardItem*> taken = model_->takeRow(row);
    for (QStandardItem* item : taken) {
      if (item != selectMenuItem_ && item != customMenuItem_)
        delete item;
    }
  }
  model_->appendRow(selectMenuItem_);
  serverPopUp_->insertSeparator(model_->rowCount());
  for (const auto& entry : servers_)
    addServerItem(entry);
  serverPopUp_->insertSeparator(model_->rowCount());
  model_->appendRow(customMenuItem_);
  if (customMade)
    emit isCustomChanged(isCustom());
}

void VPRegistrationController::awakeFromNib() {
  setWorking(true);
  QPointer<VPRegistrationController> weak(this);
  VPAPI::APIWithServer(registrationServer_.toStdString())
      ->obtainServerListingWithCompletionHandler(
          [weak](std::optional<std::vector<VPRegistrationServer>> servers,
                 std::optional<VPError> error) {
            onMainThread([weak, servers = std::move(servers), error = std::move(error)]() mutable {
              if (!weak)
                return;
              if (error) {
                VPSystemLogWrite(
                    withError("An error occurred while obtaining the server listing: %@", *error));
                weak->showSheet(new QMessageBox(QMessageBox::Warning, QString(),
                                                QString::fromStdString(error->description),
                                                QMessageBox::Ok, weak),
                                [](int) { VPSystemLogWrite("Dialog dismissed"); });
              } else if (!servers || servers->empty()) {
                VPSystemLogWrite("The server responded with an empty listing");
                auto* box =
                    new QMessageBox(QMessageBox::Warning, QString(),
                                    tr("Registration is unavailable"), QMessageBox::NoButton, weak);
                box->setInformativeText(
                    tr("Registration could not be completed at this time, please try again."));
                box->addButton(tr("Cancel"), QMessageBox::RejectRole);
                weak->showSheet(box, [](int) { VPSystemLogWrite("Dialog dismissed"); });
              }
              weak->setServers(error ? std::vector<VPRegistrationServer>{}
                                     : servers.value_or(std::vector<VPRegistrationServer>{}));
              weak->updateServerListingMenu();
              weak->setWorking(false);
            });
          });
}

void VPRegistrationController::ok(QObject* sender) {
  std::string provider;
  if (sender && sender == googleButton_)
    provider = "google";
  else if (sender && sender == microsoftButton_)
    provider = "microsoft";
  else
    return;

  const auto api = VPAPI::APIWithServer(server().toStdString());
  setWorking(true);
  QPointer<VPRegistrationController> weak(this);
  api->requestLoginURLDataForProviderCompletionHandler(
      provider, [weak, api](std::optional<std::string> code, std::optional<std::string> loginURL,
                            std::optional<VPError> error) {
        onMainThread([weak, api, code = std::move(code), loginURL = std::move(loginURL),
                      error = std::move(error)] {
          if (!weak)
            return;
          weak->setWorking(false);
          if (error) {
            VPSystemLogWrite(
                withError("An error occurred while obtaining the login URL: %@", *error));
            weak->showErrorSheet(QString::fromStdString(error->description));
            return;
          }
          // Without the stored code the redirect could never be completed, so the browser is not
          // opened.
          if (!VPTokenStore::setEphemeralCodeForServer(*code, api->server())) {
            auto* box =
                new QMessageBox(QMessageBox::Critical, QString(),
                                tr("The sign-in could not be started"), QMessageBox::Ok, weak);
            box->setInformativeText(
                tr("The sign-in code could not be saved in the keyring. Make sure the keyring is "
                   "unlocked, then try again."));
            weak->showSheet(box);
            return;
          }
          if (!weak->urlOpener_(QString::fromStdString(*loginURL))) {
            VPSystemLogWrite("The browser could not be started");
            weak->showErrorSheet(tr("The browser could not be started."));
            return;
          }
          weak->hide();
        });
      });
}

void VPRegistrationController::cancel() {
  emit terminateRequested();
}

QMessageBox* VPRegistrationController::showSheet(QMessageBox* box,
                                                 std::function<void(int button)> onDismiss,
                                                 QObject* context) {
  if (box->parentWidget() != this)
    box->setParent(this, box->windowFlags() | Qt::Sheet);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  if (onDismiss)
    connect(box, &QMessageBox::finished, context ? context : this, std::move(onDismiss));
  showWindow();
  box->open();
  return box;
}

void VPRegistrationController::showErrorSheet(const QString& message) {
  showSheet(new QMessageBox(QMessageBox::Warning, QString(), message, QMessageBox::Ok, this));
}

void VPRegistrationController::showWindow() {
  show();
  raise();
  activateWindow();
}
