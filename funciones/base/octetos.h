#pragma once

// Big-endian numbers inside file headers and chunks (PNG, Sun raster, JPEG and
// JPEG 2000 markers), read the one way every reader and writer here needs them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace funciones {

inline std::uint16_t be16(const unsigned char *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t be32(const unsigned char *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The same, `at` bytes into a string of file bytes (the caller checks the length).
inline std::uint16_t be16(const std::string &s, std::size_t at)
{
    return be16(reinterpret_cast<const unsigned char *>(s.data()) + at);
}

inline std::uint32_t be32(const std::string &s, std::size_t at)
{
    return be32(reinterpret_cast<const unsigned char *>(s.data()) + at);
}

} // namespace funciones
