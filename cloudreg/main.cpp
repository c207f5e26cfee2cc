#include "AppDelegate.h"
#include "VPCommandLine.h"
#include "VPRegistrationController.h"
#include "VPSingleInstance.h"
#include "VPSystemLog.h"
#include "VPUploadURLCommand.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <iostream>

namespace {

int runApplication(int argc, char* argv[], const QString& url) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("cloudreg"));
  QApplication::setApplicationVersion(QString::fromLatin1(VPSuiteVersion()));
  QGuiApplication::setDesktopFileName(QStringLiteral("cloudreg"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("cloudreg")));

  VPSingleInstance instance;
  switch (instance.claimOrHandOver(url)) {
    case VPSingleInstance::Role::Handed:
      return 0;
    case VPSingleInstance::Role::Failed:
      std::cerr << "cloudreg: " << instance.errorString().toStdString() << "\n";
      return 1;
    case VPSingleInstance::Role::Primary:
      break;
  }

  AppDelegate delegate;
  delegate.applicationWillFinishLaunching();
  QObject::connect(&delegate, &AppDelegate::terminateRequested, &app, &QApplication::quit,
                   Qt::QueuedConnection);
  QObject::connect(&instance, &VPSingleInstance::urlReceived, &delegate,
                   &AppDelegate::handleAppleEventWithReplyEvent);
  QObject::connect(&instance, &VPSingleInstance::activationRequested, &delegate,
                   &AppDelegate::applicationDidBecomeActive);
  delegate.applicationDidFinishLaunching();
  if (!url.isEmpty())
    QTimer::singleShot(0, &delegate,
                       [&delegate, url] { delegate.handleAppleEventWithReplyEvent(url); });
  const int status = app.exec();
  delete delegate.windowController();
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  const VPCommandLine line = VPParseCommandLine(argc, argv);
  switch (line.mode) {
    case VPCommandLine::Mode::UploadURL:
      VPOpenSystemLog(true);
      return VPRunUploadURLCommand(line.fileName, std::cout);
    case VPCommandLine::Mode::Status:
      VPOpenSystemLog(true);
      return VPRunStatusCommand(std::cout);
    case VPCommandLine::Mode::SignOut:
      VPOpenSystemLog(true);
      return VPRunSignOutCommand(std::cout);
    case VPCommandLine::Mode::Help:
      VPWriteUsage(std::cout);
      return 0;
    case VPCommandLine::Mode::Version:
      std::cout << "cloudreg " << VPSuiteVersion() << "\n";
      return 0;
    case VPCommandLine::Mode::Usage:
      std::cerr << "cloudreg: " << line.problem << "\n";
      VPWriteUsage(std::cerr);
      return 64;
    case VPCommandLine::Mode::Application:
      break;
  }
  // Diagnostics of the window go to the system log and, for whoever started it, standard error.
  VPOpenSystemLog(true);
  return runApplication(argc, argv, QString::fromStdString(line.url));
}
