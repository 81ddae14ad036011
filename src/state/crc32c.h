#pragma once

#include <cstddef>
#include <cstdint>

namespace rivul::state {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) of a byte range. Uses
// the SSE4.2 crc32 instruction where the processor has it, a table otherwise;
// both give the same value.
std::uint32_t crc32c(const void* data, std::size_t size) noexcept;

// Continues a CRC: crc32c_extend(crc32c(a), b) == crc32c(a followed by b).
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t size) noexcept;

namespace detail {
// The two implementations, for tests and benchmarks; the hardware one may only
// be called when crc32c_hardware_available() is true.
std::uint32_t crc32c_extend_table(std::uint32_t crc, const void* data, std::size_t size) noexcept;
std::uint32_t crc32c_extend_hardware(std::uint32_t crc, const void* data, std::size_t size) noexcept;
bool crc32c_hardware_available() noexcept;
}  // namespace detail

}  // namespace rivul::state
