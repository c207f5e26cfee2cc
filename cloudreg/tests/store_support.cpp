// Reads and clears Secret Service items directly with libsecret, for the store tests.
#include "store_support.h"

#include <libsecret/secret.h>

#include "VPSystemLog.h"

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace store_testing {

namespace {

// Gives the store tests a view of the keyring that does not depend on the store. Each helper opens
// the Secret Service through this owner, searches by the service attribute alone and copies what
// it finds into plain structs before releasing the libsecret objects. Errors are dropped: without
// a service, reading returns an empty list, removal does nothing and locking returns false.
// LogCapture is separate and collects log lines through the process-wide sink.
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
  // The table has no free functions and only borrows the strings, which outlive the blocking
  // search.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>(serviceName.c_str()));
  // Without SECRET_SEARCH_ALL only one match would come back, and without LOAD_SECRETS the items
  // would carry no secret. A failed search gives a null list, which looks the same as no matches.
  // The caller owns the list and its items.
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
    // Null when no secret was loaded, as for a locked item; the item is still listed, with an
    // empty secret.
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      // Copied by length, because a secret may contain NUL bytes.
      stored.secret.assign(reinterpret_cast<const unsigned char*>(bytes),
                           reinterpret_cast<const unsigned char*>(bytes) + length);
      secret_value_unref(secret);
    }
    result.push_back(std::move(stored));
  }
  g_list_free_full(items, g_object_unref);
  // The search promises no order, so sorting by path makes results comparable between calls.
  std::sort(result.begin(), result.end(),
            [](const StoredItem& a, const StoredItem& b) { return a.path < b.path; });
  return result;
}

// Deletes matches of any class or creator and ignores failures, so callers must check that nothing
// is left.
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
  test_support::ChildOptions options;
  options.argv = argv;
  // secret-tool reads the secret from standard input, while names and values alternate on its
  // command line.
  options.stdinBytes = secret;
  options.ownProcessGroup = true;
  options.timeout = std::chrono::seconds(30);
  const test_support::ChildResult result = test_support::runChild(options);
  return result.exited && result.exitStatus == 0;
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
  // Frees only the list cells; the collection is still needed and is released below.
  g_list_free(objects);
  bool isLocked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  // The count can be 0 if the collection was locked already, so either sign is accepted.
  return locked == 1 || isLocked;
}

LogCapture::LogCapture() {
  // The sink holds a pointer to this object, and the mutex allows lines to arrive from other
  // threads.
  VPSetSystemLogSink([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() {
  // Sets an empty sink, not an earlier one, so captures cannot be nested.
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

std::filesystem::path currentExecutable() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace store_testing
