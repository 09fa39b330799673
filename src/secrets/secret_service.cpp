#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

// For the D-Bus path functions (secret_service_decode_dbus_secret and the session path), which
// libsecret marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "core/identity.hpp"
#include "secrets/keyring_backend.hpp"

namespace qm::secrets {
namespace {

// Entries are matched on these two attributes alone, so entries written by other tools or by
// earlier releases under another schema name are found too.
const SecretSchema* entry_schema()
{
    static const SecretSchema schema = {
        "com.vandrel.quillmere.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

AppError take_error(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown Secret Service failure";
    if (error)
        g_error_free(error);
    return AppError::keyring(std::move(text));
}

// The attribute table of one entry; borrows the texts.
class Attributes {
public:
    Attributes(const std::string& service, const std::string& user)
        : m_table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(m_table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(m_table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    }
    ~Attributes() { g_hash_table_unref(m_table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    GHashTable* get() const { return m_table; }

private:
    GHashTable* m_table;
};

// The secret of one entry as the program keeps it: valid UTF-8 (g_utf8_validate with a length
// also refuses NUL bytes). Takes the value.
Result<std::string> secret_text(SecretValue* value)
{
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
        secret_value_unref(value);
        return std::unexpected(AppError::keyring("the stored secret is not valid UTF-8"));
    }
    std::string secret(data, length);
    secret_value_unref(value);
    return secret;
}

// One asynchronous D-Bus call whose answer is awaited on the calling thread's own main context.
struct PendingCall {
    GVariant* reply = nullptr;
    GError* error = nullptr;
    bool done = false;

    PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall()
    {
        if (reply)
            g_variant_unref(reply);
        if (error)
            g_error_free(error);
    }

    static void finished(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* call = static_cast<PendingCall*>(data);
        call->reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &call->error);
        call->done = true;
    }
};

// A main context per thread for the calls above, made once instead of per read. Calls started
// while it is the thread's default deliver their answers to it.
class CallContext {
public:
    CallContext()
    {
        thread_local Owned context;
        m_context = context.get();
        g_main_context_push_thread_default(m_context);
    }
    ~CallContext() { g_main_context_pop_thread_default(m_context); }
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    // Runs the context until every call has its answer.
    void wait(std::initializer_list<const PendingCall*> calls)
    {
        for (const PendingCall* call : calls)
            while (!call->done)
                g_main_context_iteration(m_context, TRUE);
    }

private:
    struct Owned {
        GMainContext* context = g_main_context_new();
        ~Owned() { g_main_context_unref(context); }
        GMainContext* get() const { return context; }
    };
    GMainContext* m_context;
};

GVariant* attributes_variant(const std::string& service, const std::string& user)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", service.c_str());
    g_variant_builder_add(&builder, "{ss}", "username", user.c_str());
    return g_variant_builder_end(&builder);
}

void search_items(SecretService* svc, const std::string& service, const std::string& user, PendingCall& call)
{
    g_dbus_proxy_call(G_DBUS_PROXY(svc), "SearchItems", g_variant_new("(@a{ss})", attributes_variant(service, user)),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &PendingCall::finished, &call);
}

void get_secret(SecretService* svc, const std::string& item, PendingCall& call)
{
    const gchar* paths[] = {item.c_str(), nullptr};
    g_dbus_proxy_call(G_DBUS_PROXY(svc), "GetSecrets",
        g_variant_new("(@aoo)", g_variant_new_objv(paths, -1), secret_service_get_session_dbus_path(svc)),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &PendingCall::finished, &call);
}

// The first path of each list SearchItems answered; empty when a list is empty.
struct SearchResult {
    std::string unlocked;
    std::string locked;
};

SearchResult search_result(GVariant* reply)
{
    SearchResult result;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    if (g_variant_iter_next(unlocked, "&o", &path))
        result.unlocked = path;
    if (g_variant_iter_next(locked, "&o", &path))
        result.locked = path;
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    return result;
}

class SecretServiceBackend final : public KeyringBackend {
public:
    ~SecretServiceBackend() override
    {
        if (m_service)
            g_object_unref(m_service);
    }

    Result<void> connect() override
    {
        QM_TRY_VOID(service());
        return {};
    }

    // libsecret's lookup asks for the matching items, then for the first one's secret: two round
    // trips to the keyring daemon, one after the other. The item an entry lives at is remembered,
    // so the next read asks for the search and that item's secret at once. The secret counts only
    // when the search names that item first among the unlocked ones, so the answer is the same as
    // libsecret's; any other outcome takes the sequential path.
    Result<std::optional<std::string>> read(const std::string& service_name, const std::string& user) override
    {
        QM_TRY(SecretService * svc, service());
        if (!secret_service_get_session_dbus_path(svc))
            return libsecret_lookup(svc, service_name, user);
        const auto key = std::make_pair(service_name, user);
        const std::string known = known_item(key);
        CallContext context;
        PendingCall search;
        PendingCall early;
        search_items(svc, service_name, user, search);
        if (!known.empty())
            get_secret(svc, known, early);
        context.wait({&search});
        if (!known.empty())
            context.wait({&early});
        if (search.error)
            return std::unexpected(take_error(std::exchange(search.error, nullptr)));
        const SearchResult found = search_result(search.reply);

        if (found.unlocked.empty()) {
            forget_item(key);
            if (found.locked.empty())
                return std::nullopt;
            // A locked entry: libsecret's lookup unlocks it (asking the user) and reads it.
            return libsecret_lookup(svc, service_name, user);
        }
        if (found.unlocked == known && early.reply) {
            if (auto secret = item_secret(svc, early.reply, known); secret && *secret)
                return secret;
        }
        PendingCall fetch;
        get_secret(svc, found.unlocked, fetch);
        context.wait({&fetch});
        if (fetch.error)
            return std::unexpected(take_error(std::exchange(fetch.error, nullptr)));
        auto secret = item_secret(svc, fetch.reply, found.unlocked);
        if (secret && *secret)
            remember_item(key, found.unlocked);
        return secret;
    }

    Result<void> write(const std::string& service_name, const std::string& user, const std::string& secret) override
    {
        QM_TRY(SecretService * svc, service());
        Attributes attributes(service_name, user);
        std::string label = std::string(kProductName) + ": " + user;
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        gboolean stored = secret_service_store_sync(svc, entry_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
            label.c_str(), value, nullptr, &error);
        secret_value_unref(value);
        if (!stored || error)
            return std::unexpected(take_error(error));
        return {};
    }

    Result<bool> remove(const std::string& service_name, const std::string& user) override
    {
        QM_TRY(SecretService * svc, service());
        Attributes attributes(service_name, user);
        GError* error = nullptr;
        gboolean removed = secret_service_clear_sync(svc, entry_schema(), attributes.get(), nullptr, &error);
        if (error)
            return std::unexpected(take_error(error));
        return removed != FALSE;
    }

private:
    // The secret of `item` in a GetSecrets answer, nullopt when the answer leaves it out (an item
    // locked or deleted in the meantime), as libsecret reads it.
    static Result<std::optional<std::string>> item_secret(SecretService* svc, GVariant* reply, const std::string& item)
    {
        GVariant* secrets = g_variant_get_child_value(reply, 0);
        GVariant* encoded = g_variant_lookup_value(secrets, item.c_str(), G_VARIANT_TYPE("(oayays)"));
        g_variant_unref(secrets);
        if (!encoded)
            return std::nullopt;
        SecretValue* value = secret_service_decode_dbus_secret(svc, encoded);
        g_variant_unref(encoded);
        if (!value)
            return std::unexpected(AppError::keyring("the Secret Service sent a secret that could not be decoded"));
        return secret_text(value);
    }

    static Result<std::optional<std::string>> libsecret_lookup(
        SecretService* svc, const std::string& service_name, const std::string& user)
    {
        Attributes attributes(service_name, user);
        GError* error = nullptr;
        SecretValue* value = secret_service_lookup_sync(svc, entry_schema(), attributes.get(), nullptr, &error);
        if (error) {
            if (value)
                secret_value_unref(value);
            return std::unexpected(take_error(error));
        }
        if (!value)
            return std::nullopt;
        return secret_text(value);
    }

    std::string known_item(const std::pair<std::string, std::string>& key)
    {
        std::lock_guard lock(m_items_mutex);
        auto it = m_items.find(key);
        return it == m_items.end() ? std::string() : it->second;
    }
    void remember_item(const std::pair<std::string, std::string>& key, const std::string& item)
    {
        std::lock_guard lock(m_items_mutex);
        m_items[key] = item;
    }
    void forget_item(const std::pair<std::string, std::string>& key)
    {
        std::lock_guard lock(m_items_mutex);
        m_items.erase(key);
    }

    // Connects once and keeps the connection; a failure is not remembered, so the next call
    // tries again.
    Result<SecretService*> service()
    {
        std::lock_guard lock(m_mutex);
        if (m_service)
            return m_service;
        GError* error = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!svc || error) {
            if (svc)
                g_object_unref(svc);
            return std::unexpected(take_error(error));
        }
        m_service = svc;
        return m_service;
    }

    std::mutex m_mutex;
    SecretService* m_service = nullptr;
    // (service, user) -> the D-Bus path of the item its secret was last read from.
    std::mutex m_items_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
};

} // namespace

std::unique_ptr<KeyringBackend> make_secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }

KeyringBackend& system_keyring()
{
    static auto* backend = make_secret_service_backend().release();
    return *backend;
}

} // namespace qm::secrets
