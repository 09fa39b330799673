#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace qm::test {

// Points the XDG base directories at a fresh temporary tree for the life of the object, so a test
// reads and writes only its own settings files.
class ScopedXdg {
public:
    ScopedXdg()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_root = pattern;
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    }
    ScopedXdg(const ScopedXdg&) = delete;
    ScopedXdg& operator=(const ScopedXdg&) = delete;
    ~ScopedXdg()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    const std::filesystem::path& root() const { return m_root; }
    // The application's config directory (not created).
    std::filesystem::path config_dir() const { return m_root / "config" / "com.vandrel.quillmere"; }

    void write_config(const std::string& name, const std::string& text) const
    {
        std::filesystem::create_directories(config_dir());
        std::ofstream(config_dir() / name, std::ios::binary) << text;
    }
    std::string read_config(const std::string& name) const
    {
        std::ifstream in(config_dir() / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool config_exists(const std::string& name) const { return std::filesystem::exists(config_dir() / name); }

private:
    std::filesystem::path m_root;
};

} // namespace qm::test
