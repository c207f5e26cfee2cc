// The registration window's texts in the user's language.
#pragma once

// The window's texts in the user's language: cloudreg_<locale>.qm from the first folder that has
// one, and Qt's own texts (standard buttons) from Qt's folder. English is the source and needs
// none.

#include <QLocale>
#include <QString>
#include <QStringList>

// Where the translations of a module in moduleDir are looked for: the installed folder (relative
// to the module, as the build placed it) and the module's own "translations" folder (the build
// tree).
QStringList VPTranslationDirs(const QString& moduleDir);

// Installs the translators for locale into the running application; false when no translation of
// cloudreg's own texts was found (English then stays).
bool VPInstallTranslations(const QLocale& locale, const QStringList& dirs);
