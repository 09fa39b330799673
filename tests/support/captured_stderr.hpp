/*
 * Swaps std::cerr's buffer for one that appends to a mutex-guarded string, readable while other
 * threads still write.
 */
#pragma once

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace qm::test {

// Standard error as text, for the diagnostic lines of background tasks on other threads.
class CapturedStderr : private std::streambuf {
public:
    CapturedStderr()
        : m_old(std::cerr.rdbuf(this))
    {
    }
    // Nested captures must end in reverse order, or std::cerr is left pointing at a destroyed
    // buffer.
    ~CapturedStderr() { std::cerr.rdbuf(m_old); }

    std::string text()
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::string all = text();
        std::size_t start = 0;
        // Text after the last newline is left out, so "a\nb" yields only "a".
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }

private:
    // No put area is ever set, so single characters arrive here unbuffered and runs go to xsputn.
    int overflow(int c) override
    {
        std::lock_guard lock(m_mutex);
        m_text += static_cast<char>(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard lock(m_mutex);
        m_text.append(s, static_cast<std::size_t>(n));
        return n;
    }

    std::streambuf* m_old;
    std::mutex m_mutex;
    std::string m_text;
};

} // namespace qm::test
