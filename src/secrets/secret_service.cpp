#include <mutex>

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

    Result<std::optional<std::string>> read(const std::string& service_name, const std::string& user) override
    {
        QM_TRY(SecretService * svc, service());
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
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        // g_utf8_validate with a length also refuses NUL bytes.
        if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
            secret_value_unref(value);
            return std::unexpected(AppError::keyring("the stored secret is not valid UTF-8"));
        }
        std::string secret(data, length);
        secret_value_unref(value);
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
};

} // namespace

std::unique_ptr<KeyringBackend> make_secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }

KeyringBackend& system_keyring()
{
    static auto* backend = make_secret_service_backend().release();
    return *backend;
}

} // namespace qm::secrets
