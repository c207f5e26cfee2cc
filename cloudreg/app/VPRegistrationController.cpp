// The registration window: server list, sign-in providers, the browser start, errors shown.
#include "VPRegistrationController.h"

#include "VPRunOffUIThread.h"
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
#include <QResizeEvent>
#include <QSettings>
#include <QStandardItemModel>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>
#include <string>

namespace {

// Replaces the first "%@" in the format with the error's full description. A format without the
// placeholder comes back unchanged, and a "%@" inside the description is not expanded again,
// because there is a single replacement.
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

// Tells screen readers that the window's busy state changed.
void announceBusyChange(QWidget* window) {
  // In a state change event the busy bit says which state changed, not its new value. A screen
  // reader then asks for the state itself, so the event must go out after the busy state has
  // changed.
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
  // The busy bit is computed at every query from working(), so there is no second copy to keep in
  // step with the controller.
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (auto* controller = qobject_cast<VPRegistrationController*>(widget()))
      state.busy = controller->working();
    return state;
  }
};

// The status line as screen readers see it: a status bar whose name is its text. The label itself
// sends the one name change per new text.
class StatusLineAccessible : public QAccessibleWidget {
 public:
  explicit StatusLineAccessible(QWidget* label)
      : QAccessibleWidget(label, QAccessible::StatusBar) {}
  // Only the name is replaced; other kinds of text stay with QAccessibleWidget. The cast relies on
  // accessibleFactory making this interface for QLabel objects only.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name)
      return static_cast<QLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

// Qt calls the factory with an object's class name and, when nothing answers, with the names of
// its base classes. Returning nullptr leaves the object to Qt's other factories, so every label
// but the status line keeps its usual interface.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (!object || !object->isWidgetType())
    return nullptr;
  if (className == QLatin1String("VPRegistrationController"))
    return new RegistrationWindowAccessible(static_cast<QWidget*>(object));
  if (className == QLatin1String("QLabel") && object->objectName() == QLatin1String("statusLabel"))
    return new StatusLineAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

// The service's message as shown and logged: one line, bounded.
QString serviceMessageLine(const std::string& message) {
  // simplified() turns line breaks and runs of white space into single spaces, so a message of
  // several lines can neither break up the log nor stretch the alert.
  QString text = QString::fromStdString(message).simplified();
  constexpr qsizetype kMaxShown = 300;
  // A text of exactly 300 characters stays whole; one of 301 is cut to its first 300 plus the
  // ellipsis.
  if (text.size() > kMaxShown)
    text = text.left(kMaxShown) + QStringLiteral("…");
  return text;
}

}  // namespace

// Starts xdg-open without waiting for it and reports the outcome through done at most once. Three
// events compete to answer: the process ending, the process failing to start, and the patience
// timer running out. The first one wins.
void VPOpenURLWithXdgOpen(const QString& url, std::function<void(bool opened)> done) {
  // Lives until xdg-open ends, also when it outlasts the answer (a browser in the foreground).
  auto* process = new QProcess(qApp);
  // The answer lambda is copied into three connections. The flag is shared, because a plain
  // captured bool would be separate in every copy and done could run twice.
  auto answered = std::make_shared<bool>(false);
  auto answer = [answered, done = std::move(done)](bool opened) {
    if (*answered)
      return;
    *answered = true;
    done(opened);
  };
  // A crash or a nonzero exit code counts as not opened. When the process ends after the timer has
  // answered, the answer is dropped and just the deletion still matters.
  QObject::connect(process, &QProcess::finished, process,
                   [process, answer](int code, QProcess::ExitStatus status) {
                     answer(status == QProcess::NormalExit && code == 0);
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, answer](QProcess::ProcessError error) {
                     // FailedToStart is the error after which finished() does not come, so the
                     // answer and the deletion must happen here. After a crash finished() still
                     // follows and does both.
                     if (error == QProcess::FailedToStart) {
                       answer(false);
                       process->deleteLater();
                     }
                   });
  // The process is the timer's context object: once it has been deleted, the timer no longer
  // fires. An xdg-open still running after 5000 ms is reported as opened.
  QTimer::singleShot(kOpenerPatienceMs, process, [answer] { answer(true); });
  // Takes effect only when set before start().
  process->setStandardOutputFile(QProcess::nullDevice());
  // The URL is passed as one argument and no shell is involved, so characters such as "&" and "?"
  // need no quoting.
  process->start(QStringLiteral("xdg-open"), {url});
}

// A missing setting reads as an empty string, so both an absent and an empty RegistrationServer
// entry lead to the built-in server.
QString VPDefaultRegistrationServer() {
  const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("nubisprint"), QStringLiteral("cloudreg"));
  const QString configured = settings.value(QStringLiteral("RegistrationServer")).toString();
  return configured.isEmpty() ? QString::fromLatin1(VPBuiltInRegistrationServer) : configured;
}

std::optional<QString> VPServerFromUserText(const QString& text) {
  QString server = text.trimmed();
  if (server.contains(QLatin1String("://"))) {
    const QUrl url(server, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
      return std::nullopt;
    // The fully encoded host is plain ASCII, so an international name comes out in its punycode
    // form.
    server = url.host(QUrl::FullyEncoded);
    if (server.contains(u':'))
      server = u'[' + server + u']';
    // port() is -1 when the URL names no port; nothing is appended then.
    if (url.port() > 0)
      server += u':' + QString::number(url.port());
  }
  // Text typed without "://" skips the parsing above, so this is its one check: a URL must be
  // buildable from it. The result of the parsing passes through the same check.
  if (server.isEmpty() || !VPAPI::URLWithServerPath(server.toStdString(), "/"))
    return std::nullopt;
  return server;
}

// Builds the widgets, connects them and then fills the menu for the first time. No listing is
// requested here; awakeFromNib() does that, so the window can exist before any network traffic.
VPRegistrationController::VPRegistrationController(QString versionString, QString copyrightString,
                                                   QWidget* parent)
    : QWidget(parent),
      flow_(new VPSignInFlow(this)),
      registrationServer_(VPDefaultRegistrationServer()) {
  // A function-local static runs its initializer once per process, so making a second window does
  // not install the factory again.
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
  // Server and account names are inserted into this text. As plain text, a "<" in one of them is
  // shown and not read as markup.
  registeredLabel_->setTextFormat(Qt::PlainText);
  signOutButton_ = new QPushButton(tr("Sign &out"), registeredBox_);
  signOutButton_->setObjectName(QStringLiteral("signOutButton"));
  auto* registeredRow = new QHBoxLayout(registeredBox_);
  registeredRow->setContentsMargins(0, 0, 0, 0);
  registeredRow->addWidget(registeredLabel_, 1);
  registeredRow->addWidget(signOutButton_);
  // Stays hidden until refreshRegistration() finds a stored registration.
  registeredBox_->setVisible(false);

  serverPopUp_ = new QComboBox(this);
  serverPopUp_->setObjectName(QStringLiteral("serverPopUp"));
  // The model is a child of the combo box and is destroyed with the child widgets, after the
  // destructor's body. That is why the destructor can still ask the two kept items for their
  // model.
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
  customServerField_->setEnabled(false);

  auto* form = new QFormLayout;
  form->addRow(tr("&Server:"), serverRow);
  form->addRow(tr("C&ustom server:"), customServerField_);
  // The form row holds a layout, not a widget, so QFormLayout gives its label no buddy. Without
  // this line the label's keyboard shortcut would lead nowhere.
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
  cancelSignInButton_ = new QPushButton(tr("Cancel sign-&in"), signInLinkBox_);
  cancelSignInButton_->setObjectName(QStringLiteral("cancelSignInButton"));
  auto* linkLabel = new QLabel(tr("Sign-in &link:"), signInLinkBox_);
  linkLabel->setBuddy(signInLinkField_);
  auto* linkRow = new QHBoxLayout(signInLinkBox_);
  linkRow->setContentsMargins(0, 0, 0, 0);
  linkRow->addWidget(linkLabel);
  linkRow->addWidget(signInLinkField_, 1);
  linkRow->addWidget(copyLinkButton_);
  linkRow->addWidget(cancelSignInButton_);
  signInLinkBox_->setVisible(false);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progressIndicator"));
  progress_->setRange(0, 0);  // busy, no percentage
  progress_->setTextVisible(false);
  progress_->setVisible(false);
  progress_->setAccessibleName(tr("Busy"));
  progress_->setMaximumWidth(160);
  QSizePolicy keepSpace = progress_->sizePolicy();
  // Keeps the bar's place in the row while it is hidden, so the status text does not jump sideways
  // whenever work starts or ends.
  keepSpace.setRetainSizeWhenHidden(true);
  progress_->setSizePolicy(keepSpace);
  statusLabel_ = new QLabel(this);
  // accessibleFactory finds the status line by this object name. Changing it in one place alone
  // would turn the line back into an ordinary label for screen readers.
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  statusLabel_->setTextFormat(Qt::PlainText);
  statusLabel_->setWordWrap(true);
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
                              copyLinkButton_, cancelSignInButton_, signOutButton_})
    button->setAutoDefault(true);
  // Return outside a button starts the sign-in with the default button, drawn as such.
  googleButton_->setDefault(true);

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
  connect(customServerField_, &QLineEdit::textChanged, this,
          &VPRegistrationController::setCustomServerText);
  connect(this, &VPRegistrationController::isCustomChanged, this,
          &VPRegistrationController::updateControls);
  connect(this, &VPRegistrationController::isServerSelectedChanged, this,
          &VPRegistrationController::updateControls);
  connect(this, &VPRegistrationController::customServerTextChanged, this,
          &VPRegistrationController::updateControls);
  // updateWorking() emits this after the state has changed, so updateControls() and the screen
  // reader's query that follows the announcement both see the new value.
  connect(this, &VPRegistrationController::workingChanged, this, [this](bool working) {
    progress_->setVisible(working);
    updateControls();
    announceBusyChange(this);
  });
  connect(flow_, &VPSignInFlow::phaseChanged, this, &VPRegistrationController::followPhase);
  connect(googleButton_, &QPushButton::clicked, this, [this] { startSignIn(googleButton_); });
  connect(microsoftButton_, &QPushButton::clicked, this, [this] { startSignIn(microsoftButton_); });
  connect(cancelSignInButton_, &QPushButton::clicked, this,
          &VPRegistrationController::cancelSignIn);
  connect(cancelButton_, &QPushButton::clicked, this, &VPRegistrationController::cancel);
  connect(retryButton_, &QPushButton::clicked, this, &VPRegistrationController::awakeFromNib);
  connect(signOutButton_, &QPushButton::clicked, this, &VPRegistrationController::signOut);
  connect(copyLinkButton_, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(signInLinkField_->text());
    setStatusText(tr("The sign-in link was copied. Open it in your browser to continue."));
  });

  // Must come after the connections, because it emits the selection signals that updateControls()
  // listens to. It also puts "Custom..." into the menu, so a server can be typed in before any
  // listing has arrived.
  updateServerListingMenu();
  updateControls();
}

VPRegistrationController::~VPRegistrationController() {
  // Items out of the menu are ours; those in it belong to the model.
  for (QStandardItem* item : {selectMenuItem_, customMenuItem_}) {
    // After a menu update both items are back in the model, which then deletes them; deleting them
    // here too would free them twice.
    if (item && !item->model())
      delete item;
  }
}

// Marks work that runs outside the sign-in flow, such as signing out. It is kept apart from the
// flow's phase, and locked() combines the two.
void VPRegistrationController::setWorking(bool working) {
  ownWork_ = working;
  updateWorking();
}

// Compares the current state with the one last announced and emits just on a difference. Going
// from one busy phase to the next therefore causes no second announcement to screen readers.
void VPRegistrationController::updateWorking() {
  if (shownWorking_ == working())
    return;
  shownWorking_ = working();
  emit workingChanged(shownWorking_);
}

// The combo box's current index arrives here, -1 meaning no selection. The index is stored before
// any signal goes out, because server(), isCustom() and isServerSelected() are all derived from
// it.
void VPRegistrationController::setSelectedServerIndex(int index) {
  if (selectedServerIndex_ == index)
    return;
  selectedServerIndex_ = index;
  emit selectedServerIndexChanged(index);
  notifySelectionDependents();
}

// The field and this property update each other, and the comparison at the top ends the loop.
// Setting "a" from code stores it and writes it to the field; the field's textChanged then calls
// back with "a", which returns at once.
void VPRegistrationController::setCustomServerText(const QString& text) {
  if (customServerText_ == text)
    return;
  customServerText_ = text;
  emit customServerTextChanged(text);
  if (customServerField_->text() != text)
    customServerField_->setText(text);
  // The typed text decides server() just while "Custom..." is selected; otherwise the server has
  // not changed.
  if (isCustom())
    emit serverChanged(server());
}

// Replaces the list but leaves the menu as it is. updateServerListingMenu() has to follow, as it
// does in serverListingArrived().
void VPRegistrationController::setServers(std::vector<VPRegistrationServer> servers) {
  servers_ = std::move(servers);
  emit serversChanged();
}

// Emits all three signals without comparing old and new values, so receivers must cope with
// repeats. updateControls() does, since it recomputes everything from the current state.
void VPRegistrationController::notifySelectionDependents() {
  emit serverChanged(server());
  emit isServerSelectedChanged(isServerSelected());
  emit isCustomChanged(isCustom());
}

// The range check covers -1 for no selection, the -2 that updateServerListingMenu() sets for a
// moment, and an index past the end of the menu.
QStandardItem* VPRegistrationController::selectedItem() const {
  if (selectedServerIndex_ < 0 || selectedServerIndex_ >= model_->rowCount())
    return nullptr;
  return model_->item(selectedServerIndex_);
}

// The null check matters before the item has been made: selectedItem() may be null too, and two
// null pointers would compare as equal.
bool VPRegistrationController::isCustom() const {
  return customMenuItem_ && selectedItem() == customMenuItem_;
}

// "Select..." and the separators carry no user data and so do not count as a server. A listed
// server does count even with an empty address, because addServerItem() sets the data in any case.
bool VPRegistrationController::isServerSelected() const {
  const QStandardItem* item = selectedItem();
  return item && (item == customMenuItem_ || item->data(Qt::UserRole).isValid());
}

// Returns the custom text exactly as typed; startSignIn() normalizes it before use. With nothing
// selected the result is a null string, which updateServerListingMenu() tests for with isNull().
QString VPRegistrationController::server() const {
  if (isCustom())
    return customServerText_;
  const QStandardItem* item = selectedItem();
  if (!item || !item->data(Qt::UserRole).isValid())
    return QString();
  return item->data(Qt::UserRole).toString();
}

// For a custom server this checks merely that something other than white space was typed. Whether
// the address is valid is decided in startSignIn(), so the user is not interrupted halfway through
// typing.
bool VPRegistrationController::canSignIn() const {
  return !locked() && isServerSelected() && (!isCustom() || !customServerText_.trimmed().isEmpty());
}

bool VPRegistrationController::locked() const {
  // While only the listing loads, a choice can be made (a custom server among them).
  return flow_->choiceLocked() || ownWork_;
}

// Derives every enabled state from the current conditions and keeps no history, so it may be
// called at any time and any number of times.
void VPRegistrationController::updateControls() {
  googleButton_->setEnabled(canSignIn());
  microsoftButton_->setEnabled(canSignIn());
  serverPopUp_->setEnabled(!locked());
  customServerField_->setEnabled(isCustom() && !locked());
  retryButton_->setEnabled(!working());
  signOutButton_->setEnabled(!locked());
}

void VPRegistrationController::setStatusText(const QString& text) {
  if (statusLabel_->text() == text)
    return;
  // The label tells screen readers of its new name itself, once.
  statusLabel_->setText(text);
  // The new text may wrap onto more or fewer lines at the same window width, which changes the
  // height the layout needs.
  updateMinimumHeight();
}

// The menu shows the code, with the address as tooltip. An entry lacking either key is still
// added, with an empty text in its place.
void VPRegistrationController::addServerItem(const VPRegistrationServer& entry) {
  const auto code = entry.find(VPAPIRegistrationServerCodeKey);
  const auto address = entry.find(VPAPIRegistrationServerAddressKey);
  auto* item =
      new QStandardItem(code != entry.end() ? QString::fromStdString(code->second) : QString());
  const QString addressText =
      address != entry.end() ? QString::fromStdString(address->second) : QString();
  item->setToolTip(addressText);
  // This data is what server() returns and what marks the row as a server in isServerSelected().
  item->setData(addressText, Qt::UserRole);
  item->setEditable(false);
  model_->appendRow(item);
}

// Rebuilds the menu around two fixed items that are made once and then reused, since isCustom()
// recognizes the custom one by its pointer. With two servers the rows are: 0 "Select...", 1
// separator, 2 and 3 servers, 4 separator, 5 "Custom...". The earlier choice is found again by
// address, because its row may have moved.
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
  // Has to be read before the rows are taken out, since server() looks up the selected row in the
  // model.
  const QString chosenAddress = wasCustom ? QString() : server();
  // Take the kept items out before the rest is cleared, so the model does not delete them.
  const QSignalBlocker quiet(serverPopUp_);
  // Runs from the last row up, so that removing a row does not shift those still to come. The
  // blocker keeps the combo box's index changes during the removal from reaching
  // setSelectedServerIndex() with a half-built menu.
  for (int row = model_->rowCount() - 1; row >= 0; --row) {
    // takeRow() hands ownership to the caller, so the old servers and separators must be deleted
    // here.
    const QList<QStandardItem*> taken = model_->takeRow(row);
    for (QStandardItem* item : taken) {
      if (item != selectMenuItem_ && item != customMenuItem_)
        delete item;
    }
  }
  model_->appendRow(selectMenuItem_);
  serverPopUp_->insertSeparator(model_->rowCount());
  // Row 0 is "Select...", the fallback when the server chosen before is not in the new listing.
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
  // The combo box's signals are still blocked, so the new index is passed on by hand. It differs
  // from -2 in every case, and the early return for an unchanged index is not taken.
  setSelectedServerIndex(serverPopUp_->currentIndex());
  if (customMade)
    emit isCustomChanged(isCustom());
}

// The English description itself is the lookup key. A description without a translation is
// returned as it is.
QString VPRegistrationController::translatedError(const VPError& error) const {
  return QCoreApplication::translate("VPAPI", error.description.c_str());
}

// Requests the server listing; the Retry button and the Retry choice in the alert come here as
// well. When the flow refuses to start a listing, nothing happens. Both outcomes end in
// serverListingArrived(), which tells the flow that the listing is over.
void VPRegistrationController::awakeFromNib() {
  if (!flow_->startListing())
    return;
  retryButton_->setVisible(false);
  setStatusText(tr("Loading servers…"));
  auto* listing = new VPServiceRequest(registrationServer_.toStdString(), this);
  const QString listingServer = registrationServer_;
  connect(listing, &VPServiceRequest::serverListingFailed, this,
          [this, listingServer](const VPError& error) {
            VPSystemLogWrite(
                withError("An error occurred while obtaining the server listing: %@", error));
            // The alert does not block, so the code goes on while it is open and the listing is
            // closed off without waiting for the user.
            QMessageBox* box = showServiceErrorSheet(error, listingServer);
            connect(box, &QMessageBox::finished, this,
                    [] { VPSystemLogWrite("Dialog dismissed"); });
            serverListingArrived({});
          });
  connect(listing, &VPServiceRequest::serverListingObtained, this,
          [this](const std::vector<VPRegistrationServer>& servers) {
            // An empty listing is a successful answer for the service client but leaves nothing to
            // choose. The alert opens, then the code below runs on to serverListingArrived(), so
            // the listing has ended by the time the user can press Retry.
            if (servers.empty()) {
              VPSystemLogWrite("The server responded with an empty listing");
              auto* box =
                  new QMessageBox(QMessageBox::Warning, QString(),
                                  tr("Registration is unavailable"), QMessageBox::NoButton, this);
              box->setInformativeText(
                  tr("Registration could not be completed at this time, please try again."));
              QPushButton* retry = box->addButton(tr("Retry"), QMessageBox::AcceptRole);
              box->addButton(tr("Cancel"), QMessageBox::RejectRole);
              box->setDefaultButton(retry);
              // Closing the alert with Escape counts as its reject button, so a new listing starts
              // on an explicit Retry alone.
              showSheet(box, [this, box, retry](int) {
                VPSystemLogWrite("Dialog dismissed");
                if (box->clickedButton() == retry)
                  awakeFromNib();
              });
            }
            serverListingArrived(servers);
          });
  listing->obtainServerListing();
}

// An empty listing stands for a failed one: both leave only Retry.
void VPRegistrationController::serverListingArrived(
    const std::vector<VPRegistrationServer>& servers) {
  const bool failed = servers.empty();
  // The list must be in place first, because the menu is built from servers_.
  setServers(servers);
  updateServerListingMenu();
  retryButton_->setVisible(failed);
  // A sign-in started meanwhile keeps its own status.
  const bool listingOnly = flow_->phase() == VPSignInFlow::Phase::Listing;
  // The phase was read before this call, since ending the listing may change it.
  flow_->listingEnded();
  if (listingOnly)
    setStatusText(failed ? tr("The list of servers could not be loaded.") : QString());
  updateControls();
}

// Tells the provider from the button that was pressed and ignores any other sender. The Return key
// arrives here too, through keyPressEvent(), with the default button as sender.
void VPRegistrationController::startSignIn(QObject* sender) {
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
  // Remembered so that returnFocus() can later hand the keyboard and the default state back to the
  // same button.
  pressedButton_ = static_cast<QPushButton*>(sender);

  QString chosen = server();
  if (isCustom()) {
    const std::optional<QString> parsed = VPServerFromUserText(customServerText_);
    if (!parsed) {
      // The flow has not been told of a sign-in yet, so there is no phase to undo and the user can
      // correct the address straight away.
      showErrorSheet(tr("The server address is not valid"),
                     tr("Enter a host name or host:port, for example print.example.com:8443."));
      return;
    }
    chosen = *parsed;
  }
  if (!flow_->startSignIn())
    return;
  requestLoginURL(provider, chosen.toStdString());
}

// Expects that flow_->startSignIn() has just succeeded, as it has in both callers. The signals are
// connected before the request is sent, so no answer can be missed.
void VPRegistrationController::requestLoginURL(const std::string& provider,
                                               const std::string& server) {
  auto* request = new VPServiceRequest(server, this);
  // Takes the server as the request holds it, not as it was passed in. The same form is handed on
  // to loginURLObtained(), so the code is stored with the server that was really asked.
  const QString tried = QString::fromStdString(request->server());
  connect(request, &VPServiceRequest::loginURLFailed, this, [this, tried](const VPError& error) {
    VPSystemLogWrite(withError("An error occurred while obtaining the login URL: %@", error));
    // The flow is told first; followPhase() clears the "Starting the sign-in…" status for a failed
    // phase, and the alert explains the failure.
    flow_->failed();
    showServiceErrorSheet(error, tried);
  });
  connect(request, &VPServiceRequest::loginURLObtained, this,
          [this, provider, server = request->server()](const std::string& code,
                                                       const QString& loginURL) {
            loginURLObtained(code, provider, server, loginURL);
          });
  request->requestLoginURL(provider);
}

// Saves the code in the keyring and opens the browser only after that has worked. The first lambda
// works on copies of the code and server and leaves the window alone; the second one handles the
// result and touches the flow and the widgets.
void VPRegistrationController::loginURLObtained(const std::string& code,
                                                const std::string& provider,
                                                const std::string& server,
                                                const QString& loginURL) {
  // Carries the answer between the two lambdas: whether the code was stored and, if not, the
  // keyring status that decides which alert is shown.
  struct Stored {
    bool stored = false;
    VPKeychainStatus status = VPKeychainSuccess;
  };
  // The keyring may take until its deadline: off the UI thread, the busy bar running.
  VPRunOffUIThread<Stored>(
      this,
      [code, server] {
        Stored result;
        result.stored = VPTokenStore::setEphemeralCodeForServer(code, server, &result.status);
        return result;
      },
      [this, provider, server, loginURL](Stored result) {
        // Without the stored code the redirect could never be completed, so the browser is not
        // opened.
        if (!result.stored && result.status == VPKeychainInteractionNotAllowed) {
          // Ends the current attempt before the alert opens, so that the retry below can begin a
          // new one with startSignIn().
          flow_->failed();
          // The code just issued may have expired by then: the sign-in starts from the request.
          showKeyringSheet(
              result.status,
              tr("The sign-in cannot be started while the keyring is locked. Choose Unlock to "
                 "unlock it, then the sign-in starts again."),
              [this, provider, server] {
                // Other work may have begun while the alert and the unlock prompt were open, so
                // the lock is checked again. The retry also runs when the keyring stayed locked;
                // storing the new code then fails in the same way and the alert comes back.
                if (!locked() && flow_->startSignIn())
                  requestLoginURL(provider, server);
              },
              this);
          return;
        }
        if (!result.stored) {
          // For other keyring failures no automatic retry is offered; the user starts again with a
          // sign-in button.
          flow_->failed();
          showErrorSheet(tr("The sign-in could not be started"),
                         tr("The sign-in code could not be saved in the keyring. Make sure the "
                            "keyring is unlocked, then try again."),
                         QMessageBox::Critical);
          return;
        }
        // The link and Copy are there from the start: the browser may never show up.
        if (!flow_->waitForBrowser(loginURL))
          return;
        // The opener may answer seconds later, when the window could be gone. The weak pointer is
        // null then and the answer is dropped.
        urlOpener_(loginURL, [weak = QPointer<VPRegistrationController>(this)](bool opened) {
          if (weak)
            weak->browserDone(opened);
        });
      });
}

// A successful start of the browser changes nothing here, because the sign-in goes on waiting for
// the redirect.
void VPRegistrationController::browserDone(bool opened) {
  // Once the redirect came, the browser's end has nothing left to say.
  if (flow_->phase() != VPSignInFlow::Phase::WaitingForBrowser)
    return;
  if (opened)
    return;
  VPSystemLogWrite("The browser could not be started");
  // The flow deliberately stays in WaitingForBrowser, which keeps the link and its Copy button on
  // screen for the way out that this alert describes.
  showErrorSheet(tr("The browser could not be started."),
                 tr("Copy the sign-in link shown in the window and open it in any browser to "
                    "continue."));
}

// Brings the window in line with the flow's phase: link row, status text, busy state, controls and
// focus. Code that changes the phase and wants its own status text must set that text afterwards,
// as signOut() does.
void VPRegistrationController::followPhase(VPSignInFlow::Phase phase,
                                           VPSignInFlow::Phase previous) {
  using Phase = VPSignInFlow::Phase;
  const bool waiting = phase == Phase::WaitingForBrowser;
  if (waiting) {
    signInLinkField_->setText(flow_->loginURL());
    // Shows the start of the address; after setText() the cursor would be at the end and a long
    // link would be scrolled to its tail.
    signInLinkField_->setCursorPosition(0);
  } else {
    // Removes the address of a sign-in that is no longer waiting, so the copy button's handler
    // cannot pick up an old link.
    signInLinkField_->clear();
  }
  signInLinkBox_->setVisible(waiting);
  switch (phase) {
    case Phase::StartingSignIn:
      setStatusText(tr("Starting the sign-in…"));
      break;
    case Phase::WaitingForBrowser:
      setStatusText(tr("Waiting for the sign-in in your browser…"));
      break;
    case Phase::Completing:
      // The redirect arrives while the browser is in front, so the window is brought forward to
      // show how the registration goes on.
      showWindow();
      setStatusText(tr("Completing the registration…"));
      break;
    case Phase::Idle:
      // Idle counts as a cancelled sign-in only when it follows the wait for the browser. Coming
      // from another phase, the present status text stays.
      if (previous == Phase::WaitingForBrowser)
        setStatusText(tr("The sign-in was cancelled."));
      break;
    case Phase::Failed:
    case Phase::Registered:
      // Drops the progress text, which would otherwise go on claiming that work is under way.
      setStatusText(QString());
      break;
    case Phase::Listing:
      break;
  }
  // The controls must be updated before returnFocus(), which gives up when the sign-in button is
  // still disabled.
  updateWorking();
  updateControls();
  if (!flow_->choiceLocked())
    returnFocus();
}

// Uses the sign-in button pressed last, or the Google button if none has been pressed yet.
void VPRegistrationController::returnFocus() {
  QPushButton* button = pressedButton_ ? pressedButton_.data() : googleButton_;
  // A disabled button cannot take the focus. This is the case, for example, while "Select..." is
  // chosen and no sign-in is possible.
  if (!button->isEnabled())
    return;
  button->setFocus(Qt::OtherFocusReason);
  // Return outside a button means the button pressed last.
  button->setDefault(true);
}

// Leaves the wait for the browser if the flow allows it, then removes the stored code in the
// background. The outcome of the removal is not reported to the user.
void VPRegistrationController::cancelSignIn() {
  if (!flow_->cancelSignIn())
    return;
  VPSystemLogWrite("The sign-in was cancelled");
  // A redirect that still comes finds no sign-in to complete.
  VPRunOffUIThread<bool>(
      this, [] { return VPTokenStore::clearEphemeralCode(); }, [](bool) {});
}

// Reached from the Cancel button, the Escape key and, while a registration is completing, the
// window's close button. It either asks for the application to end at once or leaves a request to
// quit with the flow.
void VPRegistrationController::cancel() {
  // The service has used up the sign-in's codes: leaving now would lose the issued token.
  if (!flow_->quitNowOrWhenCompleted()) {
    // The request to quit is noted already, and the disabled button shows that pressing again is
    // of no use.
    cancelButton_->setEnabled(false);
    setStatusText(tr("Completing the registration… The application ends once it is saved."));
    return;
  }
  // The window does not end the application itself; whoever is connected to this signal does.
  emit terminateRequested();
}

// While a registration is completing, closing the window is refused and turned into the same
// postponed quit as Cancel. At other times the window closes normally.
void VPRegistrationController::closeEvent(QCloseEvent* event) {
  if (completing()) {
    event->ignore();
    cancel();
    return;
  }
  QWidget::closeEvent(event);
}

// Pressing the default button on Return is something QDialog does. This window is a plain QWidget,
// so it has to handle Return, and Escape too, by itself.
void VPRegistrationController::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    cancel();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Focused buttons take Return themselves; elsewhere it means the default sign-in button.
    QPushButton* button = microsoftButton_->isDefault() ? microsoftButton_ : googleButton_;
    // Return is consumed even when no sign-in is possible, so it does not travel on to the base
    // class.
    if (canSignIn())
      startSignIn(button);
    return;
  }
  QWidget::keyPressEvent(event);
}

void VPRegistrationController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Wrapped text depends on the width alone. Ignoring changes of height also keeps this handler
  // from reacting to the height that updateMinimumHeight() itself brings about.
  if (event->size().width() != event->oldSize().width())
    updateMinimumHeight();
}

bool VPRegistrationController::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A text changed somewhere (the layout was redone, and set its own minimum).
  if (event->type() == QEvent::LayoutRequest)
    updateMinimumHeight();
  return handled;
}

// A new language, font or style can change how tall the text is without any change of width, so
// resizeEvent() would not notice it.
void VPRegistrationController::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::FontChange ||
      event->type() == QEvent::StyleChange)
    updateMinimumHeight();
}

// A top-level window's minimum ignores height-for-width: wrapped text would squash the controls.
void VPRegistrationController::updateMinimumHeight() {
  QLayout* box = layout();
  if (!box)
    return;
  // A layout with wrapped labels needs more height the narrower the window is. If it needs 340
  // pixels at the current width and its general minimum is 300, the window's minimum becomes 340;
  // at a greater width the need may drop and 300 becomes the floor.
  const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width())
                                              : box->totalMinimumSize().height();
  setMinimumHeight(std::max(needed, box->totalMinimumSize().height()));
}

// Reads the stored registration in the background and shows it in the row at the top. The token
// stays inside the background lambda; just the server, the account and the status are handed to
// the window. registrationShown is emitted whether or not a registration was found.
void VPRegistrationController::refreshRegistration() {
  struct Stored {
    bool registered = false;
    VPKeychainStatus status = VPKeychainSuccess;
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
        // This call reports failure as a plain false, so the item is looked up a second time to
        // learn the status. A successful read with an empty token or server counts as not
        // registered, and without an error.
        if (!VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account)) {
          // Which failure it was: no keyring at all and a locked one ask for different things.
          VPKeychainItemRef item;
          stored.status = VPTokenStore::getKeychainItemForService(&item, VPTokenStoreTokenService);
        } else if (!token.empty() && !server.empty()) {
          stored.registered = true;
          stored.server = QString::fromStdString(server);
          stored.account = QString::fromStdString(account.value_or(""));
        }
        return stored;
      },
      [this](Stored stored) {
        // Also hides the row again, for instance after signing out.
        registeredBox_->setVisible(stored.registered);
        if (stored.registered)
          registeredLabel_->setText(
              stored.account.isEmpty()
                  ? tr("Registered with %1").arg(stored.server)
                  : tr("Registered with %1 as %2").arg(stored.server, stored.account));
        // Just these two states get a message. Any other failure leaves the present status text
        // alone.
        if (stored.status == VPKeychainNotAvailable)
          setStatusText(
              tr("No keyring (Secret Service) answers on this desktop, so a "
                 "registration can be neither read nor stored."));
        else if (stored.status == VPKeychainInteractionNotAllowed)
          setStatusText(tr("The keyring is locked, so the registration cannot be read."));
        // setStatusText() adjusts the height when the status changes, but the registered row may
        // have appeared, vanished or wrapped without such a change.
        updateMinimumHeight();
        emit registrationShown();
      });
}

// Deletes the stored token in the background with the window locked. The flow is told only after
// the deletion has worked, so a failure leaves the registration shown as before.
void VPRegistrationController::signOut() {
  setWorking(true);
  // If the window already counted as busy, setWorking() emits no signal and the controls would
  // stay enabled; hence the direct call.
  updateControls();
  VPRunOffUIThread<bool>(
      this,
      [] {
        const VPKeychainStatus status =
            VPTokenStore::deleteItemForService(VPTokenStoreTokenService);
        // Stops before the sign-in code is touched. That code is cleared once the token is gone,
        // and the result of clearing it does not affect the outcome.
        if (status != VPKeychainSuccess) {
          VPTokenStore::logStatusWithLeadingMessage(
              status, "Unable to remove the Nubis Print registration token");
          return false;
        }
        VPTokenStore::clearEphemeralCode();
        return true;
      },
      [this](bool removed) {
        // Unlocks the window before any alert opens, so the controls are usable again as soon as
        // it is dismissed.
        setWorking(false);
        updateControls();
        if (!removed) {
          showErrorSheet(tr("The registration could not be removed"),
                         tr("Make sure the keyring is unlocked, then try again."));
          return;
        }
        VPSystemLogWrite("Signed out");
        flow_->signedOut();
        // Set after the flow has been told, because followPhase() may write a status of its own.
        // The refresh that follows can still replace it with a message about the keyring.
        setStatusText(tr("Signed out."));
        refreshRegistration();
      });
}

// Opens an alert attached to this window and returns at once; the user's choice arrives through
// onDismiss. The box deletes itself when closed, so a caller that keeps it needs a QPointer. If
// the context object is destroyed first, onDismiss is not called.
QMessageBox* VPRegistrationController::showSheet(QMessageBox* box,
                                                 std::function<void(int button)> onDismiss,
                                                 QObject* context) {
  // Setting a parent with flags keeps the box a window of its own. Being a direct child also lets
  // showWindow() find it.
  if (box->parentWidget() != this)
    box->setParent(this, box->windowFlags() | Qt::Sheet);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  // Connected before the focus handler below, and Qt calls slots in the order of connection. If
  // onDismiss starts a new sign-in, the handler sees the window locked and leaves the focus alone.
  if (onDismiss)
    connect(box, &QMessageBox::finished, context ? context : this, std::move(onDismiss));
  // The keyboard goes back to the sign-in button, not to whatever the alert's opening disabled.
  connect(box, &QMessageBox::finished, this, [this] {
    if (!locked())
      returnFocus();
  });
  showWindow();
  // Placed before the window is on screen, the sheet would sit apart from it.
  if (!windowHandle() || !windowHandle()->isExposed()) {
    // Kept as weak pointers, since a box could be deleted before its turn comes. Installing the
    // same event filter again does not make it run twice.
    waitingSheets_.emplace_back(box);
    if (windowHandle())
      windowHandle()->installEventFilter(this);
    return box;
  }
  box->open();
  return box;
}

// Waits for the window to appear on screen and then opens the queued alerts from the event loop,
// after the expose event has been dealt with. Several such events may queue several calls; a later
// one finds the list empty.
bool VPRegistrationController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed() &&
      !waitingSheets_.empty())
    QTimer::singleShot(0, this, &VPRegistrationController::openWaitingSheets);
  return QWidget::eventFilter(watched, event);
}

void VPRegistrationController::openWaitingSheets() {
  // The list is moved out first, so an alert queued while these are being opened does not alter
  // the vector during the loop.
  auto waiting = std::move(waitingSheets_);
  waitingSheets_.clear();
  for (const QPointer<QMessageBox>& box : waiting) {
    if (box)
      box->open();
  }
  if (windowHandle())
    windowHandle()->removeEventFilter(this);
}

// Shows an alert with just an OK button. Nothing depends on the answer, so no dismissal callback
// is passed.
QMessageBox* VPRegistrationController::showErrorSheet(const QString& message,
                                                      const QString& informative,
                                                      QMessageBox::Icon icon) {
  auto* box = new QMessageBox(icon, QString(), message, QMessageBox::Ok, this);
  if (!informative.isEmpty())
    box->setInformativeText(informative);
  return showSheet(box);
}

// Shows a keyring problem with a way to try again; the status picks the title and the button. When
// the keyring is locked, an unlock is attempted first. A null context stands for this window.
QMessageBox* VPRegistrationController::showKeyringSheet(int status, const QString& informative,
                                                        std::function<void()> retry,
                                                        QObject* context) {
  const bool locked = status == VPKeychainInteractionNotAllowed;
  auto* box =
      new QMessageBox(QMessageBox::Warning, QString(),
                      locked                             ? tr("The keyring is locked")
                      : status == VPKeychainNotAvailable ? tr("No keyring is available")
                                                         : tr("The keyring could not be read"),
                      QMessageBox::NoButton, this);
  box->setInformativeText(informative);
  QPushButton* again =
      box->addButton(locked ? tr("Unlock") : tr("Try again"), QMessageBox::AcceptRole);
  box->addButton(tr("Cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(again);
  // The same object guards the dismissal callback and the unlock that may follow, so both are tied
  // to the lifetime of whoever supplied retry.
  QObject* owner = context ? context : this;
  return showSheet(
      box,
      [box, again, locked, retry = std::move(retry), owner](int) {
        // Cancel and Escape end here and retry is not called.
        if (box->clickedButton() != again)
          return;
        if (!locked) {
          retry();
          return;
        }
        // The desktop's own prompt asks for the password; retry runs once it is closed.
        VPSystemLogWrite("Asking the keyring to unlock");
        // The unlock waits for the user to answer the desktop's prompt, which would freeze the
        // window on the UI thread. The callback holds its own copy of retry, because this lambda
        // goes away with the alert.
        VPRunOffUIThread<VPKeychainStatus>(
            owner, [] { return VPKeychainUnlockCollections(); },
            [retry](VPKeychainStatus unlocked) {
              VPSystemLogWrite(unlocked == VPKeychainSuccess
                                   ? std::string("The keyring was unlocked")
                                   : "The keyring stayed locked: " +
                                         VPKeychainStatusText(unlocked));
              // Runs whatever the unlock gave; if the keyring is still locked, retry meets the
              // same failure and can report it again.
              retry();
            });
      },
      owner);
}

// Builds one alert from what is known about a failed request. A 503 with a message from the
// service gives the headline for an unavailable server, then the status, the message, the advice
// to try later and the server tried, in that order and on separate lines.
QMessageBox* VPRegistrationController::showServiceErrorSheet(const VPError& error,
                                                             const QString& serverTried) {
  QString headline = translatedError(error);
  QStringList details;
  // A 503 replaces the error's own text as headline. A status of 0 means that no HTTP answer was
  // recorded; the line about the missing answer is added only if the underlying error comes from
  // the URL session as well.
  if (error.httpStatus == 503)
    headline = tr("The server is unavailable at the moment");
  else if (error.httpStatus == 0 && error.underlying &&
           error.underlying->domain == VPURLSessionErrorDomain)
    details << tr("No answer came from the server.");
  if (error.httpStatus != 0)
    details << tr("The server answered with HTTP status %1.").arg(error.httpStatus);
  if (!error.serviceMessage.empty())
    details << tr("The server said: %1").arg(serviceMessageLine(error.serviceMessage));
  if (error.httpStatus == 503)
    details << tr("Please try again later.");
  // Present in every alert, so a mistyped custom server can be spotted.
  details << tr("The server tried was %1.").arg(serverTried);
  return showErrorSheet(headline, details.join(u'\n'));
}

// Puts the window in front and gives the keyboard to it, or to the first of its alerts that is
// open.
void VPRegistrationController::showWindow() {
  show();
  raise();
  // An open alert keeps the keyboard: it, not the window under it, comes to the front.
  for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
    // Alerts still waiting in waitingSheets_ are children too but not yet visible, so they are
    // passed over.
    if (box->isVisible()) {
      box->raise();
      box->activateWindow();
      return;
    }
  }
  activateWindow();
}
