#pragma once

namespace rivul::detail {

// Whether stage loops offer Arrow-backed batches to columnar entry points:
// off when RIVUL_DISABLE_COLUMNAR begins with '1'. Read once per process.
bool columnar_enabled() noexcept;
// The switch a given variable text stands for (null: unset).
bool columnar_enabled_from_env(const char* text) noexcept;

}  // namespace rivul::detail
