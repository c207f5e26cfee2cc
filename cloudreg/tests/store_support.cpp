// Reads and clears Secret Service items directly with libsecret, for the store tests.
#include "store_support.h"

#include <libsecret/secret.h>

#include "VPSystemLog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace store_testing {

namespace {

struct ServiceRef {
  SecretService* service = nullptr;
  ServiceRef() { service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr); }
  ~ServiceRef() {
    if (service)
      g_object_unref(service);
  }
  ServiceRef(const ServiceRef&) = delete;
  ServiceRef& operator=(const ServiceRef&) = delete;
};

// All items with the service attribute, of any schema: no schema, so no "xdg:schema" in the match.
GList* searchAll(SecretService* service, const std::string& serviceName) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>(serviceName.c_str()));
  GList* items = secret_service_search_sync(
      service, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      nullptr);
  g_hash_table_unref(attributes);
  return items;
}

}  // namespace

std::vector<StoredItem> storedItemsWithService(const std::string& serviceName) {
  std::vector<StoredItem> result;
  ServiceRef ref;
  if (!ref.service)
    return result;
  GList* items = searchAll(ref.service, serviceName);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    StoredItem stored;
    stored.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer key;
    gpointer value;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      stored.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      stored.secret.assign(reinterpret_cast<const unsigned char*>(bytes),
                           reinterpret_cast<const unsigned char*>(bytes) + length);
      secret_value_unref(secret);
    }
    result.push_back(std::move(stored));
  }
  g_list_free_full(items, g_object_unref);
  std::sort(result.begin(), result.end(),
            [](const StoredItem& a, const StoredItem& b) { return a.path < b.path; });
  return result;
}

void removeItemsWithService(const std::string& serviceName) {
  ServiceRef ref;
  if (!ref.service)
    return;
  GList* items = searchAll(ref.service, serviceName);
  for (GList* l = items; l; l = l->next) {
    secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, nullptr);
  }
  g_list_free_full(items, g_object_unref);
}

bool storeItemWithSecretTool(const std::map<std::string, std::string>& attributes,
                             const std::string& secret) {
  std::vector<std::string> argv{"secret-tool", "store", "--label=Stored by another program"};
  for (const auto& [name, value] : attributes) {
    argv.push_back(name);
    argv.push_back(value);
  }
  auto result = runProcess(argv, {}, secret, std::chrono::seconds(30));
  return result.exitedNormally && result.exitStatus == 0;
}

bool lockDefaultCollection() {
  ServiceRef ref;
  if (!ref.service)
    return false;
  SecretCollection* collection = secret_collection_for_alias_sync(
      ref.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (!collection)
    return false;
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(ref.service, objects, nullptr, nullptr, nullptr);
  g_list_free(objects);
  bool isLocked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked == 1 || isLocked;
}

LogCapture::LogCapture() {
  VPSetSystemLogSink([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() {
  VPSetSystemLogSink({});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::anyLineContains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& environment,
                         const std::string& standardInput, std::chrono::milliseconds hangGuard) {
  ProcessResult result;

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!environment.contains(name))
      envStrings.push_back(entry);
  }
  for (const auto& [name, value] : environment) {
    if (value)
      envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args)
    argp.push_back(s.data());
  argp.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return result;
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, readEnd.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  // Its own process group, so that a hung child is stopped together with whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argp[0], &files.actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0)
    return result;
  result.started = true;
  readEnd.reset();

  const char* data = standardInput.data();
  size_t left = standardInput.size();
  std::signal(SIGPIPE, SIG_IGN);
  while (left > 0) {
    ssize_t n = ::write(writeEnd.get(), data, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  writeEnd.reset();

  int status = 0;
  auto giveUpAt = std::chrono::steady_clock::now() + hangGuard;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR)
      return result;
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exitedNormally = WIFEXITED(status);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::filesystem::path currentExecutable() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace store_testing
