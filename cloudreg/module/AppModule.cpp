// The entry of cloudreg-app.so: the registration window, loaded by cloudreg only in application
// mode.

#include "AppDelegate.h"
#include "VPCommandLine.h"
#include "VPRegistrationController.h"
#include "VPSingleInstance.h"
#include "VPSystemLog.h"
#include "VPTranslations.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>

#include <iostream>

#include <dlfcn.h>

namespace {

// The folder this module was loaded from.
QString moduleDir() {
  Dl_info info{};
  static const int here = 0;
  if (::dladdr(&here, &info) == 0 || info.dli_fname == nullptr)
    return QString();
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

int runApplication(int argc, char* argv[], const QString& url) {
  // Handing a URL to the running window needs only the socket, not a display.
  VPSingleInstance instance;
  switch (instance.claimOrHandOver(url, false)) {
    case VPSingleInstance::Role::Handed:
      return 0;
    case VPSingleInstance::Role::Failed:
      std::cerr << "cloudreg: " << instance.errorString().toStdString() << "\n";
      return 1;
    case VPSingleInstance::Role::Primary:
      break;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("cloudreg"));
  QApplication::setApplicationVersion(QString::fromLatin1(VPSuiteVersion()));
  QGuiApplication::setDesktopFileName(QStringLiteral("cloudreg"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("cloudreg")));
  VPInstallTranslations(QLocale(), VPTranslationDirs(moduleDir()));
  // Alerts without a title of their own carry it.
  QGuiApplication::setApplicationDisplayName(
      QCoreApplication::translate("VPRegistrationController", "Nubis Print Registration"));
  if (!instance.startListening()) {
    std::cerr << "cloudreg: " << instance.errorString().toStdString() << "\n";
    return 1;
  }

  AppDelegate delegate;
  delegate.applicationWillFinishLaunching();
  QObject::connect(&delegate, &AppDelegate::terminateRequested, &app, &QApplication::quit,
                   Qt::QueuedConnection);
  QObject::connect(&instance, &VPSingleInstance::urlReceived, &delegate,
                   &AppDelegate::completeSignIn);
  QObject::connect(&instance, &VPSingleInstance::activationRequested, &delegate,
                   &AppDelegate::applicationDidBecomeActive);
  delegate.applicationDidFinishLaunching();
  if (!url.isEmpty())
    QTimer::singleShot(0, &delegate, [&delegate, url] { delegate.completeSignIn(url); });
  const int status = app.exec();
  delete delegate.windowController();
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int cloudreg_run_application(int argc,
                                                                               char** argv,
                                                                               const char* url) {
  // The module carries its own copy of the log's state, so it opens the log itself.
  // Diagnostics of the window go to the system log and, for whoever started it, standard error.
  VPOpenSystemLog(true);
  return runApplication(argc, argv, QString::fromUtf8(url != nullptr ? url : ""));
}
