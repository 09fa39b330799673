#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/env.hpp"

namespace qm::test {

// Points the XDG base directories at a fresh temporary tree for the life of the object (the old
// values come back afterwards), so a test reads and writes only its own settings files.
class ScopedXdg {
public:
    ScopedXdg()
    {
        m_env.set("XDG_CONFIG_HOME", (root() / "config").string());
        m_env.set("XDG_CACHE_HOME", (root() / "cache").string());
        m_env.set("XDG_DATA_HOME", (root() / "data").string());
    }

    const std::filesystem::path& root() const { return m_dir.path(); }
    // The application's config directory (not created).
    std::filesystem::path config_dir() const { return root() / "config" / "com.vandrel.quillmere"; }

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
    TempDir m_dir;
    ScopedEnv m_env;
};

} // namespace qm::test
