// The Secret Service back end. libsecret's synchronous calls run their own
// main loop iteration, so they are safe on the blocking workers that call the
// keychain; they must not be called on the GTK main thread.
#include <libsecret/secret.h>

#include "base/unicode.h"
#include "keys/keychain.h"

namespace qm::keys {
namespace {

// The static keeps the returned pointer valid for the life of the process. With no schema flags
// set, libsecret matches the schema name as well as the two attributes, so changing the name would
// hide entries already stored.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"app.quenmoor.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of error and frees it, so the message is copied into causes first and the caller
// must not use the pointer again. A null error is allowed and gives a KeyError without causes.
KeyError from_gerror(const char* what, GError* error) {
  KeyError out(what);
  if (error != nullptr) {
    out.causes.push_back(error->message != nullptr ? error->message : "unknown error");
    g_error_free(error);
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>, KeyError> LibsecretKeychain::get(std::string_view service,
                                                                    std::string_view account) {
  // libsecret wants null-terminated strings, which a string_view doesn't promise, hence the
  // copies.
  const std::string s(service), a(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                              "account", a.c_str(), nullptr);
  // A failed lookup and a missing entry both give a null secret. Only error tells them apart, so
  // it is tested first.
  if (error != nullptr) return Err(from_gerror("the keychain couldn't be read", error));
  if (secret == nullptr) return std::optional<std::string>();
  std::string text(secret);
  secret_password_free(secret);  // wipes
  return std::optional<std::string>(std::move(text));
}

Result<void, KeyError> LibsecretKeychain::set(std::string_view service, std::string_view account,
                                              std::string_view text) {
  // MemoryKeychain applies the same limit in the same units, so both back ends refuse the same
  // lengths.
  if (unicode::utf16_length(text) > kEntryLimitUtf16) {
    return Err(KeyError("the keychain entry is longer than 1280 UTF-16 code units"));
  }
  const std::string s(service), a(account), t(text);
  // The label is what keyring programs show to the user; lookups here go by service and account.
  const std::string label = "Quenmoor " + s + " " + a;
  GError* error = nullptr;
  // Storing under attributes that already exist in the collection replaces that entry. The closing
  // nullptr ends the attribute list.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           t.c_str(), nullptr, &error, "service", s.c_str(),
                                           "account", a.c_str(), nullptr);
  if (error != nullptr || !ok) return Err(from_gerror("the keychain couldn't be written", error));
  return {};
}

Result<bool, KeyError> LibsecretKeychain::remove(std::string_view service,
                                                 std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
  if (error != nullptr) return Err(from_gerror("the keychain entry couldn't be deleted", error));
  // False without an error means that nothing matched. The loop that deletes a split secret's
  // parts depends on this to know where to stop.
  return removed != FALSE;
}

}  // namespace qm::keys
