// The filter's job sequence: each step below is one stage of a run, in the order CVRunFilter takes
// them.
#include "CVFilter.h"

#include "CVDSSCRules.h"
#include "CVDirectory.h"
#include "CVError.h"
#include "CVFileUtilities.h"
#include "CVIncomingJobControl.h"
#include "CVPJLHandler.h"
#include "CVPrintJob.h"
#include "CVPrintOptions.h"
#include "CVQueueOptions.h"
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
constexpr const char* kFilterErrorDomain = "CVFilterErrorDomain";
constexpr const char* kUnableToSpool = "Unable to spool print job";
constexpr const char* kUnableToRead = "Unable to read from input";
constexpr const char* kUnableToProcess = "Unable to process input print data";

struct FilterJob {
  std::string jobId;
  std::string userName;
  std::string title;
  std::string copies;
  std::string optionString;
  std::optional<std::string> namedFile;  // the file CUPS gave as the last argument
  // The file the filter made itself (spool file or a toolkit output): removed on every way out.
  CVTemporaryFile ownedJobFile;
  std::string jobFilePath;
  std::shared_ptr<CVPrintOptions> options;
};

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

// A step's failure: what stopped the job, and what the system said, for the debug log.
CVError jobFailure(const char* description, std::optional<std::string> detail = std::nullopt) {
  std::shared_ptr<const CVError> cause;
  if (detail) {
    cause = std::make_shared<const CVError>(CVError::make(kFilterErrorDomain, 0, *detail));
  }
  return CVError::make(kFilterErrorDomain, 1, description, std::move(cause));
}

// A job that stops is logged once, here: the cause as cupsd shows it, the detail for debugging.
int failedJob(const CVError& error) {
  WriteLog("CRIT: %@", error.description);
  if (error.underlyingError) {
    WriteLog("DEBUG: %@", error.underlyingError->description);
  }
  return kExitFailed;
}

bool writeAll(std::FILE* out, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

// A buffered stream of our own over a copy of the descriptor, so closing it leaves the caller's
// descriptor open.
CVFileHandle openDescriptor(int fd, const char* mode) {
  const int copy = ::dup(fd);
  if (copy < 0) {
    return nullptr;
  }
  CVFileHandle stream(::fdopen(copy, mode));
  if (stream == nullptr) {
    ::close(copy);
  }
  return stream;
}

std::optional<FilterJob> jobFromArguments(int argc, const char* const argv[]) {
  if (argc != 6 && argc != 7) {
    WriteLog("Unexpected number of arguments. Usage:");
    WriteLog("");
    WriteLog("%s job-id username job-title num-copies options [ file ]",
             argc > 0 ? argv[0] : "psfilter");
    return std::nullopt;
  }
  FilterJob job;
  job.jobId = argv[1];
  job.userName = argv[2];
  job.title = argv[3];
  job.copies = argv[4];
  job.optionString = argv[5];
  if (argc == 7) {
    job.namedFile = argv[6];
  }
  return job;
}

// 1. The job's file: the one CUPS named, or the input spooled to a file of the filter's own.
std::optional<CVError> spoolJob(FilterJob& job, int inFd) {
  if (job.namedFile) {
    job.jobFilePath = *job.namedFile;
    return std::nullopt;
  }
  errno = 0;
  const auto spoolPath = CVFileUtilities::generateTemporaryFilename();
  if (!spoolPath) {
    // Without a system error the only cause is a temporary directory name too long for a path.
    const int error = errno != 0 ? errno : ENAMETOOLONG;
    return jobFailure(kUnableToSpool,
                      CVFormat("No spool file can be made in %@: %@",
                               CVFileUtilities::temporaryDirectory(), std::strerror(error)));
  }
  job.ownedJobFile = CVTemporaryFile(*spoolPath);
  CVFileHandle spool(std::fopen(spoolPath->c_str(), "wb"));
  if (spool == nullptr) {
    const int error = errno;
    return jobFailure(kUnableToSpool, CVFormat("%@: %@", *spoolPath, std::strerror(error)));
  }
  CVFileHandle input = openDescriptor(inFd, "rb");
  if (input == nullptr) {
    return jobFailure(kUnableToSpool);
  }
  static char inputBuffer[kCopyBufferSize];
  static char spoolBuffer[kCopyBufferSize];
  std::setvbuf(input.get(), inputBuffer, _IOFBF, sizeof inputBuffer);
  std::setvbuf(spool.get(), spoolBuffer, _IOFBF, sizeof spoolBuffer);
  bool spooled = copyToEnd(input.get(), spool.get());
  if (std::fclose(spool.release()) != 0) {
    spooled = false;
  }
  if (!spooled) {
    return jobFailure(kUnableToSpool);
  }
  job.jobFilePath = *spoolPath;
  return std::nullopt;
}

// 2. The settings: the PPD's and the option string's, the queue's own options and IPP attributes
// in the dialog extension's names, with the user and copies as defaults. False when the job must
// not print.
bool buildSettings(FilterJob& job) {
  job.options = CVPrintOptions::initWithString(job.optionString);
  const bool printable = CVApplyQueueOptions(*job.options);
  job.options->setDefaultValueForKey(CVOptionValue::text(job.userName), "com.corvana.username");
  job.options->setDefaultValueForKey(CVOptionValue::text(job.copies), "com.corvana.copies");
  return printable;
}

// 3. The user's domain: from the directory when the queue asks for it, else the host's.
void setDomain(FilterJob& job) {
  CVPrintOptions& options = *job.options;
  const auto optionUserName = textForKey(options, "com.corvana.username");
  std::string domain;
  if (options.valueForKeyIsEqualToString("UseOpenDirectoryForAuthentication", "True")) {
    const auto service = CVMakeLDAPDirectoryService();
    domain = CVDirectoryDomainNameForUser(optionUserName, *service);
  } else {
    domain = hostDomainName();
  }
  options.setDefaultValueForKey(CVOptionValue::text(domain), "com.corvana.domainname");
}

// 4. The toolkit stages, when the PPD's dialog extension bundle has the tool. A failed stage is
// logged and the job goes on with what it has.
void applyToolkit(FilterJob& job) {
  const auto toolkitPath = toolkitPathForPPD(job.options->ppd());
  if (!toolkitPath) {
    WriteLog(
        "INFO: A required component could not be found, some print settings may not be applied");
    // The line above alone goes unseen at CUPS's default log level. This one is seen there: cupsd
    // knows "WARNING:", and logs the filter's other "WARN:" lines only when debugging.
    if (const auto unapplied = CVToolkitRequestedSettings(*job.options); !unapplied.empty()) {
      std::string names;
      for (const auto& name : unapplied) {
        names += (names.empty() ? "" : ", ") + name;
      }
      WriteLog("WARNING: The toolkit tool is missing; these print settings were not applied: %@",
               names);
    }
    return;
  }
  const bool filterOwned = static_cast<bool>(job.ownedJobFile);
  std::vector<CVError> errors;
  CVToolkitProcessor processor(*toolkitPath);
  const std::string result = processor.applyToolkitToFileWithOptionsAndReturnErrors(
      job.jobFilePath, *job.options, &errors,
      filterOwned ? CVJobFileOwnership::FilterTemporary : CVJobFileOwnership::Borrowed);
  if (result != job.jobFilePath) {
    // A stage's output replaced the job file; the stage already removed a replaced file of ours.
    if (filterOwned) {
      job.ownedJobFile.release();
    }
    job.ownedJobFile = CVTemporaryFile(result);
    job.jobFilePath = result;
  }
  for (const auto& error : errors) {
    WriteLog("ERROR: %@", error.description);
    WriteLog("DEBUG: %@: %@", error.description,
             error.underlyingError ? std::optional<std::string>(error.underlyingError->description)
                                   : std::optional<std::string>());
  }
}

// The job file as it will be printed, opened before anything reaches the printer stream.
CVFileHandle openJobFile(const FilterJob& job, std::optional<CVError>& failure) {
  CVFileHandle jobFile(std::fopen(job.jobFilePath.c_str(), "rb"));
  if (jobFile == nullptr) {
    const int error = errno;
    failure = jobFailure(kUnableToRead, CVFormat("%@: %@", job.jobFilePath, std::strerror(error)));
    return nullptr;
  }
  // Large buffers keep the body copy at a few system calls per block, as close to cat as stdio
  // gets. glibc ignores the size without a buffer; static ones outlive both streams.
  static char jobBuffer[kCopyBufferSize];
  std::setvbuf(jobFile.get(), jobBuffer, _IOFBF, sizeof jobBuffer);
  return jobFile;
}

CVFileHandle openPrinterStream(int outFd) {
  CVFileHandle out = openDescriptor(outFd, "wb");
  if (out != nullptr) {
    static char outputBuffer[kCopyBufferSize];
    std::setvbuf(out.get(), outputBuffer, _IOFBF, sizeof outputBuffer);
  }
  return out;
}

// 5. The job-control header: libcups writes it from the PPD, the DSSC rules rewrite it line by
// line.
bool writeJobControlHeader(const FilterJob& job, std::FILE* out) {
  CVFileHandle header = CVFileUtilities::openAnonymousTemporaryFile();
  if (header == nullptr) {
    return false;
  }
  if (job.options->ppd() != nullptr) {
    ppdEmitJCL(job.options->ppd(), header.get(), std::atoi(job.jobId.c_str()),
               textForPJLLine(job.userName).c_str(), textForPJLLine(job.title).c_str());
  }
  if (std::fflush(header.get()) != 0) {
    return false;
  }
  std::rewind(header.get());

  auto printJob = CVPrintJob::printJobWithFiles(header.release(), true, out, false);
  printJob->setPrintOptions(job.options);
  CVPJLHandler::enumeratePJLFromPrintJobUsingBlock(printJob, CVDSSCRuleForPrintJob(printJob));
  return !std::ferror(out);
}

// 6. The job itself, without a job-control header that pstops may have put around it; the job
// file is closed once copied.
bool copyBody(CVFileHandle jobFile, std::FILE* out) {
  return CVCopyJobWithoutIncomingJobControl(jobFile.get(), out);
}

// 7. The job-end trailer.
bool writeTrailer(const FilterJob& job, std::FILE* out) {
  const auto pageSize =
      CVValueForPJLLine(job.options->valueForKeyWithDefault("PageSize", CVOptionValue::text("A4")));
  bool written = writeAll(out, CVUniversalExitLanguageMarker);
  written =
      written && writeAll(out, CVFormat("@PJL COMMENT DSSC PRINT JOBENDINFO PAGES=%lu\r\n", 1UL));
  written = written &&
            writeAll(out, CVFormat("@PJL COMMENT DSSC PRINT JOBENDINFO PAGESIZE=%s\r\n", pageSize));
  return written && writeAll(out, "@PJL EOJ\n");
}

// The whole stream must have reached the reader before the job counts as printed.
bool finishPrinterStream(std::FILE* out) {
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace

int CVRunFilter(int argc, const char* const argv[], int inFd, int outFd) {
  std::optional<FilterJob> job = jobFromArguments(argc, argv);
  if (!job) {
    return kExitFailed;
  }
  if (const auto failure = spoolJob(*job, inFd)) {
    return failedJob(*failure);
  }
  if (!buildSettings(*job)) {
    return kExitFailed;
  }
  setDomain(*job);
  applyToolkit(*job);

  std::optional<CVError> failure;
  CVFileHandle jobFile = openJobFile(*job, failure);
  if (jobFile == nullptr) {
    return failedJob(*failure);
  }
  // From here on a reader that goes away must show as a write error, not end the filter silently.
  std::signal(SIGPIPE, SIG_IGN);
  CVFileHandle out = openPrinterStream(outFd);
  if (out == nullptr || !writeJobControlHeader(*job, out.get()) ||
      !copyBody(std::move(jobFile), out.get()) || !writeTrailer(*job, out.get()) ||
      !finishPrinterStream(out.get())) {
    return failedJob(jobFailure(kUnableToProcess));
  }
  job->ownedJobFile.reset();
  return kExitOK;
}
