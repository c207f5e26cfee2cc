// cloudreg's keychain over libsecret: items stored, found and removed, each call with a deadline.
#include "VPKeychain.h"

// The calls by D-Bus path (secret-paths.h) are marked unstable, yet have not changed since they
// came; they spare the item objects a plain lookup does not need.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace {

// ---- Ownership of GLib values ----

struct GObjectDeleter {
  // Gives back one reference; the object lives on while someone else holds another.
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GHashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableDeleter>;

struct SecretValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

// Owns the GError a call reports through its out-parameter.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  // Not copyable, because two slots would free the same GError.
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  // GLib wants the pointer to be null when a call starts, so a slot that already holds an error
  // must not be passed to another call.
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  ~ErrorSlot() {
    if (error_)
      g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

// The table frees its keys and values with g_free, so whatever goes in must be a heap copy made by
// GLib.
GHashTablePtr newAttributeTable() {
  return GHashTablePtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

// Replaces an earlier value of the same key and frees the old pair. c_str() would cut the value at
// a zero byte, so text from a caller has to pass isStorableText first.
void putAttribute(GHashTable* table, const char* key, std::string_view value) {
  // g_strndup(nullptr, 0) is NULL, and an empty value (an empty server) has no data pointer.
  g_hash_table_replace(table, g_strdup(key), g_strdup(std::string(value).c_str()));
}

}  // namespace

// A SecretItem only points weakly at the service it came from; without that service, libsecret
// drops calls on the item without ever completing them. So a reference keeps both.
struct VPKeychainAccess {
  // Members are destroyed in reverse order, so the item is released while its service still
  // exists.
  struct Handle {
    GObjectPtr<SecretService> service;
    GObjectPtr<SecretItem> item;
  };
  // Casts back to the Handle that set stored; an empty reference gives null instead of an item.
  static SecretItem* item(const VPKeychainItemRef& ref) {
    return ref.item_ ? static_cast<Handle*>(ref.item_.get())->item.get() : nullptr;
  }
  // Takes over both pointers, so the caller's own are empty afterwards.
  static void set(VPKeychainItemRef& ref, GObjectPtr<SecretService> service,
                  GObjectPtr<SecretItem> item) {
    ref.item_ = std::make_shared<Handle>(Handle{std::move(service), std::move(item)});
  }
};

namespace {

// ---- The deadline ----

int timeoutMilliseconds() {
  // The variable counts only when the whole text is a number from 1 to 3600000. "1500" gives 1.5
  // seconds, while "1500ms", "0" and an empty text fall through to the default. A number too large
  // for long is clamped by strtol and fails the upper bound, which also keeps the cast to int in
  // range.
  if (const char* text = std::getenv("CLOUDREG_SECRET_TIMEOUT_MS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 3600 * 1000) {
      return static_cast<int>(value);
    }
  }
  return VPKeychainDefaultTimeoutMilliseconds;
}

// libsecret's synchronous calls have no timeout of their own: a stopped daemon keeps them waiting
// for the D-Bus default of 25 s per call. A watcher thread cancels the whole operation instead.
class Deadline {
 public:
  // The time runs from construction and is shared by the calls that use this cancellable: with a
  // limit of 2000 ms, an opening that takes 1500 ms leaves 500 ms for the rest. The thread starts
  // in the body, when the mutex, condition variable and flags it uses already exist.
  explicit Deadline(int milliseconds = timeoutMilliseconds()) : cancellable_(g_cancellable_new()) {
    auto limit = std::chrono::milliseconds(milliseconds);
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // False means that the limit passed with finished_ still unset. The predicate ignores
      // spurious wakeups and also catches a destructor that ran before the wait began.
      if (!finished_cv_.wait_for(lock, limit, [this] { return finished_; })) {
        // Set before the cancel, so that a call failing because of it already finds expired() true
        // in statusForError.
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  // The watcher holds a pointer to this object, so it can be neither copied nor moved.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Wakes the watcher early, so a quick operation does not sit out its limit, and joins it because
  // it uses the members that go next.
  ~Deadline() {
    {
      // Changing the flag under the mutex keeps the watcher from missing the notification between
      // its check and its sleep.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_cv_.notify_one();
    watcher_.join();
  }

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_; }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::atomic<bool> expired_ = false;
  std::thread watcher_;
};

// ---- Status mapping ----

bool isUnreachable(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
    return true;  // transport failures, cancellation by the deadline, bus autolaunch
  }
  // The codes listed here mean that the daemon could not be reached or started, or did not answer.
  // Another D-Bus error, such as access denied, is an answer from a running service and ends up as
  // VPKeychainServiceFailure.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_LIMITS_EXCEEDED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The deadline is asked first, because a call cut short by it should read as no answer in time,
// whatever error it reports. Unless the deadline has expired, error must not be null.
VPKeychainStatus statusForError(const GError* error, const Deadline& deadline) {
  if (deadline.expired() || isUnreachable(error)) {
    return VPKeychainNotAvailable;
  }
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return VPKeychainInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return VPKeychainItemNotFound;  // deleted between the lookup and its use
      default:
        break;
    }
  }
  // What is left is a service that answered with a failure, such as a protocol error of libsecret.
  return VPKeychainServiceFailure;
}

// ---- The Secret Service ----

const SecretSchema* genericPasswordSchema() {
  // Built once, on first use, and kept for the life of the process, so the returned pointer stays
  // valid. The braces zero the unused attribute slots, and the first one without a name ends the
  // list for libsecret.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = VPKeychainClassGenericPassword;
    s.flags = SECRET_SCHEMA_NONE;  // the class is part of every match
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"creator", SECRET_SCHEMA_ATTRIBUTE_INTEGER};
    s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[3] = {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// These four must match the names in the schema above, since libsecret checks a table against the
// schema it is passed.
constexpr const char* kService = "service";
constexpr const char* kCreator = "creator";
constexpr const char* kAccount = "account";
constexpr const char* kGeneric = "generic";

// A fresh service proxy and session per operation, so that none outlives a daemon restart.
VPKeychainStatus openService(const Deadline& deadline, GObjectPtr<SecretService>* service) {
  ErrorSlot error;
  // With no flags neither the collections are loaded nor a session is negotiated, which keeps
  // opening cheap; what needs a session gets it later.
  SecretService* opened = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, deadline.cancellable(), error.out());
  // The cause is not told apart here: a failed opening has one status, and *service is left as it
  // was.
  if (!opened) {
    return VPKeychainNotAvailable;  // no bus, no daemon, or no answer in time
  }
  service->reset(opened);
  return VPKeychainSuccess;
}

// Attributes travel as C strings and D-Bus strings, so a zero byte would cut the value short
// ("ab", zero, "c" would be stored as "ab") and bytes that are not UTF-8 cannot be sent.
bool isStorableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Only a view: it is valid as long as bytes lives and is not changed.
std::string_view asText(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Service and creator alone select an item. Account and generic take no part, so items that differ
// only in those match the same query.
GHashTablePtr lookupAttributes(const VPKeychainQuery& query) {
  auto table = newAttributeTable();
  putAttribute(table.get(), kService, query.service);
  // libsecret keeps integer attributes as signed decimal text, so the creator is written the same
  // way: 4294967295 becomes "-1".
  putAttribute(table.get(), kCreator, std::to_string(static_cast<gint>(query.creator)));
  return table;
}

VPKeychainStatus checkQuery(const VPKeychainQuery& query) {
  // Only generic-password items exist here; other classes have nothing to find.
  if (query.itemClass != VPKeychainClassGenericPassword || !isStorableText(query.service)) {
    return VPKeychainParam;
  }
  return VPKeychainSuccess;
}

// Absent fields pass. The secret data is not checked, because it is sent as bytes with a length
// and may hold anything.
VPKeychainStatus checkAttributes(const VPKeychainItemAttributes& attributes) {
  if (attributes.account && !isStorableText(*attributes.account))
    return VPKeychainParam;
  if (attributes.generic && !isStorableText(asText(*attributes.generic)))
    return VPKeychainParam;
  return VPKeychainSuccess;
}

// The account and server a write gives, over what the table holds.
void putWrittenAttributes(GHashTable* table, const VPKeychainItemAttributes& attributes) {
  if (attributes.account)
    putAttribute(table, kAccount, *attributes.account);
  if (attributes.generic)
    putAttribute(table, kGeneric, asText(*attributes.generic));
}

// The checks and the service that every write starts with.
VPKeychainStatus startWrite(const VPKeychainQuery& query,
                            const VPKeychainItemAttributes& attributes, const Deadline& deadline,
                            GObjectPtr<SecretService>* service) {
  if (auto status = checkQuery(query); status != VPKeychainSuccess)
    return status;
  if (auto status = checkAttributes(attributes); status != VPKeychainSuccess)
    return status;
  return openService(deadline, service);
}

// Finds the first matching item; unlocked items come first.
VPKeychainStatus searchOne(SecretService* service, const VPKeychainQuery& query,
                           const Deadline& deadline, GObjectPtr<SecretItem>* found) {
  auto attributes = lookupAttributes(query);
  ErrorSlot error;
  // Without SECRET_SEARCH_ALL at most one item comes back, and without the unlock flag a locked
  // one stays locked and raises no prompt.
  GList* items =
      secret_service_search_sync(service, genericPasswordSchema(), attributes.get(),
                                 SECRET_SEARCH_NONE, deadline.cancellable(), error.out());
  // Looked at before the list, because an empty list is null as well and would turn a failed
  // search into "not found".
  if (error) {
    return statusForError(error.get(), deadline);
  }
  if (!items) {
    return VPKeychainItemNotFound;
  }
  // Takes its own reference before the list and its references are freed.
  found->reset(static_cast<SecretItem*>(g_object_ref(items->data)));
  g_list_free_full(items, g_object_unref);
  // *found is set even when the item is locked, so callers have to go by the status and not by the
  // pointer.
  if (secret_item_get_locked(found->get())) {
    return VPKeychainInteractionNotAllowed;
  }
  return VPKeychainSuccess;
}

// Keeps a missing attribute (nullopt) apart from an empty one, and copies the text so that it
// outlives the table.
std::optional<std::string> attributeValue(GHashTable* attributes, const char* key) {
  auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
  if (!value)
    return std::nullopt;
  return std::string(value);
}

// The length is passed explicitly, so zero bytes inside the secret are kept.
SecretValuePtr secretValueFor(const std::vector<unsigned char>& data) {
  return SecretValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                         static_cast<gssize>(data.size()),
                                         "application/octet-stream"));
}

}  // namespace

std::string VPKeychainStatusText(VPKeychainStatus status) {
  switch (status) {
    case VPKeychainSuccess:
      return "No error.";
    case VPKeychainItemNotFound:
      return "The specified item could not be found in the keyring.";
    case VPKeychainNotAvailable:
      return "No Secret Service is available (no session bus, no keyring daemon, or no answer in "
             "time).";
    case VPKeychainInteractionNotAllowed:
      return "The keyring is locked and user interaction is not allowed.";
    case VPKeychainNoDefaultCollection:
      return "A default keyring could not be found.";
    case VPKeychainParam:
      return "One or more parameters passed to the keyring were not valid.";
    case VPKeychainServiceFailure:
      return "The Secret Service reported an error.";
    // A status without a text of its own still shows its number.
    default:
      return "Unknown keyring status (" + std::to_string(status) + ").";
  }
}

namespace {

// The stored attributes of the item at the path, straight from its D-Bus property.
std::optional<GHashTablePtr> itemAttributesForPath(SecretService* service, const char* path,
                                                   const Deadline& deadline, ErrorSlot& error) {
  // SecretService is itself a D-Bus proxy; its connection and bus name lead to the same daemon
  // that gave the path.
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  // The -1 selects the default D-Bus timeout; a shorter limit comes from the deadline's
  // cancellable. On failure error is set and nullopt returned, so the caller can map the error
  // without testing it for null.
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, deadline.cancellable(), error.out());
  if (reply == nullptr) {
    return std::nullopt;
  }
  // Properties.Get wraps the value in a variant. Unpacking it gives boxed a reference of its own,
  // so the reply can go at once.
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  auto table = newAttributeTable();
  // A property of another type leaves the table empty, which callers see as an item without
  // account or generic.
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) {
    GVariantIter iter;
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    g_variant_iter_init(&iter, boxed);
    // With &s the key and value point into boxed, hence the copies made for the table.
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
      g_hash_table_replace(table.get(), g_strdup(key), g_strdup(value));
    }
  }
  g_variant_unref(boxed);
  return table;
}

// A lookup that hands back no reference needs no item object: the search gives the item's path
// and whether it is locked, the attributes and the secret are read by path, and the encrypted
// session is negotiated on a second thread meanwhile, so that its key exchange overlaps the
// search instead of following it.
VPKeychainStatus findWithoutReference(const VPKeychainQuery& query, VPKeychainFoundItem* result) {
  Deadline deadline;
  GObjectPtr<SecretService> service;
  if (auto status = openService(deadline, &service); status != VPKeychainSuccess)
    return status;

  ErrorSlot sessionError;
  bool sessionOpen = true;
  // Declared after the deadline, the service and the session results, so that even on an exception
  // it is joined before they are destroyed.
  std::jthread session;
  if (query.returnData) {
    session = std::jthread([&] {
      // Written on the second thread without a lock; it may be read only after the join below.
      sessionOpen = secret_service_ensure_session_sync(service.get(), deadline.cancellable(),
                                                       sessionError.out());
    });
  }
  // Whatever happens below, the session thread ends before what it uses goes.
  auto status = [&]() -> VPKeychainStatus {
    auto attributes = lookupAttributes(query);
    ErrorSlot error;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service.get(), genericPasswordSchema(),
                                                   attributes.get(), deadline.cancellable(),
                                                   &unlocked, &locked, error.out())) {
      return error ? statusForError(error.get(), deadline) : VPKeychainServiceFailure;
    }
    // The owners take both arrays at once, so the early returns below free them. path further down
    // points into the first.
    std::unique_ptr<gchar*, decltype(&g_strfreev)> unlockedPaths(unlocked, g_strfreev);
    std::unique_ptr<gchar*, decltype(&g_strfreev)> lockedPaths(locked, g_strfreev);
    // Unlocked items come first, as in a search for items.
    if (unlocked == nullptr || unlocked[0] == nullptr) {
      // No unlocked match but a locked one gives VPKeychainInteractionNotAllowed; no match at all
      // gives VPKeychainItemNotFound.
      return locked != nullptr && locked[0] != nullptr ? VPKeychainInteractionNotAllowed
                                                       : VPKeychainItemNotFound;
    }
    const char* path = unlocked[0];

    // Filled locally and moved out at the end, so a failure halfway leaves *result untouched.
    VPKeychainFoundItem found;
    if (query.returnAttributes) {
      auto stored = itemAttributesForPath(service.get(), path, deadline, error);
      if (!stored) {
        return statusForError(error.get(), deadline);
      }
      found.account = attributeValue(stored->get(), kAccount);
      if (auto generic = attributeValue(stored->get(), kGeneric)) {
        found.generic.emplace(generic->begin(), generic->end());
      }
    }
    if (query.returnData) {
      // Waits for the key exchange: the secret is sent encrypted under that session, and
      // sessionOpen and sessionError are safe to read only now.
      session.join();
      if (!sessionOpen) {
        return statusForError(sessionError.get(), deadline);
      }
      SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(
          service.get(), path, deadline.cancellable(), error.out()));
      if (error) {
        return statusForError(error.get(), deadline);
      }
      // No value and no error means that the service gave no secret for this path.
      if (!value) {
        return VPKeychainServiceFailure;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      found.data.assign(reinterpret_cast<const unsigned char*>(bytes),
                        reinterpret_cast<const unsigned char*>(bytes) + length);
    }
    // result may be null when the caller only wants to know whether the item exists.
    if (result) {
      *result = std::move(found);
    }
    return VPKeychainSuccess;
  }();
  // Reached with the thread still running when the search or the attributes failed. The wait is
  // bounded, because the deadline cancels the session call too.
  if (session.joinable()) {
    session.join();
  }
  return status;
}

}  // namespace

// Chooses between two ways: without a reference the item is read by its D-Bus path, while a
// reference needs a real SecretItem that a later VPKeychainDeleteItem can work on.
VPKeychainStatus VPKeychainFindItem(const VPKeychainQuery& query, VPKeychainFoundItem* result) {
  if (auto status = checkQuery(query); status != VPKeychainSuccess)
    return status;
  if (!query.returnReference) {
    return findWithoutReference(query, result);
  }
  Deadline deadline;
  GObjectPtr<SecretService> service;
  if (auto status = openService(deadline, &service); status != VPKeychainSuccess)
    return status;

  GObjectPtr<SecretItem> item;
  if (auto status = searchOne(service.get(), query, deadline, &item); status != VPKeychainSuccess)
    return status;

  VPKeychainFoundItem found;
  if (query.returnData) {
    ErrorSlot error;
    // The search did not ask for secrets, so the item holds none until it is loaded here.
    if (!secret_item_load_secret_sync(item.get(), deadline.cancellable(), error.out())) {
      return statusForError(error.get(), deadline);
    }
    // Returns a reference of our own, which the owner gives back; bytes below stays valid only as
    // long as value does.
    SecretValuePtr value(secret_item_get_secret(item.get()));
    if (!value) {
      return VPKeychainServiceFailure;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    found.data.assign(reinterpret_cast<const unsigned char*>(bytes),
                      reinterpret_cast<const unsigned char*>(bytes) + length);
  }
  if (query.returnAttributes) {
    GHashTablePtr attributes(secret_item_get_attributes(item.get()));
    found.account = attributeValue(attributes.get(), kAccount);
    if (auto generic = attributeValue(attributes.get(), kGeneric)) {
      found.generic.emplace(generic->begin(), generic->end());
    }
  }
  // Has to come last, since service and item are moved into the reference and are empty
  // afterwards.
  if (query.returnReference) {
    VPKeychainAccess::set(found.reference, std::move(service), std::move(item));
  }
  if (result) {
    *result = std::move(found);
  }
  return VPKeychainSuccess;
}

// Changes the first match of service and creator; when there is none it returns
// VPKeychainItemNotFound and creates nothing, which is left to VPKeychainAddItem.
VPKeychainStatus VPKeychainUpdateItem(const VPKeychainQuery& query,
                                      const VPKeychainItemAttributes& attributes) {
  Deadline deadline;
  GObjectPtr<SecretService> service;
  if (auto status = startWrite(query, attributes, deadline, &service); status != VPKeychainSuccess)
    return status;

  GObjectPtr<SecretItem> item;
  if (auto status = searchOne(service.get(), query, deadline, &item); status != VPKeychainSuccess)
    return status;

  // Start from the stored attributes so that whatever is not written stays as it is.
  if (attributes.account || attributes.generic) {
    // The service replaces the attributes as a whole, so the full set is sent. An item with
    // account "a" and generic "x", updated with only generic "y", is written back with "a" and
    // "y".
    GHashTablePtr merged(secret_item_get_attributes(item.get()));
    putWrittenAttributes(merged.get(), attributes);
    ErrorSlot error;
    // No schema: the table already carries the item's own, and nothing is dropped by validation.
    if (!secret_item_set_attributes_sync(item.get(), nullptr, merged.get(), deadline.cancellable(),
                                         error.out())) {
      return statusForError(error.get(), deadline);
    }
  }

  // Unlike the attributes, the secret is written on each update: empty data stores an empty secret
  // and does not mean "leave it".
  auto value = secretValueFor(attributes.data);
  ErrorSlot error;
  if (!secret_item_set_secret_sync(item.get(), value.get(), deadline.cancellable(), error.out())) {
    return statusForError(error.get(), deadline);
  }
  return VPKeychainSuccess;
}

VPKeychainStatus VPKeychainAddItem(const VPKeychainQuery& query,
                                   const VPKeychainItemAttributes& attributes) {
  Deadline deadline;
  GObjectPtr<SecretService> service;
  if (auto status = startWrite(query, attributes, deadline, &service); status != VPKeychainSuccess)
    return status;

  ErrorSlot error;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(),
      error.out()));
  if (error) {
    return statusForError(error.get(), deadline);
  }
  // Null without an error means that no collection carries the default alias.
  if (!collection) {
    return VPKeychainNoDefaultCollection;
  }
  // Creating in a locked collection would ask for a prompt to unlock it.
  if (secret_collection_get_locked(collection.get())) {
    return VPKeychainInteractionNotAllowed;
  }

  // Starts from the same attributes that a search uses, so the new item can be found again with
  // the same query.
  auto table = lookupAttributes(query);
  putWrittenAttributes(table.get(), attributes);
  auto value = secretValueFor(attributes.data);
  // The service name doubles as the item's label. Without the replace flag an item with the same
  // attributes is not overwritten, so callers that want one item must try an update first.
  GObjectPtr<SecretItem> created(secret_item_create_sync(
      collection.get(), genericPasswordSchema(), table.get(), query.service.c_str(), value.get(),
      SECRET_ITEM_CREATE_NONE, deadline.cancellable(), error.out()));
  if (!created) {
    return error ? statusForError(error.get(), deadline) : VPKeychainServiceFailure;
  }
  return VPKeychainSuccess;
}

VPKeychainStatus VPKeychainDeleteItem(const VPKeychainItemRef& ref) {
  // The reference's Handle keeps the service alive during the call, so none is opened here.
  SecretItem* item = VPKeychainAccess::item(ref);
  if (!item) {
    return VPKeychainParam;
  }
  Deadline deadline;
  ErrorSlot error;
  if (!secret_item_delete_sync(item, deadline.cancellable(), error.out())) {
    return statusForError(error.get(), deadline);
  }
  return VPKeychainSuccess;
}

namespace {

// An unlock waits for a person to type a password in the desktop's prompt.
constexpr int kUnlockTimeoutMilliseconds = 120 * 1000;

// Reads its variable by the same rules as timeoutMilliseconds, so "90000" gives a minute and a
// half and an unusable text gives the two minutes above.
int unlockTimeoutMilliseconds() {
  if (const char* text = std::getenv("CLOUDREG_SECRET_UNLOCK_TIMEOUT_MS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 3600 * 1000)
      return static_cast<int>(value);
  }
  return kUnlockTimeoutMilliseconds;
}

}  // namespace

// The one operation here that may raise a prompt; the others report a locked keyring instead. It
// blocks the calling thread until the prompt is answered or the deadline cancels it.
VPKeychainStatus VPKeychainUnlockCollections() {
  Deadline deadline(unlockTimeoutMilliseconds());
  ErrorSlot error;
  // The collections must be loaded while opening, because secret_service_get_collections only
  // returns what is already loaded.
  GObjectPtr<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                             SECRET_SERVICE_LOAD_COLLECTIONS,
                                                             deadline.cancellable(), error.out()));
  if (!service)
    return VPKeychainNotAvailable;
  GList* collections = secret_service_get_collections(service.get());
  GList* locked = nullptr;
  for (GList* at = collections; at != nullptr; at = at->next) {
    // The second list borrows its entries from collections without references of its own, so that
    // list has to outlive it.
    if (secret_collection_get_locked(SECRET_COLLECTION(at->data)))
      locked = g_list_prepend(locked, at->data);
  }
  // Stays so when nothing is locked, and then no prompt appears.
  VPKeychainStatus status = VPKeychainSuccess;
  if (locked != nullptr) {
    // The Secret Service's Unlock: the desktop shows its own prompt.
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(service.get(), locked, deadline.cancellable(),
                                                  &unlocked, error.out());
    g_list_free_full(unlocked, g_object_unref);
    if (error)
      status = statusForError(error.get(), deadline);
    else if (count < static_cast<gint>(g_list_length(locked)))
      status = VPKeychainInteractionNotAllowed;
    // Frees the list nodes alone; the references belong to collections and are given back below.
    g_list_free(locked);
  }
  g_list_free_full(collections, g_object_unref);
  return status;
}
