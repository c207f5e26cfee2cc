// Finds and installs the registration window's translations and Qt's own.
#include "VPTranslations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#ifndef CLOUDREG_TRANSLATIONS_RELATIVE
#define CLOUDREG_TRANSLATIONS_RELATIVE "translations"
#endif

QStringList VPTranslationDirs(const QString& moduleDir) {
  const QDir dir(moduleDir);
  return {QDir::cleanPath(dir.filePath(QStringLiteral(CLOUDREG_TRANSLATIONS_RELATIVE))),
          dir.filePath(QStringLiteral("translations"))};
}

bool VPInstallTranslations(const QLocale& locale, const QStringList& dirs) {
  // Owned by the application, so they live as long as it does.
  auto* qt = new QTranslator(QCoreApplication::instance());
  if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
               QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(qt);
  else
    delete qt;
  for (const QString& dir : dirs) {
    auto* own = new QTranslator(QCoreApplication::instance());
    if (own->load(locale, QStringLiteral("cloudreg"), QStringLiteral("_"), dir)) {
      QCoreApplication::installTranslator(own);
      return true;
    }
    delete own;
  }
  return false;
}
