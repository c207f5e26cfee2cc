// Shared check of the sign-in redirect fuzz targets: no logged line may carry a code's value.
#pragma once

// The oracle shared by the targets that end in the sign-in redirect: extracting the code logs the
// URL, and no logged line may carry a code's value.

// AppDelegate.h reads a pointer to the window's controller inline, so that class comes first.
#include "VPRegistrationController.h"

#include "AppDelegate.h"
#include "VPSystemLog.h"

#include <QUrl>
#include <QUrlQuery>

#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_oracle {

inline void check(bool condition) {
  if (!condition)
    std::abort();
}

inline void extractCodeAndCheckTheLog(const QString& text) {
  std::vector<std::string> lines;
  VPSetSystemLogSink([&lines](const std::string& line) { lines.push_back(line); });
  const auto code = AppDelegate::codeFromCompletedOAuthRequestURL(QUrl(text), text);
  VPSetSystemLogSink({});

  if (code) {
    check(!code->isEmpty());
    const QString scheme = text.left(text.indexOf(u':'));
    check(scheme == QLatin1String("quorvel") || scheme == QLatin1String("vaporprint") ||
          scheme == QLatin1String("printdriverregistration"));
  } else {
    check(!lines.empty());  // every refusal says why
  }
  const std::string masked = VPMaskedURLForLog(text);
  for (const std::string& line : lines) {
    check(line.size() >= masked.size() &&
          line.compare(line.size() - masked.size(), masked.size(), masked) == 0);
    // Read back as the extraction reads a URL: a "code" parameter shows no value.
    const QUrlQuery logged(QUrl(QString::fromStdString(masked)));
    for (const auto& [name, value] : logged.queryItems(QUrl::FullyDecoded))
      if (name == QLatin1String("code"))
        check(value.isEmpty() || value == QLatin1String("(hidden)"));
  }
}

}  // namespace fuzz_oracle
