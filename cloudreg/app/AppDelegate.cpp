// Completes a registration from the sign-in redirect and logs its URL with every code masked.
#include "AppDelegate.h"

#include "VPAPI.h"
#include "VPRunOffUIThread.h"
#include "VPServiceRequest.h"
#include "VPSystemLog.h"
#include "VPTokenStore.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <memory>
#include <vector>

#ifndef NUBIS_VERSION
// Fallback for builds that do not define the version. It must stay a plain string literal, because
// versionString() hands it to QStringLiteral.
#define NUBIS_VERSION "0"
#endif

namespace {

// Replaces only the first "%@" and does not scan the inserted text again, so a "%@" or percent
// escape inside a logged URL stays literal. A format without the placeholder comes back unchanged.
std::string withText(std::string format, const std::string& text) {
  const auto at = format.find("%@");
  if (at != std::string::npos)
    format.replace(at, 2, text);
  return format;
}

// The host as written in "//[userinfo@]host[:port]..."; empty without an authority.
QString rawHost(const QString& afterScheme) {
  if (!afterScheme.startsWith(QLatin1String("//")))
    return QString();
  QString authority = afterScheme.mid(2);
  // The authority is cut before '@' and ':' are looked for, so that those characters in a path or
  // query are not taken for user info or a port. "//me@desktop_registration:80/x?code=1" shrinks
  // to "me@desktop_registration:80", then "desktop_registration:80", then "desktop_registration".
  const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
  if (end >= 0)
    authority.truncate(end);
  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0)
    authority.remove(0, at + 1);
  const qsizetype portColon = authority.lastIndexOf(u':');
  // A closing bracket means an IPv6 literal without a port, whose last colon belongs to the
  // address: "[::1]" stays whole, while "[::1]:80" loses ":80".
  if (portColon >= 0 && !authority.endsWith(u']'))
    authority.truncate(portColon);
  return authority;
}

}  // namespace

std::string VPMaskedURLForLog(const QString& url) {
  // Works on the text itself, so also a URL that does not parse is masked.
  const qsizetype queryStart = url.indexOf(u'?');
  if (queryStart < 0)
    return url.toStdString();
  qsizetype queryEnd = url.indexOf(u'#', queryStart);
  if (queryEnd < 0)
    queryEnd = url.size();
  // Empty parts are kept by split, so "a=1&&b=2" is joined back exactly as it came.
  const QStringList parts = url.mid(queryStart + 1, queryEnd - queryStart - 1).split(u'&');
  QStringList masked;
  for (const QString& part : parts) {
    const qsizetype eq = part.indexOf(u'=');
    const QString name = eq < 0 ? part : part.left(eq);
    // The name is decoded for the comparison only, so "c%6Fde=abc" is masked too, and the log
    // keeps the name as it was written.
    const QString decodedName = QUrl::fromPercentEncoding(name.toUtf8());
    // A bare "code" or "code=" has no value to hide and is left as it is, which lets the log tell
    // an empty code from a masked one.
    if (decodedName.compare(QLatin1String("code"), Qt::CaseInsensitive) == 0 && eq >= 0 &&
        eq + 1 < part.size())
      masked << name + QStringLiteral("=(hidden)");
    else
      masked << part;
  }
  return (url.left(queryStart + 1) + masked.join(u'&') + url.mid(queryEnd)).toStdString();
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::setWindowController(VPRegistrationController* controller) {
  windowController_ = controller;
  if (!controller)
    return;
  connect(controller, &VPRegistrationController::terminateRequested, this,
          &AppDelegate::terminateRequested);
  connect(controller->signInFlow(), &VPSignInFlow::quitDue, this, &AppDelegate::terminateRequested);
}

bool AppDelegate::completing() const {
  return windowController_ && windowController_->completing();
}

QString AppDelegate::copyrightString() const {
  return tr("Copyright \u00A9 2026 Corvana. All rights reserved.");
}

QString AppDelegate::versionString() const {
  return QStringLiteral(NUBIS_VERSION);
}

void AppDelegate::applicationWillFinishLaunching() {
  // A controller set beforehand is kept; the default one is built only when there is none.
  if (!windowController_) {
    auto* controller = new VPRegistrationController(versionString(), copyrightString());
    // Closing must not destroy the window, since showWindow() is called on the same object when
    // the application becomes active again.
    controller->setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowController(controller);
  }
  // When the user comes back to the application (e.g. from the browser), the window comes back.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
              applicationDidBecomeActive();
          });
}

void AppDelegate::applicationDidFinishLaunching() {
  if (!windowController_)
    return;
  // On screen first, so that an early answer's sheet is placed on the window.
  windowController_->showWindow();
  windowController_->awakeFromNib();
  windowController_->refreshRegistration();
}

void AppDelegate::applicationDidBecomeActive() {
  if (windowController_)
    windowController_->showWindow();
}

// Returns the first non-empty "code" of a redirect with a known scheme and the host
// "desktop_registration", otherwise nothing. Each refusal is logged with the masked URL. Both
// forms of the URL are needed: the text for the exact scheme and host, the parsed one for validity
// and the query.
std::optional<QString> AppDelegate::codeFromCompletedOAuthRequestURL(const QUrl& url,
                                                                     const QString& urlText) {
  const std::string logged = VPMaskedURLForLog(urlText);
  // QUrl lower-cases scheme and host; the comparison is exact, so it looks at the text.
  const qsizetype colon = urlText.indexOf(u':');
  // Text without a colon yields an empty scheme and is refused below, so the host check can rely
  // on colon being a real position.
  const QString scheme = colon < 0 ? QString() : urlText.left(colon);
  if (scheme != QLatin1String("quorvel") && scheme != QLatin1String("vaporprint") &&
      scheme != QLatin1String("printdriverregistration")) {
    VPSystemLogWrite(
        withText("The supplied URL is not valid because the scheme is unknown: %@", logged));
    return std::nullopt;
  }
  if (!url.isValid() || rawHost(urlText.mid(colon + 1)) != QLatin1String("desktop_registration")) {
    VPSystemLogWrite(withText(
        "The supplied URL is not valid because it is missing a required component: %@", logged));
    return std::nullopt;
  }
  const QUrlQuery query(url);
  const auto items = query.queryItems(QUrl::FullyDecoded);
  std::optional<QString> code;
  if (!url.hasQuery() || items.isEmpty()) {
    VPSystemLogWrite(withText("The supplied URL did not contain a valid code: %@", logged));
    return std::nullopt;
  }
  // For "?code=&code=A&code=B" the empty value is logged and skipped, A is kept, and B is logged
  // and ends the loop, so the result is A.
  for (const auto& [name, value] : items) {
    if (name != QLatin1String("code"))
      continue;
    if (value.isEmpty()) {
      VPSystemLogWrite(withText(
          "The supplied URL contains an empty code parameter, it is being ignored: %@", logged));
      continue;
    }
    if (code) {
      VPSystemLogWrite(withText(
          "The supplied URL contains more than one code, only the first code will be used: %@",
          logged));
      break;
    }
    code = value;
  }
  if (!code)
    VPSystemLogWrite(withText("The supplied URL did not contain a valid code: %@", logged));
  return code;
}

void AppDelegate::showNotCompletedAlert(const std::optional<std::string>& registeredServer) {
  if (notCompletedAlert_) {
    notCompletedAlert_->raise();
    notCompletedAlert_->activateWindow();
    return;
  }
  // Whether the computer is registered all the same decides how bad the news is.
  auto* box = new QMessageBox(registeredServer ? QMessageBox::Information : QMessageBox::Critical,
                              QString(), tr("The registration process could not be completed"),
                              QMessageBox::NoButton, windowController_);
  const QString registered = registeredServer ? tr("This computer is registered with %1.")
                                                    .arg(QString::fromStdString(*registeredServer))
                                              : tr("This computer is not registered.");
  box->setInformativeText(tr("The registration process has been completed or has timed out.") +
                          u'\n' + registered);
  QPushButton* startAgain = box->addButton(tr("Start again"), QMessageBox::AcceptRole);
  QPushButton* quit = box->addButton(tr("Quit"), QMessageBox::RejectRole);
  box->setDefaultButton(startAgain);
  // Escape closes the alert; it must not end the application.
  box->setEscapeButton(startAgain);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  connect(box, &QMessageBox::finished, this, [this, box, quit] {
    if (box->clickedButton() == quit)
      emit terminateRequested();
    else if (windowController_)
      windowController_->showWindow();
  });
  notCompletedAlert_ = box;
  box->show();
}

void AppDelegate::showKeyringAlert(int status, const QString& urlText) {
  const QString informative =
      status == VPKeychainInteractionNotAllowed
          ? tr("The sign-in cannot be completed while the keyring is locked. Choose Unlock to "
               "unlock it, then the sign-in goes on.")
      : status == VPKeychainNotAvailable
          ? tr("The sign-in needs the desktop's keyring (a Secret Service), and none is running. "
               "Start it, then choose Try again.")
          : tr("The sign-in cannot be completed while the keyring does not answer. Make sure "
               "it is running, then choose Try again.");
  windowController_->showKeyringSheet(
      status, informative, [this, urlText] { completeSignIn(urlText); }, this);
}

void AppDelegate::completeSignIn(const QString& urlText) {
  if (!windowController_)
    return;
  VPSignInFlow* flow = windowController_->signInFlow();
  if (!flow->beginCompleting()) {
    // The browser handed the same sign-in over twice; the first completes it.
    VPSystemLogWrite(withText(
        "A sign-in redirect arrived while a registration is being completed; it is ignored: %@",
        VPMaskedURLForLog(urlText)));
    return;
  }
  struct Read {
    bool found = false;
    VPKeychainStatus status = VPKeychainSuccess;
    std::string code1;
    std::string server;
    std::optional<std::string> registeredServer;
  };
  // The keyring may take until its deadline: off the UI thread, the busy bar running.
  VPRunOffUIThread<Read>(
      this,
      [] {
        Read read;
        read.found =
            VPTokenStore::getEphemeralCodeAndServer(&read.code1, &read.server, &read.status);
        if (!read.found && read.status == VPKeychainItemNotFound) {
          std::vector<unsigned char> token;
          std::string server;
          std::optional<std::string> account;
          if (VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account) &&
              !token.empty() && !server.empty())
            read.registeredServer = server;
        }
        return read;
      },
      [this, urlText](Read read) {
        if (!read.found) {
          if (!endWithFailure() || !windowController_)
            return;
          if (read.status == VPKeychainItemNotFound)
            showNotCompletedAlert(read.registeredServer);
          else
            showKeyringAlert(read.status, urlText);
          return;
        }
        completeRegistration(urlText, read.code1, read.server);
      });
}

void AppDelegate::completeRegistration(const QString& urlText, const std::string& code1,
                                       const std::string& server) {
  const QUrl url(urlText, QUrl::StrictMode);
  const std::optional<QString> code2 = codeFromCompletedOAuthRequestURL(url, urlText);
  if (!windowController_)
    return;
  if (!code2) {
    if (!endWithFailure())
      return;
    // Without the browser's code there is nothing to exchange; the stored sign-in stays, so a
    // proper redirect can still complete it.
    windowController_->showErrorSheet(
        tr("The sign-in could not be completed"),
        tr("The browser returned no sign-in code. Please sign in again."));
    return;
  }

  auto* exchange = new VPServiceRequest(server, this);
  connect(exchange, &VPServiceRequest::tokenFailed, this,
          [this, server = exchange->server()](const VPError& error) {
            tokenExchangeFailed(error, server);
          });
  connect(exchange, &VPServiceRequest::tokenObtained, this,
          [this, server = exchange->server()](const std::string& token) {
            tokenObtained(token, server);
          });
  exchange->exchangeCodes(code1, code2->toStdString());
}

void AppDelegate::tokenExchangeFailed(const VPError& error, const std::string& server) {
  VPSystemLogWrite(withText("An error occurred while attempting to obtain the token: %@",
                            error.fullDescription()));
  if (!endWithFailure() || !windowController_)
    return;
  windowController_->showServiceErrorSheet(error, QString::fromStdString(server));
}
void AppDelegate::tokenObtained(const std::string& token, const std::string& server) {
  // The account's address only labels the stored token: without it the registration still holds.
  auto* userInfo = new VPServiceRequest(server, this);
  connect(userInfo, &VPServiceRequest::userInfoFailed, this,
          [this, token, server](const VPError& error) {
            VPSystemLogWrite(withText("The user's email address could not be determined: %@",
                                      error.fullDescription()));
            finishRegistration(token, server, std::nullopt);
          });
  connect(userInfo, &VPServiceRequest::userInfoObtained, this,
          [this, token, server](const std::optional<std::string>& email) {
            finishRegistration(token, server, email);
          });
  userInfo->obtainUserInfo(token);
}

bool AppDelegate::endWithFailure() {
  if (!windowController_)
    return false;
  return !windowController_->signInFlow()->failed();
}

void AppDelegate::finishRegistration(const std::string& token, const std::string& server,
                                     const std::optional<std::string>& account) {
  if (!windowController_)
    return;
  struct Saved {
    bool stored = false;
  };
  // Two keyring calls, each up to its deadline: off the UI thread, the busy bar running.
  VPRunOffUIThread<Saved>(
      this,
      [token, server, account] {
        Saved saved;
        saved.stored = VPTokenStore::setTokenForServerAndAccount(
            std::vector<unsigned char>(token.begin(), token.end()), server, account);
        // The exchanged code cannot be used again either way.
        VPTokenStore::clearEphemeralCode();
        return saved;
      },
      [this](Saved saved) {
        if (!windowController_)
          return;
        VPSignInFlow* flow = windowController_->signInFlow();
        if (saved.stored ? flow->registered() : flow->failed())
          return;
        windowController_->refreshRegistration();
        if (!saved.stored) {
          windowController_->showErrorSheet(
              tr("The registration could not be saved"),
              tr("The sign-in succeeded, but the registration could not be stored in the "
                 "keyring. Make sure the keyring is unlocked, then register again."),
              QMessageBox::Critical);
          return;
        }
        auto* box = new QMessageBox(QMessageBox::Information, QString(),
                                    tr("The registration process completed successfully"),
                                    QMessageBox::Ok, windowController_);
        box->setInformativeText(tr("You can now submit your print jobs."));
        windowController_->showSheet(
            box, [this](int) { emit terminateRequested(); }, this);
      });
}
