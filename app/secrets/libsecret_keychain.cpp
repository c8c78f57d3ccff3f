/*
 * Keeps secret items in the desktop's Secret Service through libsecret's blocking calls. Each
 * public operation first refuses the thread that owns the default main context, then hands copies
 * of its arguments to a detached worker and waits no longer than the configured time-out for the
 * answer. The worker opens a Session, searches by service and account, unlocks what it found if
 * that is needed and allowed, and then reads, stores or deletes. GLib failures are turned into
 * KeychainErrors on the way. The result comes back as an Outcome, whose string is empty for writes
 * and deletions.
 */
#include "app/secrets/libsecret_keychain.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vorn::app::secrets {

namespace {

using Outcome = tl::expected<std::string, KeychainError>;

// ---- GLib ownership ------------------------------------------------------------

struct GObjectUnref {
  // unique_ptr skips its deleter for null, so the owners below may be built from a null result
  // although the GLib release functions expect an object.
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A list of items returned by libsecret, owning one reference per item.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  // Frees the nodes and drops one reference per item; a null list is GLib's empty list and needs
  // no special case.
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  // The pointers are borrowed and stay good while this ItemList lives, so a caller must keep the
  // result of Session::find until it has finished with the items.
  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list_; l != nullptr; l = l->next) out.push_back(SECRET_ITEM(l->data));
    return out;
  }
  std::size_t size() const { return g_list_length(list_); }

 private:
  GList* list_;
};

// ---- the schema and the error mapping -------------------------------------------

const SecretSchema* schema() {
  // Built once, even when several workers arrive together, and kept until the process ends, so the
  // returned pointer stays valid.
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    // Matching goes by service and account alone, so an item stored under a different schema name
    // is found as well.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// Sorts a GLib error into the two broad kinds: a locked item, any D-Bus error or a closed
// connection means the store could not be used (NoAccess), and the rest is StoreFailure. `what`
// leads the message, as in "cannot search the keyring: ..."; with a null error it is the whole
// message and the kind is StoreFailure.
KeychainError from_gerror(const GError* error, std::string_view what) {
  const std::string message =
      error != nullptr ? fmt::format("{}: {}", what, error->message) : std::string(what);
  if (error != nullptr &&
      (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) || error->domain == G_DBUS_ERROR ||
       g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
       g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR))) {
    return KeychainError::no_access(message);
  }
  return KeychainError::store_failure(message);
}

KeychainError locked_error() {
  return KeychainError::no_access("the keyring is locked");
}

// The attributes that name the item `id`, for a search or a store. The table
// views `id`'s strings; the caller unrefs it.
GHashTable* attributes_of(const ItemId& id) {
  // The table is made without free functions, so unreferencing it leaves the strings alone; `id`
  // must outlive it.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(id.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(id.account.c_str()));
  return attributes;
}

// ---- the steps shared by the operations -----------------------------------------

class Session {
 public:
  static tl::expected<Session, KeychainError> connect() {
    GError* raw = nullptr;
    // Opening the session here, before any search, lets a desktop without a Secret Service fail at
    // once as NoAccess.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    GErrorPtr error(raw);
    if (service == nullptr) {
      return tl::unexpected(KeychainError::no_access(
          fmt::format("no Secret Service: {}", error ? error->message : "unknown failure")));
    }
    return Session(service);
  }

  SecretService* get() const { return service_.get(); }

  // Every item with these attributes, in locked collections too. Secrets of
  // unlocked items are loaded.
  tl::expected<std::unique_ptr<ItemList>, KeychainError> find(const ItemId& id) const {
    GHashTable* attributes = attributes_of(id);
    GError* raw = nullptr;
    // SECRET_SEARCH_ALL makes duplicates visible; without it libsecret stops at the first match
    // and the callers' checks for several items could not work. The unlock flag is left out, so
    // that prompting is decided in unlock.
    GList* found = secret_service_search_sync(
        get(), schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw);
    g_hash_table_unref(attributes);
    GErrorPtr error(raw);
    // The error decides, not the list: a null list without an error is a search that matched
    // nothing.
    if (error) return tl::unexpected(from_gerror(error.get(), "cannot search the keyring"));
    return std::make_unique<ItemList>(found);
  }

  // Unlocks the locked ones among `items`, through the desktop's prompt when
  // allowed. Success only when none of them is locked afterwards.
  tl::expected<void, KeychainError> unlock(const std::vector<SecretItem*>& items, bool may_prompt) const {
    // This list borrows the items, so only its nodes are freed below, whereas the `unlocked` list
    // from libsecret carries references of its own and is freed with them.
    GList* locked = nullptr;
    for (SecretItem* item : items) {
      if (secret_item_get_locked(item)) locked = g_list_append(locked, item);
    }
    if (locked == nullptr) return {};
    // Counted before the list is freed, to compare with the number libsecret reports as unlocked.
    const guint wanted = g_list_length(locked);
    if (!may_prompt) {
      g_list_free(locked);
      return tl::unexpected(locked_error());
    }
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    const gint count = secret_service_unlock_sync(get(), locked, nullptr, &unlocked, &raw);
    g_list_free(locked);
    g_list_free_full(unlocked, g_object_unref);
    GErrorPtr error(raw);
    if (error) return tl::unexpected(from_gerror(error.get(), "the keyring was not unlocked"));
    // A dismissed prompt is no error to libsecret: it unlocks nothing.
    if (count < 0 || static_cast<guint>(count) < wanted) {
      return tl::unexpected(KeychainError::no_access("the keyring stayed locked"));
    }
    return {};
  }

 private:
  explicit Session(SecretService* service) : service_(service) {}
  GRef<SecretService> service_;
};

// Joins the items' D-Bus object paths with ", ", as the detail of an Ambiguous error.
std::string describe(const std::vector<SecretItem*>& items) {
  std::string text;
  for (SecretItem* item : items) {
    if (!text.empty()) text += ", ";
    text += g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  }
  return text;
}

// Finds exactly one item, unlocks it and returns its text. No match is NoItem, and several matches
// are Ambiguous rather than a guess at which one is meant. This runs on the worker thread, since
// the unlock may wait for a prompt.
Outcome read_item(const ItemId& id, bool may_prompt) {
  auto session = Session::connect();
  if (!session) return tl::unexpected(std::move(session.error()));
  auto found = session->find(id);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto items = (*found)->items();
  if (items.empty()) return tl::unexpected(KeychainError::no_item());
  if (items.size() > 1) return tl::unexpected(KeychainError::ambiguous(items.size(), describe(items)));

  SecretItem* item = items.front();
  // Noted before the unlock, because afterwards the item no longer shows that the search had to
  // skip its secret.
  const bool was_locked = secret_item_get_locked(item);
  if (auto unlocked = session->unlock(items, may_prompt); !unlocked) {
    return tl::unexpected(std::move(unlocked.error()));
  }

  // An item that was locked starts with null here, which forces a fresh load below; an unlocked
  // one normally has its secret from the search already, and is loaded again only if that is
  // missing.
  SecretValuePtr value(was_locked ? nullptr : secret_item_get_secret(item));
  if (!value) {
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
      GErrorPtr error(raw);
      return tl::unexpected(from_gerror(error.get(), "cannot read the item"));
    }
    value.reset(secret_item_get_secret(item));
  }
  // A load can succeed and still leave no secret on the item, so this is tested separately from
  // the load's own failure.
  if (!value) return tl::unexpected(KeychainError::no_access("the keyring did not hand out the secret"));

  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The explicit length keeps any zero bytes inside the value; a null pointer becomes empty text.
  std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  if (!util::is_valid_utf8(text)) {
    // The rejected bytes are still secret, so this copy is wiped before it is released.
    util::detail::secure_zero(text.data(), text.size());
    return tl::unexpected(KeychainError::not_utf8());
  }
  return text;
}

// Checks that a new item can be created in `collection` without a prompt.
// Asks the service directly: libsecret's cached view of the collections is
// only refreshed by a main loop, which keychain workers do not run.
tl::expected<void, KeychainError> check_collection(const Session& session, const std::string& collection) {
  // Reuses the connection and bus name of libsecret's own proxy, so the questions go to the same
  // service that will store the item.
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(session.get()));
  const char* bus_name = g_dbus_proxy_get_name(G_DBUS_PROXY(session.get()));
  // Makes one blocking call and hands the reply to the caller, who must unref it. `arguments` may
  // be a floating variant, which the call consumes. The -1 selects D-Bus's default time-out.
  auto call = [&](const char* path, const char* interface, const char* method, GVariant* arguments,
                  const GVariantType* reply_type) -> tl::expected<GVariant*, KeychainError> {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, bus_name, path, interface, method, arguments, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    GErrorPtr error(raw);
    if (reply == nullptr) return tl::unexpected(from_gerror(error.get(), "cannot open the keyring"));
    return reply;
  };

  std::string path = collection;
  // A name such as "default" is no object path, having no leading slash, so it is taken as an
  // alias and resolved to a path first.
  if (!g_variant_is_object_path(collection.c_str())) {
    auto alias = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                      g_variant_new("(s)", collection.c_str()), G_VARIANT_TYPE("(o)"));
    if (!alias) return tl::unexpected(std::move(alias.error()));
    const char* found = nullptr;
    g_variant_get(*alias, "(&o)", &found);
    // "&o" only lends a pointer into the reply, so the path must be copied before the unref.
    path = found;
    g_variant_unref(*alias);
    // The Secret Service answers "/" for an alias that points to no collection.
    if (path == "/") return tl::unexpected(KeychainError::no_access("there is no keyring to keep the item"));
  }

  auto locked = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"));
  if (!locked) return tl::unexpected(std::move(locked.error()));
  GVariant* boxed = nullptr;
  // Unpacking "v" gives a new reference to the inner value, so both it and the reply are released.
  g_variant_get(*locked, "(v)", &boxed);
  const bool is_locked = g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
  g_variant_unref(boxed);
  g_variant_unref(*locked);
  if (is_locked) return tl::unexpected(locked_error());
  return {};
}

// Replaces the secret of the single match in place, or creates the item when there is none.
// Several matches are refused before anything is changed.
Outcome write_item(const ItemId& id, const std::string& text, const LibsecretKeychain::Options& options) {
  auto session = Session::connect();
  if (!session) return tl::unexpected(std::move(session.error()));
  auto found = session->find(id);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto items = (*found)->items();
  if (items.size() > 1) return tl::unexpected(KeychainError::ambiguous(items.size(), describe(items)));

  SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  if (items.size() == 1) {
    if (auto unlocked = session->unlock(items, options.may_prompt); !unlocked) {
      return tl::unexpected(std::move(unlocked.error()));
    }
    if (!secret_item_set_secret_sync(items.front(), value.get(), nullptr, &raw)) {
      GErrorPtr error(raw);
      return tl::unexpected(from_gerror(error.get(), "cannot replace the item"));
    }
    return std::string();
  }

  // Storing into a locked or absent collection could raise a prompt, so when prompts are not
  // allowed the collection is checked first. An existing item needs no such check, as unlock has
  // already refused it if locked.
  if (!options.may_prompt) {
    if (auto usable = check_collection(*session, options.collection); !usable) {
      return tl::unexpected(std::move(usable.error()));
    }
  }
  GHashTable* attributes = attributes_of(id);
  // The label is what keyring tools show: account "a" and service "b" give "a (b)". Searches do
  // not use it.
  const std::string label = fmt::format("{} ({})", id.account, id.service);
  const gboolean stored = secret_service_store_sync(session->get(), schema(), attributes,
                                                    options.collection.c_str(), label.c_str(),
                                                    value.get(), nullptr, &raw);
  g_hash_table_unref(attributes);
  GErrorPtr error(raw);
  if (!stored) return tl::unexpected(from_gerror(error.get(), "cannot store the item"));
  return std::string();
}

// Deletes every match, so duplicates that read_item and write_item refuse as Ambiguous can be
// cleared this way. All of them are unlocked before the first is deleted, so a refused unlock
// removes nothing.
Outcome remove_item(const ItemId& id, bool may_prompt) {
  auto session = Session::connect();
  if (!session) return tl::unexpected(std::move(session.error()));
  auto found = session->find(id);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto items = (*found)->items();
  if (items.empty()) return tl::unexpected(KeychainError::no_item());
  if (auto unlocked = session->unlock(items, may_prompt); !unlocked) {
    return tl::unexpected(std::move(unlocked.error()));
  }
  for (SecretItem* item : items) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &raw)) {
      GErrorPtr error(raw);
      return tl::unexpected(from_gerror(error.get(), "cannot delete the item"));
    }
  }
  return std::string();
}

// Keychain calls may wait for a prompt: the thread that runs the desktop's
// main loop must never make them.
bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

KeychainError ui_thread_error() {
  return KeychainError::no_access("the keychain is not used from the UI thread");
}

}  // namespace

namespace detail {

// Runs `work` on its own thread and waits up to `timeout` for its result. A time-out ends only the
// waiting: the work carries on, and a write or deletion may still take effect after the caller got
// NoAccess. `work` must therefore own all it uses and refer to nothing on the caller's stack.
Outcome run_with_deadline(std::chrono::milliseconds timeout, std::function<Outcome()> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome> result;
  };
  // Shared ownership keeps the mutex and the result slot alive for whichever side finishes last.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      // Runs before the lock is taken; holding the mutex during the work would keep the waiting
      // caller from returning at its time-out.
      Outcome result = work();
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(result));
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(KeychainError::store_failure(fmt::format("cannot start a worker: {}", e.what())));
  }
  std::unique_lock lock(shared->mutex);
  // The predicate also covers a result stored before the wait began, and ignores spurious
  // wake-ups.
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->result.has_value(); })) {
    // Whole seconds are shown as such: 30000 reads "30 s", while 1500 reads "1500 ms".
    const auto millis = timeout.count();
    return tl::unexpected(KeychainError::no_access(
        millis % 1000 == 0 ? fmt::format("no answer from the keyring within {} s", millis / 1000)
                           : fmt::format("no answer from the keyring within {} ms", millis)));
  }
  return std::move(*shared->result);
}

}  // namespace detail

LibsecretKeychain::LibsecretKeychain() : LibsecretKeychain(Options{}) {}

LibsecretKeychain::LibsecretKeychain(Options options) : options_(std::move(options)) {}

tl::expected<std::string, KeychainError> LibsecretKeychain::read(const ItemId& id) {
  // Must be asked on the calling thread, here and in write and remove: the worker does not own the
  // main context, so a check made there would let the UI thread block.
  if (on_ui_thread()) return tl::unexpected(ui_thread_error());
  const bool may_prompt = options_.may_prompt;
  // Captures copies and not `this`, because the worker may outlive both the caller's `id` and this
  // object after a time-out.
  return detail::run_with_deadline(options_.timeout, [id, may_prompt] { return read_item(id, may_prompt); });
}

tl::expected<void, KeychainError> LibsecretKeychain::write(const ItemId& id, std::string_view value) {
  if (on_ui_thread()) return tl::unexpected(ui_thread_error());
  // The view's text is copied for the same reason; `mutable` lets the worker wipe that copy when
  // the store is done, whether it succeeded or not.
  auto outcome = detail::run_with_deadline(
      options_.timeout, [id, text = std::string(value), options = options_]() mutable {
        Outcome result = write_item(id, text, options);
        util::detail::secure_zero(text.data(), text.size());
        return result;
      });
  if (!outcome) return tl::unexpected(std::move(outcome.error()));
  return {};
}

tl::expected<void, KeychainError> LibsecretKeychain::remove(const ItemId& id) {
  if (on_ui_thread()) return tl::unexpected(ui_thread_error());
  const bool may_prompt = options_.may_prompt;
  auto outcome =
      detail::run_with_deadline(options_.timeout, [id, may_prompt] { return remove_item(id, may_prompt); });
  // Only success or failure is passed on; the Outcome's empty string is dropped.
  if (!outcome) return tl::unexpected(std::move(outcome.error()));
  return {};
}

}  // namespace vorn::app::secrets
