// The dynamic symbol table of the built librivul.so: the library exports its C
// interface only, and the libraries compiled into it stay private (a host with
// its own copy, of any version, never shares the engine's).

#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct DynamicTable {
  std::vector<std::string> defined;    // global or weak symbols the library provides
  std::vector<std::string> undefined;  // what it needs from other libraries
  std::vector<std::string> needed;     // DT_NEEDED entries
};

template <typename T>
std::vector<T> read_array(std::ifstream& in, std::uint64_t offset, std::uint64_t bytes) {
  std::vector<T> out(bytes / sizeof(T));
  in.seekg(std::streamoff(offset));
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(T)));
  return in ? out : std::vector<T>{};
}

std::string name_at(const std::vector<char>& strings, std::uint64_t offset) {
  if (offset >= strings.size()) return "<bad name offset>";
  return std::string(strings.data() + offset, strnlen(strings.data() + offset, strings.size() - offset));
}

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// Reads the dynamic symbols and needed libraries of a 64-bit ELF file.
DynamicTable read_dynamic_table(const std::string& path) {
  DynamicTable table;
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  if (!in || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr)) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return table;
  }
  const auto sections = read_array<Elf64_Shdr>(in, header.e_shoff, std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& s : sections) {
    if ((s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) || s.sh_link >= sections.size()) continue;
    const Elf64_Shdr& names = sections[s.sh_link];
    const auto strings = read_array<char>(in, names.sh_offset, names.sh_size);
    if (s.sh_type == SHT_DYNAMIC) {
      for (const Elf64_Dyn& d : read_array<Elf64_Dyn>(in, s.sh_offset, s.sh_size))
        if (d.d_tag == DT_NEEDED) table.needed.push_back(name_at(strings, d.d_un.d_val));
      continue;
    }
    for (const Elf64_Sym& sym : read_array<Elf64_Sym>(in, s.sh_offset, s.sh_size)) {
      const int binding = ELF64_ST_BIND(sym.st_info);
      if (sym.st_name == 0 || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      const std::string name = demangled(name_at(strings, sym.st_name));
      (sym.st_shndx == SHN_UNDEF ? table.undefined : table.defined).push_back(name);
    }
  }
  return table;
}

TEST(LibrarySymbols, ExportsOnlyTheCInterfaceAndKeepsItsLibrariesPrivate) {
  const DynamicTable table = read_dynamic_table(RIVUL_LIBRARY_FILE);
  ASSERT_FALSE(table.undefined.empty()) << "no dynamic symbols read from " << RIVUL_LIBRARY_FILE;

  for (const std::string& name : table.defined)
    EXPECT_EQ(name.rfind("rivul_", 0), 0u) << "exported: " << name;

  // Compiled into the engine: never taken from (or shared with) another copy.
  struct Private {
    const char* library;
    const char* symbol;  // anywhere in the demangled name (vtables and typeinfo too)
    const char* soname_prefix;
  };
  const Private compiled_in[] = {
      {"logging", "spdlog::", "libspdlog."},
      {"formatting", "fmt::", "libfmt."},
      {"SQL parser", "pg_query", "libpg_query."},
  };
  for (const Private& p : compiled_in) {
    SCOPED_TRACE(p.library);
    for (const std::string& name : table.undefined)
      EXPECT_EQ(name.find(p.symbol), std::string::npos) << "imported: " << name;
    for (const std::string& soname : table.needed)
      EXPECT_NE(soname.rfind(p.soname_prefix, 0), 0u) << "needs " << soname;
  }
}

}  // namespace
