// The release agent over libcups' IPP API: finds the held cloud jobs, asks the service for their
// upload targets, sets them on the jobs and releases them in one Set-Job-Attributes.
#include "VPReleaseAgent.h"

#include "VPAgentLock.h"
#include "VPDesktopNotifier.h"
#include "VPSystemLog.h"
#include "VPTokenStore.h"
#include "VPUploadURLCommand.h"

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct HttpDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpDeleter>;
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

constexpr auto kFirstRetry = std::chrono::seconds(2);
constexpr auto kLongestRetry = std::chrono::minutes(5);
// cupsd answers Get-Notifications at once whatever notify-wait says; this is how long the agent
// waits between two questions when nothing happened.
constexpr auto kNotificationPoll = std::chrono::seconds(1);
constexpr int kSubscriptionLease = 3600;
constexpr auto kRegistrationRecheck = std::chrono::seconds(30);

Http connectToScheduler() {
  return Http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000,
                           nullptr));
}

const char* stringOf(ipp_attribute_t* attribute) {
  const char* value = attribute != nullptr ? ippGetString(attribute, 0, nullptr) : nullptr;
  return value != nullptr ? value : "";
}

// The names of the queues whose device is nbp:; nullopt when cupsd did not answer.
std::optional<std::set<std::string>> cloudQueues(http_t* http, const std::string& user) {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  static const char* const wanted[] = {"printer-name", "device-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                wanted);
  Ipp answer(cupsDoRequest(http, request, "/"));
  if (!answer || (ippGetStatusCode(answer.get()) > IPP_STATUS_OK_CONFLICTING &&
                  ippGetStatusCode(answer.get()) != IPP_STATUS_ERROR_NOT_FOUND))
    return std::nullopt;
  std::set<std::string> queues;
  std::string name, device;
  auto finish = [&] {
    if (!name.empty() && device.rfind("nbp:", 0) == 0)
      queues.insert(name);
    name.clear();
    device.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(answer.get()); a != nullptr;
       a = ippNextAttribute(answer.get())) {
    const char* attributeName = ippGetName(a);
    if (attributeName == nullptr) {
      finish();
      continue;
    }
    if (std::string_view(attributeName) == "printer-name")
      name = stringOf(a);
    else if (std::string_view(attributeName) == "device-uri")
      device = stringOf(a);
  }
  finish();
  return queues;
}

struct JobRecord {
  int id = 0;
  int state = 0;
  std::string holdUntil;
  std::string owner;
  std::string queue;
  std::string name;
  std::string format;
  std::string detectedFormat;
  bool hasTarget = false;
};

// The user's jobs not yet completed; nullopt when cupsd did not answer.
std::optional<std::vector<JobRecord>> userJobs(http_t* http, const std::string& user) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  const char* const wanted[] = {"job-id",
                                "job-state",
                                "job-hold-until",
                                "job-originating-user-name",
                                "job-printer-uri",
                                "job-name",
                                "document-format",
                                "document-format-detected",
                                VPUploadTargetOption};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(wanted)), nullptr, wanted);
  Ipp answer(cupsDoRequest(http, request, "/"));
  if (!answer || (ippGetStatusCode(answer.get()) > IPP_STATUS_OK_CONFLICTING &&
                  ippGetStatusCode(answer.get()) != IPP_STATUS_ERROR_NOT_FOUND))
    return std::nullopt;
  std::vector<JobRecord> jobs;
  JobRecord job;
  auto finish = [&] {
    if (job.id > 0)
      jobs.push_back(job);
    job = JobRecord{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(answer.get()); a != nullptr;
       a = ippNextAttribute(answer.get())) {
    const char* n = ippGetName(a);
    if (n == nullptr) {
      finish();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_JOB)
      continue;
    const std::string_view name(n);
    if (name == "job-id")
      job.id = ippGetInteger(a, 0);
    else if (name == "job-state")
      job.state = ippGetInteger(a, 0);
    else if (name == "job-hold-until")
      job.holdUntil = stringOf(a);
    else if (name == "job-originating-user-name")
      job.owner = stringOf(a);
    else if (name == "job-printer-uri") {
      const std::string uri = stringOf(a);
      const auto slash = uri.rfind('/');
      job.queue = slash == std::string::npos ? uri : uri.substr(slash + 1);
    } else if (name == "job-name")
      job.name = stringOf(a);
    else if (name == "document-format")
      job.format = stringOf(a);
    else if (name == "document-format-detected")
      job.detectedFormat = stringOf(a);
    else if (name == VPUploadTargetOption)
      job.hasTarget = true;
  }
  finish();
  return jobs;
}

// Sets the target and releases the job in one request, the release last: cupsd applies the
// attributes in order and stops at the first it refuses, so a job never goes without its target.
bool setTargetAndRelease(http_t* http, const std::string& user, int jobId,
                         const std::string& method, const std::string& url) {
  ipp_t* request = ippNewRequest(IPP_OP_SET_JOB_ATTRIBUTES);
  const std::string jobUri = "ipp://localhost/jobs/" + std::to_string(jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  // Typed as lp types them: cupsd leaves a value of any other syntax (a uri) out of the
  // backend's options. A name holds at most 255 bytes, a text 1023.
  auto valueTag = [](const std::string& value) {
    return value.size() < IPP_MAX_NAME ? IPP_TAG_NAME : IPP_TAG_TEXT;
  };
  ippAddString(request, IPP_TAG_JOB, valueTag(method), VPUploadMethodOption, nullptr,
               method.c_str());
  ippAddString(request, IPP_TAG_JOB, valueTag(url), VPUploadTargetOption, nullptr, url.c_str());
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "no-hold");
  Ipp answer(cupsDoRequest(http, request, "/jobs/"));
  if (!answer || ippGetStatusCode(answer.get()) > IPP_STATUS_OK_CONFLICTING) {
    VPSystemLogWrite("Job " + std::to_string(jobId) +
                     " could not be released: " + cupsLastErrorString());
    return false;
  }
  return true;
}

struct TargetAnswer {
  std::optional<VPUploadTarget> target;
  bool tokenRefused = false;
};

// The URL is a credential for one upload: only a failure is logged.
TargetAnswer obtainTarget(const std::string& server, const std::vector<unsigned char>& token,
                          const std::string& fileName) {
  TargetAnswer answer;
  std::optional<VPError> error;
  answer.target = VPObtainUploadTarget(server, token, fileName, &error);
  if (answer.target && answer.target->url.empty()) {
    VPSystemLogWrite("No upload target was returned");
    answer.target.reset();
  }
  answer.tokenRefused = error && (error->httpStatus == 401 || error->httpStatus == 403);
  return answer;
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string VPUploadFileNameForJob(const std::string& title, const std::string& format, int id) {
  std::string name = title;
  if (const auto slash = name.rfind('/'); slash != std::string::npos)
    name.erase(0, slash + 1);
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (name.empty() || name == "." || name == "..")
    name = "job-" + std::to_string(id);
  static const std::pair<const char*, const char*> kExtensions[] = {
      {"application/pdf", ".pdf"},
      {"application/postscript", ".ps"},
      {"application/vnd.cups-pdf", ".pdf"},
      {"text/plain", ".txt"},
      {"image/jpeg", ".jpg"},
      {"image/png", ".png"},
      {"image/pwg-raster", ".pwg"},
      {"image/urf", ".urf"}};
  std::string base = lowered(format);
  if (const auto semicolon = base.find(';'); semicolon != std::string::npos)
    base.erase(semicolon);
  for (const auto& [type, extension] : kExtensions) {
    if (base != type)
      continue;
    const std::string ext = extension;
    const std::string lower = lowered(name);
    const bool hasIt =
        lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
    if (!hasIt && !(ext == ".jpg" && lower.ends_with(".jpeg")))
      name += ext;
    break;
  }
  return name;
}

VPReleaseAgent::VPReleaseAgent(std::string user) : user_(std::move(user)) {}

VPReleaseAgent::Pass VPReleaseAgent::releaseHeldJobs(bool force) {
  Pass pass;
  Http http = connectToScheduler();
  std::optional<std::set<std::string>> queues;
  std::optional<std::vector<JobRecord>> jobs;
  if (http)
    queues = cloudQueues(http.get(), user_);
  if (queues)
    jobs = userJobs(http.get(), user_);
  if (!jobs) {
    VPSystemLogWrite(std::string("The print scheduler did not answer: ") + cupsLastErrorString());
    pass.cupsFailed = true;
    return pass;
  }

  std::vector<VPHeldJob> held;
  for (const JobRecord& job : *jobs) {
    // cupsd takes a client's word for its user, and an administrator may change anyone's job:
    // the owner is checked here, not left to the scheduler.
    if (job.owner != user_ || job.state != IPP_JSTATE_HELD || job.holdUntil != "indefinite" ||
        job.hasTarget || queues->count(job.queue) == 0)
      continue;
    const std::string& format = job.detectedFormat.empty() ? job.format : job.detectedFormat;
    held.push_back({job.id, job.name, format});
  }
  // A job that is gone or no longer waits needs no retry.
  std::erase_if(retries_, [&](const auto& entry) {
    return std::none_of(held.begin(), held.end(),
                        [&](const VPHeldJob& job) { return job.id == entry.first; });
  });
  if (held.empty())
    return pass;

  std::vector<unsigned char> token;
  std::string server;
  std::optional<std::string> account;
  if (!VPTokenStore::getTokenAndServerAndAccount(&token, &server, &account) || token.empty() ||
      server.empty()) {
    pass.needsRegistration = true;
    pass.waiting = static_cast<int>(held.size());
    return pass;
  }

  const auto now = Clock::now();
  for (const VPHeldJob& job : held) {
    Retry& retry = retries_[job.id];
    if (!force && retry.attempts > 0 && retry.next > now) {
      ++pass.waiting;
      pass.serviceFailed = true;
      pass.nextRetry = std::min(pass.nextRetry, retry.next);
      continue;
    }
    if (pass.needsRegistration) {  // the token was refused for an earlier job of this pass
      ++pass.waiting;
      continue;
    }
    const TargetAnswer answer =
        obtainTarget(server, token, VPUploadFileNameForJob(job.name, job.format, job.id));
    if (answer.target &&
        setTargetAndRelease(http.get(), user_, job.id, answer.target->method, answer.target->url)) {
      retries_.erase(job.id);
      ++pass.released;
      continue;
    }
    ++pass.waiting;
    if (answer.tokenRefused) {
      pass.needsRegistration = true;
      retries_.erase(job.id);
      continue;
    }
    pass.serviceFailed = true;
    ++retry.attempts;
    auto delay = kFirstRetry * (1 << std::min(retry.attempts - 1, 10));
    retry.next = Clock::now() + std::min<Clock::duration>(delay, kLongestRetry);
    pass.nextRetry = std::min(pass.nextRetry, retry.next);
  }
  return pass;
}

namespace {

std::atomic<bool> gStop{false};
std::atomic<bool> gRegistrationChanged{false};
// The agent's waits end on a byte in this pipe: a condition variable cannot be woken from a
// signal handler, so a stop would otherwise wait out the longest retry (minutes).
int gWakeRead = -1;
int gWakeWrite = -1;

void wakeUp() {
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = ::write(gWakeWrite, "w", 1);
  errno = saved;
}

void onStopSignal(int) {
  gStop.store(true);
  wakeUp();
}

// Before the lock is taken, so that a stop at any time ends the agent with status 0.
void catchStopSignals() {
  if (gWakeWrite >= 0)
    return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    VPSystemLogWrite(std::string("The release agent cannot watch for its stop: ") +
                     std::strerror(errno));
  } else {
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
  }
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
}

// Waits up to limit, or until the registration changes or a stop comes; true when the
// registration changed.
bool waitForWake(Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!gStop.load() && !gRegistrationChanged.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0)
      break;
    // Without the pipe (-1) poll only waits.
    pollfd wake{gWakeRead, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) > 0) {
      char drained[64];
      while (::read(gWakeRead, drained, sizeof drained) > 0) {
      }
    }
  }
  return gRegistrationChanged.exchange(false);
}

int subscribe(http_t* http, const std::string& user) {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  static const char* const events[] = {"job-created", "job-state-changed", "job-config-changed",
                                       "printer-added", "printer-modified"};
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(std::size(events)), nullptr, events);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
               "ippget");
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                kSubscriptionLease);
  Ipp answer(cupsDoRequest(http, request, "/"));
  if (!answer || ippGetStatusCode(answer.get()) > IPP_STATUS_OK_CONFLICTING)
    return 0;
  ipp_attribute_t* id = ippFindAttribute(answer.get(), "notify-subscription-id", IPP_TAG_INTEGER);
  return id != nullptr ? ippGetInteger(id, 0) : 0;
}

void cancelSubscription(http_t* http, const std::string& user, int id) {
  ipp_t* request = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  ippDelete(cupsDoRequest(http, request, "/"));
}

enum class Events { None, Some, SubscriptionGone, NoAnswer };

// Asks for the events after sequence (and moves it on).
Events fetchEvents(http_t* http, const std::string& user, int id, int& sequence) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_NOTIFICATIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", sequence);
  ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 1);
  Ipp answer(cupsDoRequest(http, request, "/"));
  if (!answer)
    return Events::NoAnswer;
  if (ippGetStatusCode(answer.get()) == IPP_STATUS_ERROR_NOT_FOUND)
    return Events::SubscriptionGone;
  if (ippGetStatusCode(answer.get()) > IPP_STATUS_OK_CONFLICTING)
    return Events::NoAnswer;
  Events found = Events::None;
  for (ipp_attribute_t* a = ippFirstAttribute(answer.get()); a != nullptr;
       a = ippNextAttribute(answer.get())) {
    if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION || ippGetName(a) == nullptr ||
        std::string_view(ippGetName(a)) != "notify-sequence-number")
      continue;
    sequence = std::max(sequence, ippGetInteger(a, 0) + 1);
    found = Events::Some;
  }
  return found;
}

}  // namespace

int VPReleaseAgent::run() {
  catchStopSignals();
  auto wake = [] {
    gRegistrationChanged.store(true);
    wakeUp();
  };
  std::unique_ptr<VPDesktopNotifier> notifier =
      VPDesktopNotifier::connect(wake, [] { VPStartRegistrationWindow(); });

  Http http;
  int subscription = 0;
  // cupsd keeps a subscription across its restarts: one whose answer was lost is cancelled once
  // a new one is made, not left to its lease.
  int lost = 0;
  int sequence = 1;
  bool look = true;  // the look at start-up
  bool force = false;
  Clock::time_point nextRetry = Clock::time_point::max();
  Clock::duration reconnectDelay = kFirstRetry;

  while (!gStop.load()) {
    if (!http)
      http = connectToScheduler();
    if (http && subscription == 0) {
      subscription = subscribe(http.get(), user_);
      sequence = 1;
      look = true;  // events may have gone by unseen
      if (subscription != 0 && lost != 0 && lost != subscription)
        cancelSubscription(http.get(), user_, lost);
      if (subscription != 0)
        lost = 0;
    }
    if (Clock::now() >= nextRetry)
      look = true;
    if (look) {
      const Pass pass = releaseHeldJobs(force);
      look = force = false;
      nextRetry = pass.nextRetry;
      if (notifier) {
        if (pass.needsRegistration)
          notifier->show(VPDesktopNotifier::Reason::NeedsRegistration, pass.waiting);
        else if (pass.serviceFailed)
          notifier->show(VPDesktopNotifier::Reason::ServiceUnavailable, pass.waiting);
        else if (pass.waiting == 0 && !pass.cupsFailed)
          notifier->show(VPDesktopNotifier::Reason::None, 0);
      }
      // Without the Secret Service's signals a new registration is seen on this timer.
      if (pass.needsRegistration)
        nextRetry = std::min(nextRetry, Clock::now() + kRegistrationRecheck);
    }
    if (!http || subscription == 0) {
      // The scheduler is away (restarted, stopped): ask again at growing intervals.
      http.reset();
      subscription = 0;
      if (waitForWake(reconnectDelay))
        look = force = true;
      reconnectDelay = std::min<Clock::duration>(reconnectDelay * 2, kLongestRetry);
      continue;
    }
    reconnectDelay = kFirstRetry;
    switch (fetchEvents(http.get(), user_, subscription, sequence)) {
      case Events::Some:
        look = true;
        continue;
      case Events::SubscriptionGone:
        subscription = 0;
        continue;
      case Events::NoAnswer:
        http.reset();
        lost = subscription;
        subscription = 0;
        continue;
      case Events::None:
        break;
    }
    // A new registration is tried at once, also for jobs that wait for their retry time.
    if (waitForWake(kNotificationPoll))
      look = force = true;
  }
  if (http && subscription != 0)
    cancelSubscription(http.get(), user_, subscription);
  return 0;
}

// Takes no agent lock, so a script never waits for a session's agent. Beside a running agent
// both may ask a target for a job they both listed before either released it; the release is
// the last attribute of the request setting the target, so the job still goes out once.
int VPRunReleaseHeldJobsCommand() {
  VPReleaseAgent agent(cupsUser());
  const VPReleaseAgent::Pass pass = agent.releaseHeldJobs(true);
  if (pass.cupsFailed || pass.serviceFailed)
    return VPReleaseFailed;
  if (pass.needsRegistration)
    return VPReleaseNotRegistered;
  return VPReleaseAllReleased;
}

int VPRunAgentCommand() {
  catchStopSignals();
  const VPAgentLock lock = VPAgentLock::take();
  if (lock.state() == VPAgentLock::State::HeldByAnother) {
    // Two agents would each ask the service for a target for the same job.
    VPSystemLogWrite(
        "The release agent already runs for this user" +
        (lock.holder() ? " (process " + std::to_string(*lock.holder()) + ")" : std::string()) +
        "; this one exits");
    return 0;
  }
  // Without the lock a second agent may only waste a target; not releasing any job is worse.
  if (lock.state() == VPAgentLock::State::Unavailable)
    VPSystemLogWrite("The release agent runs without its lock: " + lock.problem());
  VPReleaseAgent agent(cupsUser());
  return agent.run();
}
