// The keychain on Linux: generic passwords in the Secret Service (gnome-keyring,
// KWallet, KeePassXC…) through libsecret.
//
// Items carry two string attributes, "service" and "account", live in the default
// collection and are labelled "Korvane: <account>". Lookups ignore the item's
// schema name, so an item written by another tool with the same two attributes
// (`secret-tool store service S account A`) is found too.
//
// The secret_service_* functions are used rather than secret_password_*: since
// libsecret 0.20 the password functions go through a "backend" that, inside a
// Flatpak sandbox or with SECRET_BACKEND=file in the environment, keeps the items
// in an encrypted file under XDG_DATA_HOME. The keychain must never write a
// value to a file, so every operation here talks to the Secret Service over D-Bus
// and, when none can be reached, fails.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "platform/keychain.h"

namespace korvane {

namespace {

// libsecret (and GLib under it) is loaded on first use: the tool server answers
// most requests without the keyring, and a dozen shared libraries loaded at
// start cost more than everything else it does to start.
#define KORVANE_SECRET_FUNCTIONS(X) \
  X(secret_service_lookup_sync) \
  X(secret_service_store_sync) \
  X(secret_service_search_sync) \
  X(secret_service_clear_sync) \
  X(secret_service_disconnect) \
  X(secret_item_get_attributes) \
  X(secret_item_delete_sync) \
  X(secret_value_new) \
  X(secret_value_get) \
  X(secret_value_unref) \
  X(secret_error_get_quark) \
  X(g_hash_table_new) \
  X(g_hash_table_insert) \
  X(g_hash_table_lookup) \
  X(g_hash_table_size) \
  X(g_hash_table_unref) \
  X(g_list_free_full) \
  X(g_object_unref) \
  X(g_error_free) \
  X(g_utf8_validate) \
  X(g_str_hash) \
  X(g_io_error_quark) \
  X(g_dbus_error_quark)

struct SecretApi {
  std::string error;  // why libsecret is unusable; empty when loaded
#define X(name) decltype(&::name) name = nullptr;
  KORVANE_SECRET_FUNCTIONS(X)
#undef X
};

const SecretApi& api() {
  static const SecretApi loaded = [] {
    SecretApi a;
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      a.error = std::string("libsecret is not installed (") + (why ? why : "libsecret-1.so.0") +
                "): install libsecret-1-0";
      return a;
    }
#define X(name)                                                      \
  a.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name));   \
  if (!a.name) {                                                     \
    a.error = "libsecret is too old: it lacks " #name;               \
    return a;                                                        \
  }
    KORVANE_SECRET_FUNCTIONS(X)
#undef X
    return a;
  }();
  return loaded;
}

}  // namespace
}  // namespace korvane

// From here on the names call through the loaded library.
#define secret_service_lookup_sync (::korvane::api().secret_service_lookup_sync)
#define secret_service_store_sync (::korvane::api().secret_service_store_sync)
#define secret_service_search_sync (::korvane::api().secret_service_search_sync)
#define secret_service_clear_sync (::korvane::api().secret_service_clear_sync)
#define secret_service_disconnect (::korvane::api().secret_service_disconnect)
#define secret_item_get_attributes (::korvane::api().secret_item_get_attributes)
#define secret_item_delete_sync (::korvane::api().secret_item_delete_sync)
#define secret_value_new (::korvane::api().secret_value_new)
#define secret_value_get (::korvane::api().secret_value_get)
#define secret_value_unref (::korvane::api().secret_value_unref)
#define secret_error_get_quark (::korvane::api().secret_error_get_quark)
#define g_hash_table_new (::korvane::api().g_hash_table_new)
#define g_hash_table_insert (::korvane::api().g_hash_table_insert)
#define g_hash_table_lookup (::korvane::api().g_hash_table_lookup)
#define g_hash_table_size (::korvane::api().g_hash_table_size)
#define g_hash_table_unref (::korvane::api().g_hash_table_unref)
#define g_list_free_full (::korvane::api().g_list_free_full)
#define g_object_unref (::korvane::api().g_object_unref)
#define g_error_free (::korvane::api().g_error_free)
#define g_utf8_validate (::korvane::api().g_utf8_validate)
#define g_str_hash (::korvane::api().g_str_hash)
#define g_io_error_quark (::korvane::api().g_io_error_quark)
#define g_dbus_error_quark (::korvane::api().g_dbus_error_quark)

namespace korvane {

namespace {


// libsecret keeps one Secret Service proxy and one session-bus connection per
// process; every operation of every instance takes this lock.
std::mutex gMu;

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.korvane.Keychain",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

constexpr const char* kUnreachableAdvice =
    "start gnome-keyring-daemon (or another Secret Service provider) in your desktop session and unlock it, "
    "then try again";

// A libsecret failure as the keychain's error. Errors of the D-Bus layer (no
// session bus, no provider on it, the provider gone or not answering) mean the
// keyring cannot be reached; errors of the Secret Service itself are passed on.
Error fromGError(const GError* e) {
  std::string detail = e->message && *e->message ? e->message : "unknown error";
  if (e->domain == G_IO_ERROR || e->domain == G_DBUS_ERROR)
    return Error("cannot reach the Secret Service keyring (" + detail + "): " + kUnreachableAdvice);
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    return Error("the Secret Service keyring is locked (" + detail + "): unlock it, then try again");
  return Error("Secret Service keyring: " + detail);
}

Error notFound(const std::string& service, const std::string& account) {
  return Error("no keychain item for service " + goQuote(service) + " and account " + goQuote(account),
               ErrKind::NotFound);
}

// D-Bus strings must be valid UTF-8 without NUL bytes; libsecret aborts on anything else.
Status checkName(const char* what, const std::string& s) {
  if (s.find('\0') != std::string::npos || !g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
    return Error(std::string("keychain ") + what + " " + goQuote(s) + " is not valid UTF-8 text");
  return {};
}

Status checkNames(const std::string& service, const std::string& account) {
  if (auto st = checkName("service", service); !st.ok()) return st;
  return checkName("account", account);
}

// The attribute table; its strings are borrowed from the arguments.
gboolean sameText(gconstpointer a, gconstpointer b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

HashTablePtr attributesFor(const std::string& service, const std::string& account) {
  GHashTable* t = g_hash_table_new(g_str_hash, sameText);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return HashTablePtr(t);
}

// After a store: the Secret Service replaces an item only when all its
// attributes are equal, so an item with the same service and account written
// by another tool (another schema name, extra attributes) would stay beside
// ours and a later lookup could return either. Such items are removed; a
// failure to do so is not the store's failure.
void removeForeignDuplicates(GHashTable* attrs) {
  GError* raw = nullptr;
  ItemListPtr items(secret_service_search_sync(nullptr, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return;
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    HashTablePtr itemAttrs(secret_item_get_attributes(item));
    const char* name =
        itemAttrs ? static_cast<const char*>(g_hash_table_lookup(itemAttrs.get(), "xdg:schema")) : nullptr;
    bool ours = name && std::strcmp(name, schema()->name) == 0 && g_hash_table_size(itemAttrs.get()) == 3;
    if (ours) continue;
    GError* delRaw = nullptr;
    (void)secret_item_delete_sync(item, nullptr, &delRaw);
    ErrorPtr delErr(delRaw);
  }
}

Status loaded() {
  if (!api().error.empty()) return Error("cannot reach the Secret Service keyring (" + api().error + ")");
  return {};
}

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::string> get(const std::string& service, const std::string& account) override {
    if (auto st = loaded(); !st.ok()) return st.error();
    if (auto st = checkNames(service, account); !st.ok()) return st.error();
    auto attrs = attributesFor(service, account);
    std::lock_guard<std::mutex> lk(gMu);
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(nullptr, schema(), attrs.get(), nullptr, &raw));
    ErrorPtr err(raw);
    if (err) return fromGError(err.get());
    if (!value) return notFound(service, account);
    gsize n = 0;
    const gchar* data = secret_value_get(value.get(), &n);
    return std::string(data ? data : "", data ? n : 0);
  }

  Status set(const std::string& service, const std::string& account, const std::string& value) override {
    if (auto st = loaded(); !st.ok()) return st;
    if (auto st = checkNames(service, account); !st.ok()) return st;
    auto attrs = attributesFor(service, account);
    std::string label = "Korvane: " + account;
    // The secret travels as bytes (any content); the length keeps NUL bytes too.
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    std::lock_guard<std::mutex> lk(gMu);
    GError* raw = nullptr;
    gboolean ok = secret_service_store_sync(nullptr, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), secret.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return fromGError(err.get());
    if (!ok) return Error("Secret Service keyring: the item was not stored");
    removeForeignDuplicates(attrs.get());
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    if (auto st = loaded(); !st.ok()) return st;
    if (auto st = checkNames(service, account); !st.ok()) return st;
    auto attrs = attributesFor(service, account);
    std::lock_guard<std::mutex> lk(gMu);
    GError* raw = nullptr;
    gboolean removed = secret_service_clear_sync(nullptr, schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return fromGError(err.get());
    if (!removed) return notFound(service, account);
    return {};
  }
};

}  // namespace

std::unique_ptr<Keychain> makeSecretServiceKeychain() { return std::make_unique<SecretServiceKeychain>(); }

void disconnectSecretServiceForTesting() {
  if (!api().error.empty()) return;
  std::lock_guard<std::mutex> lk(gMu);
  secret_service_disconnect();
}

}  // namespace korvane
