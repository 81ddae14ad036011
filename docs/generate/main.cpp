// Writes the function and connector references into the docs directory
// given: rivul_reference_pages <docs dir>.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "reference_pages.h"
#include "rivul/rivul.h"

namespace {

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "rivul_reference_pages: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <docs dir>\n", argv[0]);
    return 2;
  }
  // An engine opened once registers every kind the connector page looks for;
  // its log says nothing worth reading here.
  setenv("RIVUL_LOG_LEVEL", "error", 0);
  rivul_engine* engine = rivul_engine_open(nullptr);
  if (engine == nullptr) {
    std::fprintf(stderr, "rivul_reference_pages: %s\n", rivul_open_error());
    return 1;
  }
  rivul_engine_close(engine);
  const std::filesystem::path dir = argv[1];
  const bool ok = write(dir / rivul::docs::kFunctionsPage, rivul::docs::functions_page()) &&
                  write(dir / rivul::docs::kConnectorsPage, rivul::docs::connectors_page());
  return ok ? 0 : 1;
}
