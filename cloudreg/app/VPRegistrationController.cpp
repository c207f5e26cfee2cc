// The registration window: server list, sign-in providers, the browser start, errors shown.
#include "VPRegistrationController.h"

#include "VPServiceRequest.h"
#include "VPSystemLog.h"
#include "VPTokenStore.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStandardItemModel>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>
#include <string>

namespace {

// Network handlers run on a worker thread; everything they touch lives on the main thread.
template <typename F>
void onMainThread(F&& f) {
  // The call is queued even when the caller is already on the main thread, so f runs later from
  // the event loop and not inside this call. With qApp as the receiver, calls still pending when
  // the application object goes are dropped.
  QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::QueuedConnection);
}

// Only the first "%@" is replaced, and a format without one comes back unchanged. The error's text
// is not searched again, so a "%@" inside it stays as it is. The format is taken by value because
// the replacement is made in place.
std::string withError(std::string format, const VPError& error) {
  const auto at = format.find("%@");
  if (at != std::string::npos)
    format.replace(at, 2, error.fullDescription());
  return format;
}

// How long xdg-open may run before it counts as a browser started in the foreground.
constexpr int kOpenerPatienceMs = 5000;

// The texts of the service client's errors, for the translation tools; looked up in the "VPAPI"
// context by their English text.
[[maybe_unused]] constexpr const char* kAPIErrorTexts[] = {
    QT_TRANSLATE_NOOP("VPAPI", "An error occurred while attempting to contact the server"),
    QT_TRANSLATE_NOOP("VPAPI", "Server is not responding"),
    QT_TRANSLATE_NOOP("VPAPI", "An unexpected error occured."),
    QT_TRANSLATE_NOOP("VPAPI", "An unexpected error occured"),
    QT_TRANSLATE_NOOP("VPAPI",
                      "The upload could not be completed because the upload destination is not a "
                      "URL"),
    QT_TRANSLATE_NOOP("VPAPI", "The upload could not be completed."),
};

// Keyring calls, one at a time, in order.
QThreadPool& keyringQueue() {
  // Made on first use and kept as a child of qApp, so it ends with the application object; a
  // QThreadPool being destroyed first waits for its running work.
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool(qApp);
    // A single thread is what keeps the order: a read started while a code is still being stored
    // waits for the store to end, then sees its result.
    p->setMaxThreadCount(1);
    return p;
  }();
  return *pool;
}

// Tells screen readers that the window's busy state changed.
void announceBusyChange(QWidget* window) {
  // The event carries which state bits changed, not their new values. A screen reader then asks
  // the window's interface for the value, so the working flag must be set before this is called.
  QAccessible::State changed;
  changed.busy = true;
  QAccessibleStateChangeEvent event(window, changed);
  QAccessible::updateAccessibility(&event);
}

// The window as screen readers see it: a top-level frame that reports when it is busy.
class RegistrationWindowAccessible : public QAccessibleWidget {
 public:
  explicit RegistrationWindowAccessible(QWidget* window)
      : QAccessibleWidget(window, QAccessible::Window) {}
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    // Read from the controller at every query, so there is no second copy of the busy state to
    // keep in step.
    if (auto* controller = qobject_cast<VPRegistrationController*>(widget()))
      state.busy = controller->working();
    return state;
  }
};

// Qt asks the installed factories about widgets of every kind. A null result passes the object on,
// so other widgets keep their usual interface.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("VPRegistrationController") && object && object->isWidgetType())
    return new RegistrationWindowAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

// Runs work on the keyring thread, then posts then to the main thread. Work must not touch
// widgets, and it runs even if context has gone by then; then is skipped in that case. Callers can
// therefore capture this in then, but should give work copies of what it needs.
void VPRunOffUIThreadImpl(QObject* context, std::function<void()> work,
                          std::function<void()> then) {
  QPointer<QObject> weak(context);
  keyringQueue().start([work = std::move(work), then = std::move(then), weak]() mutable {
    work();
    onMainThread([then = std::move(then), weak] {
      // Tested on the main thread, where the window is also destroyed, so the object cannot
      // disappear between this test and the call.
      if (weak)
        then();
    });
  });
}

// Calls done at most once, with whichever comes first: exit code 0 gives true, another exit code
// or a crash gives false, a failed start gives false, and five seconds without an end give true.
void VPOpenURLWithXdgOpen(const QString& url, std::function<void(bool opened)> done) {
  // Lives until xdg-open ends, also when it outlasts the answer (a browser in the foreground).
  auto* process = new QProcess(qApp);
  // Shared because each handler below holds its own copy of answer; a plain captured bool would be
  // separate in each, and an exit after the timeout would answer a second time.
  auto answered = std::make_shared<bool>(false);
  auto answer = [answered, done = std::move(done)](bool opened) {
    if (*answered)
      return;
    *answered = true;
    done(opened);
  };
  QObject::connect(process, &QProcess::finished, process,
                   [process, answer](int code, QProcess::ExitStatus status) {
                     answer(status == QProcess::NormalExit && code == 0);
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, answer](QProcess::ProcessError error) {
                     // After a failed start QProcess sends no finished signal, so the answer and
                     // the clean-up have to happen here. A crash is left to the finished handler,
                     // which receives it as CrashExit.
                     if (error == QProcess::FailedToStart) {
                       answer(false);
                       process->deleteLater();
                     }
                   });
  // The process is the timer's context, so the timer dies with it when xdg-open ends early. When
  // time runs out the process is left running, since ending it could end the browser too.
  QTimer::singleShot(kOpenerPatienceMs, process, [answer] { answer(true); });
  process->setStandardOutputFile(QProcess::nullDevice());
  // The address is passed as one argument without a shell, so characters such as "&" and "?" in it
  // need no quoting.
  process->start(QStringLiteral("xdg-open"), {url});
}

// An empty setting counts as not set. QSettings also looks in the system-wide settings when the
// user has no value, so a server configured there is used before the built-in one.
QString VPDefaultRegistrationServer() {
  const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("nubisprint"), QStringLiteral("cloudreg"));
  const QString configured = settings.value(QStringLiteral("RegistrationServer")).toString();
  return configured.isEmpty() ? QString::fromLatin1(VPBuiltInRegistrationServer) : configured;
}

std::optional<QString> VPServerFromUserText(const QString& text) {
  QString server = text.trimmed();
  // Text without "://" skips the URL parser, which would read the "host" of "host:8443" as a
  // scheme.
  if (server.contains(QLatin1String("://"))) {
    const QUrl url(server, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
      return std::nullopt;
    // The encoded form is plain ASCII, also for a host name typed with international characters.
    server = url.host(QUrl::FullyEncoded);
    if (server.contains(u':'))
      server = u'[' + server + u']';
    // port() is -1 when the URL names none, and nothing is appended then.
    if (url.port() > 0)
      server += u':' + QString::number(url.port());
  }
  // Both kinds of input end here: the server counts as usable only if a request URL can be built
  // from it.
  if (server.isEmpty() || !VPAPI::URLWithServerPath(server.toStdString(), "/"))
    return std::nullopt;
  return server;
}

VPRegistrationController::VPRegistrationController(QString versionString, QString copyrightString,
                                                   QWidget* parent)
    : QWidget(parent), registrationServer_(VPDefaultRegistrationServer()) {
  // The static initialiser runs for the first window only, and before anything in this constructor
  // could make a screen reader ask about it.
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(accessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  setWindowTitle(tr("Nubis Print Registration"));
  setObjectName(QStringLiteral("registrationWindow"));
  setAccessibleName(tr("Nubis Print Registration"));

  auto* heading = new QLabel(tr("Register this computer with Nubis Print"), this);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
  heading->setFont(headingFont);
  auto* explanation = new QLabel(
      tr("Choose your registration server, then sign in with your account in the browser."), this);
  explanation->setWordWrap(true);

  // The registration stored already, if any.
  registeredBox_ = new QWidget(this);
  registeredBox_->setObjectName(QStringLiteral("registeredBox"));
  registeredLabel_ = new QLabel(registeredBox_);
  registeredLabel_->setObjectName(QStringLiteral("registeredLabel"));
  registeredLabel_->setWordWrap(true);
  // Server and account names come from stored data; as plain text, any markup characters in them
  // are shown and not interpreted.
  registeredLabel_->setTextFormat(Qt::PlainText);
  signOutButton_ = new QPushButton(tr("Sign &out"), registeredBox_);
  signOutButton_->setObjectName(QStringLiteral("signOutButton"));
  auto* registeredRow = new QHBoxLayout(registeredBox_);
  registeredRow->setContentsMargins(0, 0, 0, 0);
  registeredRow->addWidget(registeredLabel_, 1);
  registeredRow->addWidget(signOutButton_);
  registeredBox_->setVisible(false);

  serverPopUp_ = new QComboBox(this);
  serverPopUp_->setObjectName(QStringLiteral("serverPopUp"));
  // Owned by the combo box, so the model is still alive while the controller's destructor body
  // runs and goes with the child widgets afterwards.
  model_ = new QStandardItemModel(serverPopUp_);
  serverPopUp_->setModel(model_);
  retryButton_ = new QPushButton(tr("&Retry"), this);
  retryButton_->setObjectName(QStringLiteral("retryButton"));
  retryButton_->setToolTip(tr("Load the list of servers again"));
  retryButton_->setVisible(false);
  auto* serverRow = new QHBoxLayout;
  serverRow->addWidget(serverPopUp_, 1);
  serverRow->addWidget(retryButton_);
  customServerField_ = new QLineEdit(this);
  customServerField_->setObjectName(QStringLiteral("customServerField"));
  customServerField_->setPlaceholderText(tr("host or host:port"));
  // Stays off until "Custom..." is chosen; updateControls() decides from then on.
  customServerField_->setEnabled(false);

  auto* form = new QFormLayout;
  form->addRow(tr("&Server:"), serverRow);
  form->addRow(tr("C&ustom server:"), customServerField_);
  // The form's field is a layout here, not a widget, so the label gets no buddy by itself. Without
  // one, the "S" shortcut would lead nowhere.
  if (auto* label = qobject_cast<QLabel*>(form->labelForField(serverRow)))
    label->setBuddy(serverPopUp_);

  googleButton_ = new QPushButton(tr("Sign in with &Google"), this);
  googleButton_->setObjectName(QStringLiteral("googleButton"));
  microsoftButton_ = new QPushButton(tr("Sign in with &Microsoft"), this);
  microsoftButton_->setObjectName(QStringLiteral("microsoftButton"));
  auto* providers = new QHBoxLayout;
  providers->addWidget(googleButton_);
  providers->addWidget(microsoftButton_);

  // The sign-in page's address, for a browser of the user's choice.
  signInLinkBox_ = new QWidget(this);
  signInLinkBox_->setObjectName(QStringLiteral("signInLinkBox"));
  signInLinkField_ = new QLineEdit(signInLinkBox_);
  signInLinkField_->setObjectName(QStringLiteral("signInLinkField"));
  signInLinkField_->setReadOnly(true);
  signInLinkField_->setAccessibleName(tr("Sign-in link"));
  copyLinkButton_ = new QPushButton(tr("Cop&y"), signInLinkBox_);
  copyLinkButton_->setObjectName(QStringLiteral("copyLinkButton"));
  auto* linkLabel = new QLabel(tr("Sign-in &link:"), signInLinkBox_);
  linkLabel->setBuddy(signInLinkField_);
  auto* linkRow = new QHBoxLayout(signInLinkBox_);
  linkRow->setContentsMargins(0, 0, 0, 0);
  linkRow->addWidget(linkLabel);
  linkRow->addWidget(signInLinkField_, 1);
  linkRow->addWidget(copyLinkButton_);
  signInLinkBox_->setVisible(false);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progressIndicator"));
  progress_->setRange(0, 0);  // busy, no percentage
  progress_->setTextVisible(false);
  progress_->setVisible(false);
  progress_->setAccessibleName(tr("Busy"));
  progress_->setMaximumWidth(160);
  // The hidden bar keeps its place, so the status text beside it does not jump sideways whenever
  // work starts or ends.
  QSizePolicy keepSpace = progress_->sizePolicy();
  keepSpace.setRetainSizeWhenHidden(true);
  progress_->setSizePolicy(keepSpace);
  statusLabel_ = new QLabel(this);
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  statusLabel_->setTextFormat(Qt::PlainText);
  statusLabel_->setWordWrap(true);
  // The accessible name is taken by the status text itself, see setStatusText(), so the word
  // saying what the label is goes into the description.
  statusLabel_->setAccessibleDescription(tr("Status"));
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(progress_);
  statusRow->addWidget(statusLabel_, 1);

  auto* version = new QLabel(tr("Version %1").arg(versionString), this);
  version->setObjectName(QStringLiteral("versionLabel"));
  auto* copyright = new QLabel(copyrightString, this);
  copyright->setObjectName(QStringLiteral("copyrightLabel"));
  QFont small = version->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  version->setFont(small);
  copyright->setFont(small);
  cancelButton_ = new QPushButton(tr("&Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  auto* info = new QVBoxLayout;
  info->addWidget(version);
  info->addWidget(copyright);
  auto* bottom = new QHBoxLayout;
  bottom->addLayout(info);
  bottom->addStretch();
  bottom->addWidget(cancelButton_);

  // Return on a focused button presses it, as in a dialog.
  for (QPushButton* button : {googleButton_, microsoftButton_, cancelButton_, retryButton_,
                              copyLinkButton_, signOutButton_})
    button->setAutoDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addWidget(explanation);
  layout->addWidget(registeredBox_);
  layout->addSpacing(8);
  layout->addLayout(form);
  layout->addLayout(providers);
  layout->addWidget(signInLinkBox_);
  layout->addLayout(statusRow);
  layout->addStretch();
  layout->addLayout(bottom);
  setMinimumWidth(520);

  // The window's bindings.
  connect(serverPopUp_, &QComboBox::currentIndexChanged, this,
          &VPRegistrationController::setSelectedServerIndex);
  // The setter also writes to this field, but only when the text differs, so the two do not call
  // each other endlessly.
  connect(customServerField_, &QLineEdit::textChanged, this,
          &VPRegistrationController::setCustomServerText);
  connect(customServerField_, &QLineEdit::returnPressed, this, [this] {
    if (canSignIn())
      ok(googleButton_);
  });
  // Whether sign-in is possible depends on the selected row and on the typed text, so a change in
  // either leads to updateControls().
  connect(this, &VPRegistrationController::isCustomChanged, this,
          &VPRegistrationController::updateControls);
  connect(this, &VPRegistrationController::isServerSelectedChanged, this,
          &VPRegistrationController::updateControls);
  connect(this, &VPRegistrationController::customServerTextChanged, this,
          &VPRegistrationController::updateControls);
  // setWorking() stores the flag before it emits, so both the controls and the screen reader's
  // query see the new state here.
  connect(this, &VPRegistrationController::workingChanged, this, [this](bool working) {
    progress_->setVisible(working);
    updateControls();
    announceBusyChange(this);
  });
  connect(googleButton_, &QPushButton::clicked, this, [this] { ok(googleButton_); });
  connect(microsoftButton_, &QPushButton::clicked, this, [this] { ok(microsoftButton_); });
  connect(cancelButton_, &QPushButton::clicked, this, &VPRegistrationController::cancel);
  connect(retryButton_, &QPushButton::clicked, this, &VPRegistrationController::awakeFromNib);
  connect(signOutButton_, &QPushButton::clicked, this, &VPRegistrationController::signOut);
  connect(copyLinkButton_, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(signInLinkField_->text());
    setStatusText(tr("The sign-in link was copied. Open it in your browser to continue."));
  });

  // Fills the menu with its two fixed entries before a listing exists. It comes after the
  // connections because it emits the selection signals that they listen to.
  updateServerListingMenu();
  updateControls();
}

VPRegistrationController::~VPRegistrationController() {
  // Items out of the menu are ours; those in it belong to the model.
  for (QStandardItem* item : {selectMenuItem_, customMenuItem_}) {
    // An item without a model was taken out of the menu or never put in, and nothing else would
    // delete it. Deleting one that is still in the model would free it twice.
    if (item && !item->model())
      delete item;
  }
}

// Callers may repeat the same value; the signal is sent on a real change only. Code that alters
// what locked() depends on without changing this flag has to call updateControls() itself.
void VPRegistrationController::setWorking(bool working) {
  if (working_ == working)
    return;
  working_ = working;
  emit workingChanged(working_);
}

// The same index does nothing, even if the row now holds another item. updateServerListingMenu()
// therefore resets the stored index before it calls this.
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
  // Stored before the field is written: the field's textChanged comes straight back into this
  // setter and stops at the comparison above.
  customServerText_ = text;
  emit customServerTextChanged(text);
  if (customServerField_->text() != text)
    customServerField_->setText(text);
  // With a listed server selected, server() does not depend on the typed text, so there is no
  // change to report.
  if (isCustom())
    emit serverChanged(server());
}

// Replaces the list only. The menu shows it after updateServerListingMenu() has run.
void VPRegistrationController::setServers(std::vector<VPRegistrationServer> servers) {
  servers_ = std::move(servers);
  emit serversChanged();
}

// Sent without comparing with the earlier values, so a listener can receive the same value twice.
void VPRegistrationController::notifySelectionDependents() {
  emit serverChanged(server());
  emit isServerSelectedChanged(isServerSelected());
  emit isCustomChanged(isCustom());
}

QStandardItem* VPRegistrationController::selectedItem() const {
  // Covers the combo box's -1 for no selection as well as the -2 used while the menu is rebuilt.
  if (selectedServerIndex_ < 0 || selectedServerIndex_ >= model_->rowCount())
    return nullptr;
  return model_->item(selectedServerIndex_);
}

bool VPRegistrationController::isCustom() const {
  // Without the first test, a custom item not yet made and a missing selection would both be null
  // and compare as equal.
  return customMenuItem_ && selectedItem() == customMenuItem_;
}

bool VPRegistrationController::isServerSelected() const {
  const QStandardItem* item = selectedItem();
  // "Select..." and the separators carry no address under UserRole, which is how they are told
  // from a real server.
  return item && (item == customMenuItem_ || item->data(Qt::UserRole).isValid());
}

// The result is a null string when no server is chosen, and updateServerListingMenu() relies on
// that. Custom text is returned as typed; ok() parses it before use.
QString VPRegistrationController::server() const {
  if (isCustom())
    return customServerText_;
  const QStandardItem* item = selectedItem();
  if (!item || !item->data(Qt::UserRole).isValid())
    return QString();
  return item->data(Qt::UserRole).toString();
}

bool VPRegistrationController::canSignIn() const {
  // Custom text is only checked for not being blank, so the buttons do not flicker while an
  // address is half typed. Whether it is valid is decided in ok().
  return !locked() && isServerSelected() && (!isCustom() || !customServerText_.trimmed().isEmpty());
}

bool VPRegistrationController::locked() const {
  // While only the listing loads, a choice can be made (a custom server among them).
  return working_ && !loadingListing_;
}

void VPRegistrationController::updateControls() {
  googleButton_->setEnabled(canSignIn());
  microsoftButton_->setEnabled(canSignIn());
  serverPopUp_->setEnabled(!locked());
  customServerField_->setEnabled(isCustom() && !locked());
  // Retry follows the busy flag and not locked(), so a second listing request cannot be started
  // while the first is running, although a server can be chosen meanwhile.
  retryButton_->setEnabled(!working_);
  signOutButton_->setEnabled(!locked());
}

void VPRegistrationController::setStatusText(const QString& text) {
  if (statusLabel_->text() == text)
    return;
  statusLabel_->setText(text);
  // Set before the event is sent, because the screen reader fetches the name when it receives the
  // event.
  statusLabel_->setAccessibleName(text);
  // Screen readers read a changed status line out.
  QAccessibleEvent event(statusLabel_, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

// The code becomes the visible text; the address goes into the tooltip and into UserRole, where
// server() reads it. A missing key gives an empty string. The model owns the item once it is
// appended.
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

// Rebuilds the menu as "Select...", separator, servers, separator, "Custom...". With two servers
// these are rows 0 to 5: the servers sit at 2 and 3 and "Custom..." at 5. The two fixed items are
// made once and reused, since isCustom() compares pointers.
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
  // A choice made before the listing arrived stays chosen.
  const bool wasCustom = isCustom();
  // Has to be read before the rows go, as server() looks the selection up by row. The address is
  // remembered and not the row, because the new listing may have another order.
  const QString chosenAddress = wasCustom ? QString() : server();
  // Take the kept items out before the rest is cleared, so the model does not delete them.
  const QSignalBlocker quiet(serverPopUp_);
  // Goes from the last row up, so removing one does not shift those still to come. The combo box's
  // signals are blocked meanwhile; otherwise its changing index would overwrite the selection.
  for (int row = model_->rowCount() - 1; row >= 0; --row) {
    const QList<QStandardItem*> taken = model_->takeRow(row);
    for (QStandardItem* item : taken) {
      if (item != selectMenuItem_ && item != customMenuItem_)
        delete item;
    }
  }
  model_->appendRow(selectMenuItem_);
  serverPopUp_->insertSeparator(model_->rowCount());
  // Row 0, "Select...", is the result when nothing was chosen or the chosen address is not in the
  // new listing. If an address appears twice, the later row is kept.
  int keep = 0;
  for (const auto& entry : servers_) {
    addServerItem(entry);
    if (!chosenAddress.isNull() &&
        model_->item(model_->rowCount() - 1)->data(Qt::UserRole).toString() == chosenAddress)
      keep = model_->rowCount() - 1;
  }
  serverPopUp_->insertSeparator(model_->rowCount());
  model_->appendRow(customMenuItem_);
  if (wasCustom)
    keep = model_->rowCount() - 1;
  serverPopUp_->setCurrentIndex(keep);
  selectedServerIndex_ = -2;  // the rows moved: tell everyone, also at the same index
  // The combo box is still silent at this point, so the new index is passed on by hand.
  setSelectedServerIndex(serverPopUp_->currentIndex());
  if (customMade)
    emit isCustomChanged(isCustom());
}

// The English description is the lookup key, and a text without a translation is shown in English.
// Log lines use the untranslated error instead.
QString VPRegistrationController::translatedError(const VPError& error) const {
  return QCoreApplication::translate("VPAPI", error.description.c_str());
}

// Fetches the listing, at first and again for Retry. The loading flag is set before the busy flag
// because the latter triggers updateControls(), which must already find the menu unlocked.
void VPRegistrationController::awakeFromNib() {
  loadingListing_ = true;
  setWorking(true);
  retryButton_->setVisible(false);
  setStatusText(tr("Loading servers…"));
  auto* listing = new VPServiceRequest(registrationServer_.toStdString(), this);
  const QString listingServer = registrationServer_;
  connect(listing, &VPServiceRequest::serverListingFailed, this,
          [this, listingServer](const VPError& error) {
            VPSystemLogWrite(
                withError("An error occurred while obtaining the server listing: %@", error));
            auto* box = new QMessageBox(QMessageBox::Warning, QString(), translatedError(error),
                                        QMessageBox::Ok, this);
            box->setInformativeText(tr("The server tried was %1.").arg(listingServer));
            showSheet(box, [](int) { VPSystemLogWrite("Dialog dismissed"); });
            // The empty list takes the same path as a server that answered with none: the fixed
            // entries stay, so a custom server can still be entered, and Retry appears.
            serverListingArrived({});
          });
  connect(listing, &VPServiceRequest::serverListingObtained, this,
          [this](const std::vector<VPRegistrationServer>& servers) {
            if (servers.empty()) {
              VPSystemLogWrite("The server responded with an empty listing");
              auto* box =
                  new QMessageBox(QMessageBox::Warning, QString(),
                                  tr("Registration is unavailable"), QMessageBox::NoButton, this);
              box->setInformativeText(
                  tr("Registration could not be completed at this time, please try again."));
              box->addButton(tr("Cancel"), QMessageBox::RejectRole);
              showSheet(box, [](int) { VPSystemLogWrite("Dialog dismissed"); });
            }
            serverListingArrived(servers);
          });
  // Started after both signals are connected, so an early answer cannot be missed.
  listing->obtainServerListing();
}

// An empty listing stands for a failed one: both leave only Retry.
void VPRegistrationController::serverListingArrived(
    const std::vector<VPRegistrationServer>& servers) {
  const bool failed = servers.empty();
  // The list has to be stored first, since the menu is built from it.
  setServers(servers);
  updateServerListingMenu();
  retryButton_->setVisible(failed);
  setStatusText(failed ? tr("The list of servers could not be loaded.") : QString());
  loadingListing_ = false;
  // A sign-in or a completion may have begun while the listing was loading; the window then stays
  // busy until that ends.
  setWorking(completing_ || signingIn_);
  // Needed although setWorking() can trigger it: if the window stays busy no signal is sent, yet
  // clearing the loading flag has just changed locked().
  updateControls();
}

// The pressed button selects the provider, and a different sender does nothing. The sign-in then
// runs in steps: request the login URL, store its code in loginURLObtained(), open the browser,
// and finish in browserDone().
void VPRegistrationController::ok(QObject* sender) {
  std::string provider;
  if (sender && sender == googleButton_)
    provider = "google";
  else if (sender && sender == microsoftButton_)
    provider = "microsoft";
  else
    return;
  // A second press while the first one runs would start a second sign-in.
  if (locked())
    return;

  QString chosen = server();
  if (isCustom()) {
    const std::optional<QString> parsed = VPServerFromUserText(customServerText_);
    if (!parsed) {
      auto* box = new QMessageBox(QMessageBox::Warning, QString(),
                                  tr("The server address is not valid"), QMessageBox::Ok, this);
      box->setInformativeText(
          tr("Enter a host name or host:port, for example print.example.com:8443."));
      showSheet(box);
      return;
    }
    chosen = *parsed;
  }
  const auto api = VPAPI::APIWithServer(chosen.toStdString());
  // While this flag is set locked() stays false, and a second press would get through.
  loadingListing_ = false;
  signingIn_ = true;  // a late listing's answer leaves the busy state alone
  setWorking(true);
  setStatusText(tr("Starting the sign-in…"));
  auto* request = new VPServiceRequest(chosen.toStdString(), this);
  // Taken from the request, so that the alert names the server the request holds. The same value
  // is later stored beside the code.
  const QString tried = QString::fromStdString(request->server());
  connect(request, &VPServiceRequest::loginURLFailed, this, [this, tried](const VPError& error) {
    signingIn_ = false;
    setWorking(false);
    setStatusText(QString());
    VPSystemLogWrite(withError("An error occurred while obtaining the login URL: %@", error));
    showErrorSheet(translatedError(error), tr("The server tried was %1.").arg(tried));
  });
  connect(request, &VPServiceRequest::loginURLObtained, this,
          [this, server = request->server()](const std::string& code, const QString& loginURL) {
            loginURLObtained(code, server, loginURL);
          });
  request->requestLoginURL(provider);
}

void VPRegistrationController::loginURLObtained(const std::string& code, const std::string& server,
                                                const QString& loginURL) {
  // The keyring may take until its deadline: off the UI thread, the busy bar running.
  VPRunOffUIThread<bool>(
      this, [code, server] { return VPTokenStore::setEphemeralCodeForServer(code, server); },
      [this, loginURL](bool stored) {
        // Without the stored code the redirect could never be completed, so the browser is not
        // opened.
        if (!stored) {
          signingIn_ = false;
          setWorking(false);
          setStatusText(QString());
          auto* box =
              new QMessageBox(QMessageBox::Critical, QString(),
                              tr("The sign-in could not be started"), QMessageBox::Ok, this);
          box->setInformativeText(
              tr("The sign-in code could not be saved in the keyring. Make sure the keyring is "
                 "unlocked, then try again."));
          showSheet(box);
          return;
        }
        // The answer can come seconds later, when the window may be gone, so the callback holds a
        // weak pointer and not this.
        urlOpener_(loginURL,
                   [weak = QPointer<VPRegistrationController>(this), loginURL](bool opened) {
                     if (weak)
                       weak->browserDone(opened, loginURL);
                   });
      });
}

// The link is set in both cases: after a failure it is the way to continue, and after a success it
// is there if the window is shown again, for use in another browser.
void VPRegistrationController::browserDone(bool opened, const QString& loginURL) {
  signingIn_ = false;
  setWorking(false);
  setPendingSignIn(loginURL);
  if (!opened) {
    VPSystemLogWrite("The browser could not be started");
    showErrorSheet(tr("The browser could not be started."),
                   tr("Copy the sign-in link shown in the window and open it in any browser to "
                      "continue."));
    return;
  }
  // Hidden, not destroyed: the pending link is kept, and showSheet() or showWindow() can bring the
  // window back.
  hide();
}

void VPRegistrationController::setPendingSignIn(const QString& loginURL) {
  pendingLoginURL_ = loginURL;
  signInLinkField_->setText(loginURL);
  // A long link would otherwise be scrolled to its end; this way the start, with the host name, is
  // visible.
  signInLinkField_->setCursorPosition(0);
  signInLinkBox_->setVisible(true);
  setStatusText(tr("Waiting for the sign-in in your browser…"));
}

// Leaves the status line alone, so the caller has to replace the "waiting" text itself.
void VPRegistrationController::clearPendingSignIn() {
  pendingLoginURL_.clear();
  signInLinkField_->clear();
  signInLinkBox_->setVisible(false);
}

// Starting removes the sign-in link and changes the status. Ending only clears the flag; the
// status text and the busy state are left to the caller.
void VPRegistrationController::setCompleting(bool completing) {
  completing_ = completing;
  if (completing) {
    clearPendingSignIn();
    setStatusText(tr("Completing the registration…"));
  }
}

// The Cancel button, Escape and a window close during completion all lead here. During completion
// the wish to quit is only recorded; otherwise the request to terminate goes out at once.
void VPRegistrationController::cancel() {
  // The service has used up the sign-in's codes: leaving now would lose the issued token.
  if (completing_) {
    quitPending_ = true;
    // updateControls() does not touch this button, so a later change of the busy state will not
    // enable it again.
    cancelButton_->setEnabled(false);
    setStatusText(tr("Completing the registration… The application ends once it is saved."));
    return;
  }
  emit terminateRequested();
}

void VPRegistrationController::closeEvent(QCloseEvent* event) {
  if (completing_) {
    // Ignoring the event keeps the window open, so the message set by cancel() can be read.
    event->ignore();
    cancel();
    return;
  }
  QWidget::closeEvent(event);
}

void VPRegistrationController::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    cancel();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Focused buttons take Return themselves; elsewhere it means the first sign-in button.
    if (canSignIn())
      ok(googleButton_);
    // Return is used up here even when sign-in is not possible, so it is not passed on to the base
    // class.
    return;
  }
  QWidget::keyPressEvent(event);
}

// Reads the keyring off the UI thread and hands over a small result. The token stays in the worker
// function; the window learns only whether there is one, with the server and account to show.
void VPRegistrationController::refreshRegistration() {
  struct Stored {
    bool registered = false;
    QString server;
    QString account;
  };
  VPRunOffUIThread<Stored>(
      this,
      [] {
        std::vector<unsigned char> token;
        std::string server;
        std::optional<std::string> account;
        Stored stored;
        // A successful read is not enough: an empty token or server counts as not registered. A
        // missing account is accepted and leads to the shorter text.
        if (VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account) &&
            !token.empty() && !server.empty()) {
          stored.registered = true;
          stored.server = QString::fromStdString(server);
          stored.account = QString::fromStdString(account.value_or(""));
        }
        return stored;
      },
      [this](Stored stored) {
        registeredBox_->setVisible(stored.registered);
        if (stored.registered)
          registeredLabel_->setText(
              stored.account.isEmpty()
                  ? tr("Registered with %1").arg(stored.server)
                  : tr("Registered with %1 as %2").arg(stored.server, stored.account));
        // Sent for both outcomes and after the box is up to date, so a listener can look at the
        // widgets right away.
        emit registrationShown();
      });
}

// Removes the token in the background and then reads the keyring again, so the window shows what
// is really stored and not what is assumed.
void VPRegistrationController::signOut() {
  setWorking(true);
  VPRunOffUIThread<bool>(
      this,
      [] {
        const VPKeychainStatus status =
            VPTokenStore::deleteItemForService(VPTokenStoreTokenService);
        // On failure the function returns before the sign-in code is cleared, so that code stays
        // too, and the registration box remains visible.
        if (status != VPKeychainSuccess) {
          VPTokenStore::logStatusWithLeadingMessage(
              status, "Unable to remove the Nubis Print registration token");
          return false;
        }
        // The code goes as well, because a redirect arriving later would be completed with it.
        VPTokenStore::clearEphemeralCode();
        return true;
      },
      [this](bool removed) {
        setWorking(false);
        if (!removed) {
          showErrorSheet(tr("The registration could not be removed"),
                         tr("Make sure the keyring is unlocked, then try again."));
          return;
        }
        VPSystemLogWrite("Signed out");
        setStatusText(tr("Signed out."));
        refreshRegistration();
      });
}

// Shows an alert attached to the window and takes it over: it is deleted when closed, so a caller
// that keeps the returned pointer should hold it in a QPointer. If the given context is destroyed
// first, onDismiss is not called.
QMessageBox* VPRegistrationController::showSheet(QMessageBox* box,
                                                 std::function<void(int button)> onDismiss,
                                                 QObject* context) {
  // The flags are passed again because setParent() without them would turn the alert into an
  // ordinary child widget drawn inside the window.
  if (box->parentWidget() != this)
    box->setParent(this, box->windowFlags() | Qt::Sheet);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  if (onDismiss)
    connect(box, &QMessageBox::finished, context ? context : this, std::move(onDismiss));
  // The window may have been hidden while the browser was open, and an alert attached to a hidden
  // window would not be seen in place.
  showWindow();
  // Placed before the window is on screen, the sheet would sit apart from it.
  if (!windowHandle() || !windowHandle()->isExposed()) {
    // Kept until the window is exposed, then opened by openWaitingSheets(). Installing the filter
    // again for a second waiting alert is harmless, as Qt keeps one entry per filter object.
    waitingSheets_.emplace_back(box);
    if (windowHandle())
      windowHandle()->installEventFilter(this);
    return box;
  }
  box->open();
  return box;
}

bool VPRegistrationController::eventFilter(QObject* watched, QEvent* event) {
  // Expose events also arrive when a window becomes hidden, hence the isExposed() test. Opening is
  // put off until this event has been handled. Several such events may queue several calls; the
  // later ones find an empty list.
  if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed() &&
      !waitingSheets_.empty())
    QTimer::singleShot(0, this, &VPRegistrationController::openWaitingSheets);
  return QWidget::eventFilter(watched, event);
}

void VPRegistrationController::openWaitingSheets() {
  // Moved out first, since opening an alert may lead to new entries, and these must not change the
  // list being walked.
  auto waiting = std::move(waitingSheets_);
  waitingSheets_.clear();
  for (const QPointer<QMessageBox>& box : waiting) {
    // An alert may have been deleted while it waited; its QPointer is null then.
    if (box)
      box->open();
  }
  if (windowHandle())
    windowHandle()->removeEventFilter(this);
}

void VPRegistrationController::showErrorSheet(const QString& message, const QString& informative) {
  auto* box = new QMessageBox(QMessageBox::Warning, QString(), message, QMessageBox::Ok, this);
  if (!informative.isEmpty())
    box->setInformativeText(informative);
  showSheet(box);
}

void VPRegistrationController::showWindow() {
  show();
  // Brings the window forward first; the loop below then puts a visible alert above it. Alerts are
  // direct children because showSheet() gives them this parent.
  raise();
  // An open alert keeps the keyboard: it, not the window under it, comes to the front.
  for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
    // Alerts still waiting for the window to be exposed are not visible yet and are passed over.
    if (box->isVisible()) {
      box->raise();
      box->activateWindow();
      return;
    }
  }
  // Reached only when no alert is open, so keyboard focus is not taken from one.
  activateWindow();
}
