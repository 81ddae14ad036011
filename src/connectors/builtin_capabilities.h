#pragma once

namespace rivul::connectors {

// Declares the engine's own connectors ("file", "file_2pc", "parquet",
// "parquet_2pc", "generator", "blackhole") into the process-wide registry.
// Calling it again replaces them with equal declarations.
void declare_builtin_capabilities();

}  // namespace rivul::connectors
