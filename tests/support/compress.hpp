#pragma once

#include <string>
#include <vector>

#include <brotli/encode.h>

namespace qm::test {

// Brotli-compresses `text`, as the build stores the page's files.
inline std::vector<unsigned char> brotli_compress(const std::string& text)
{
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

} // namespace qm::test
