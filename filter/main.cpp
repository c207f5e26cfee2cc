// psfilter: the CUPS filter that turns a PostScript job into the printer's stream with its DSSC
// job-control header and job-end trailer.
#include "CVCancel.h"
#include "CVDSSCRules.h"
#include "CVDirectory.h"
#include "CVFileUtilities.h"
#include "CVIncomingJobControl.h"
#include "CVPJLHandler.h"
#include "CVPrintJob.h"
#include "CVPrintOptions.h"
#include "CVToolkitProcessor.h"

#include <cups/ppd.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;

constexpr std::size_t kCopyBufferSize = 128 * 1024;
constexpr std::string_view kUnableToProcess = "CRIT: Unable to process input print data";

std::optional<std::string> textForKey(const CVPrintOptions& options, std::string_view key) {
  const auto value = options.valueForKey(key);
  if (!value) {
    return std::nullopt;
  }
  if (const auto* text = value->textValue()) {
    return *text;
  }
  return value->description();
}

// The host's NIS domain; Linux reports an unset one as "(none)", which is no domain at all.
std::string hostDomainName() {
  char buffer[256] = {};
  if (::getdomainname(buffer, sizeof(buffer) - 1) != 0) {
    return {};
  }
  std::string domain(buffer);
  if (domain == "(none)") {
    return {};
  }
  return domain;
}

// <bundle>/Contents/MacOS/toolkit when the PPD names a dialog extension bundle that holds it.
std::optional<std::string> toolkitPathForPPD(ppd_file_t* ppd) {
  if (ppd == nullptr) {
    return std::nullopt;
  }
  const ppd_attr_t* attr = ppdFindAttr(ppd, "APDialogExtension", nullptr);
  if (attr == nullptr || attr->value == nullptr || attr->value[0] == '\0') {
    return std::nullopt;
  }
  std::string path(attr->value);
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  path += "/Contents/MacOS/toolkit";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return path;
}

// Job texts formatted into a PJL line lose their control bytes: a CR or LF would start a command.
std::string textForPJLLine(const std::string& text) {
  return *CVValueForPJLLine(CVOptionValue::text(text))->textValue();
}

bool writeAll(std::FILE* out, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

int runFilter(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    WriteLog("Unexpected number of arguments. Usage:");
    WriteLog("");
    WriteLog("%s job-id username job-title num-copies options [ file ]",
             argc > 0 ? argv[0] : "psfilter");
    return kExitFailed;
  }

  const std::string userName = argv[2];
  const std::string title = argv[3];

  // The file the filter made itself (spool file or a toolkit output): removed on every way out.
  CVTemporaryFile ownedJobFile;
  std::string jobFilePath;
  if (argc == 7) {
    jobFilePath = argv[6];
  } else {
    errno = 0;
    const auto spoolPath = CVFileUtilities::generateTemporaryFilename();
    if (!spoolPath) {
      // Without a system error the only cause is a temporary directory name too long for a path.
      const int error = errno != 0 ? errno : ENAMETOOLONG;
      WriteLog("CRIT: Unable to spool print job");
      WriteLog("DEBUG: No spool file can be made in %@: %@", CVFileUtilities::temporaryDirectory(),
               std::strerror(error));
      return kExitFailed;
    }
    ownedJobFile = CVTemporaryFile(*spoolPath);
    CVFileHandle spool(std::fopen(spoolPath->c_str(), "wb"));
    if (spool == nullptr) {
      const int error = errno;
      WriteLog("CRIT: Unable to spool print job");
      WriteLog("DEBUG: %@: %@", *spoolPath, std::strerror(error));
      return kExitFailed;
    }
    static char inputBuffer[kCopyBufferSize];
    static char spoolBuffer[kCopyBufferSize];
    std::setvbuf(stdin, inputBuffer, _IOFBF, sizeof inputBuffer);
    if (spool != nullptr) {
      std::setvbuf(spool.get(), spoolBuffer, _IOFBF, sizeof spoolBuffer);
    }
    bool spooled = spool != nullptr && copyToEnd(stdin, spool.get());
    if (spool != nullptr && std::fclose(spool.release()) != 0) {
      spooled = false;
    }
    if (!spooled) {
      WriteLog("CRIT: Unable to spool print job");
      return kExitFailed;
    }
    jobFilePath = *spoolPath;
  }

  const auto options = CVPrintOptions::initWithString(argv[5]);
  options->setDefaultValueForKey(CVOptionValue::text(userName), "com.corvana.username");
  options->setDefaultValueForKey(CVOptionValue::text(argv[4]), "com.corvana.copies");

  const auto optionUserName = textForKey(*options, "com.corvana.username");
  std::string domain;
  if (options->valueForKeyIsEqualToString("UseOpenDirectoryForAuthentication", "True")) {
    const auto service = CVMakeLDAPDirectoryService();
    domain = CVDirectoryDomainNameForUser(optionUserName, *service);
  } else {
    domain = hostDomainName();
  }
  options->setDefaultValueForKey(CVOptionValue::text(domain), "com.corvana.domainname");

  if (const auto toolkitPath = toolkitPathForPPD(options->ppd())) {
    const bool filterOwned = static_cast<bool>(ownedJobFile);
    std::vector<CVError> errors;
    CVToolkitProcessor processor(*toolkitPath);
    const std::string result = processor.applyToolkitToFileWithOptionsAndReturnErrors(
        jobFilePath, *options, &errors,
        filterOwned ? CVJobFileOwnership::FilterTemporary : CVJobFileOwnership::Borrowed);
    if (result != jobFilePath) {
      // A stage's output replaced the job file; the stage already removed a replaced file of ours.
      if (filterOwned) {
        ownedJobFile.release();
      }
      ownedJobFile = CVTemporaryFile(result);
      jobFilePath = result;
    }
    for (const auto& error : errors) {
      WriteLog("ERROR: %@", error.description);
      WriteLog("DEBUG: %@: %@", error.description,
               error.underlyingError
                   ? std::optional<std::string>(error.underlyingError->description)
                   : std::optional<std::string>());
    }
  } else {
    WriteLog(
        "INFO: A required component could not be found, some print settings may not be applied");
    // CUPS shows warnings at its default log level; the line above alone goes unseen there.
    if (const auto unapplied = CVToolkitRequestedSettings(*options); !unapplied.empty()) {
      std::string names;
      for (const auto& name : unapplied) {
        names += (names.empty() ? "" : ", ") + name;
      }
      WriteLog("WARN: The toolkit tool is missing; these print settings were not applied: %@",
               names);
    }
  }

  CVFileHandle jobFile(std::fopen(jobFilePath.c_str(), "rb"));
  if (jobFile == nullptr) {
    const int error = errno;
    WriteLog("CRIT: Unable to read from input");
    WriteLog("DEBUG: %@: %@", jobFilePath, std::strerror(error));
    return kExitFailed;
  }

  // From here on a reader that goes away must show as a write error, not end the filter silently.
  std::signal(SIGPIPE, SIG_IGN);
  // Large buffers keep the body copy at a few system calls per block, as close to cat as stdio
  // gets. glibc ignores the size without a buffer; static ones outlive both streams, stdout
  // included.
  static char jobBuffer[kCopyBufferSize];
  static char outputBuffer[kCopyBufferSize];
  std::setvbuf(jobFile.get(), jobBuffer, _IOFBF, sizeof jobBuffer);
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

  {
    CVFileHandle header = CVFileUtilities::openAnonymousTemporaryFile();
    if (header == nullptr) {
      WriteLog(kUnableToProcess);
      return kExitFailed;
    }
    if (options->ppd() != nullptr) {
      ppdEmitJCL(options->ppd(), header.get(), std::atoi(argv[1]), textForPJLLine(userName).c_str(),
                 textForPJLLine(title).c_str());
    }
    if (std::fflush(header.get()) != 0) {
      WriteLog(kUnableToProcess);
      return kExitFailed;
    }
    std::rewind(header.get());

    auto printJob = CVPrintJob::printJobWithInputFileCloseWhenDoneOutputFileCloseWhenDone(
        header.release(), true, stdout, false);
    printJob->setPrintOptions(options);
    CVPJLHandler::enumeratePJLFromPrintJobUsingBlock(printJob, CVDSSCRuleForPrintJob(printJob));
    if (std::ferror(stdout)) {
      WriteLog(kUnableToProcess);
      return kExitFailed;
    }

    if (!CVCopyJobWithoutIncomingJobControl(jobFile.get(), stdout)) {
      WriteLog(kUnableToProcess);
      return kExitFailed;
    }
    jobFile.reset();

    const auto pageSize =
        CVValueForPJLLine(options->valueForKeyWithDefault("PageSize", CVOptionValue::text("A4")));
    bool written = writeAll(stdout, CVUniversalExitLanguageMarker);
    written = written &&
              writeAll(stdout, CVFormat("@PJL COMMENT DSSC PRINT JOBENDINFO PAGES=%lu\r\n", 1UL));
    written =
        written &&
        writeAll(stdout, CVFormat("@PJL COMMENT DSSC PRINT JOBENDINFO PAGESIZE=%s\r\n", pageSize));
    written = written && writeAll(stdout, "@PJL EOJ\n");
    if (!written) {
      WriteLog(kUnableToProcess);
      return kExitFailed;
    }
  }

  // The whole stream must have reached the reader before the job counts as printed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    WriteLog(kUnableToProcess);
    return kExitFailed;
  }
  ownedJobFile.reset();
  return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  CVCancel::install();
  return runFilter(argc, argv);
}
