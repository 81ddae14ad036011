// The dynamic symbol table of the built librivul.so: the library exports its C
// interface and the C++ interface of plugins, and the libraries compiled into
// it stay private (a host with its own copy, of any version, never shares the
// engine's).

#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test_paths.h"

namespace {

struct DynamicTable {
  std::vector<std::string> defined;    // global or weak symbols the library provides
  std::vector<std::string> defined_mangled;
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
      const std::string raw = name_at(strings, sym.st_name);
      const std::string name = demangled(raw);
      (sym.st_shndx == SHN_UNDEF ? table.undefined : table.defined).push_back(name);
      if (sym.st_shndx != SHN_UNDEF) table.defined_mangled.push_back(raw);
    }
  }
  return table;
}

// The engine's own names: the C interface, and the C++ interface plugins build
// against, that is entities of the rivul namespace (with their vtables, type
// information, guard variables and thunks), told by their mangled names.
bool engine_symbol(const std::string& mangled) {
  if (mangled.rfind("rivul_", 0) == 0) return true;
  for (const char* prefix : {"_ZN5rivul", "_ZNK5rivul", "_ZNR5rivul", "_ZNO5rivul", "_ZNKR5rivul", "_ZNKO5rivul",
                             "_ZTVN5rivul", "_ZTIN5rivul", "_ZTSN5rivul", "_ZTTN5rivul", "_ZGVN5rivul", "_ZGVZN5rivul",
                             "_ZZN5rivul", "_ZZNK5rivul", "_ZTWN5rivul", "_ZTHN5rivul"}) {
    if (mangled.rfind(prefix, 0) == 0) return true;
  }
  // A thunk: _ZTh or _ZTv, its offsets, then the rivul entity.
  if (mangled.rfind("_ZTh", 0) == 0 || mangled.rfind("_ZTv", 0) == 0) {
    const std::size_t entity = mangled.find("_N");
    return entity != std::string::npos && engine_symbol("_ZN" + mangled.substr(entity + 2));
  }
  return false;
}

TEST(LibrarySymbols, ExportsTheEngineInterfacesAndKeepsItsLibrariesPrivate) {
  const DynamicTable table = read_dynamic_table(RIVUL_LIBRARY_FILE);
  ASSERT_FALSE(table.undefined.empty()) << "no dynamic symbols read from " << RIVUL_LIBRARY_FILE;

  for (std::size_t i = 0; i < table.defined.size(); ++i) {
    EXPECT_TRUE(engine_symbol(table.defined_mangled[i])) << "exported: " << table.defined[i];
  }
  // The C interface is the fourteen functions and nothing else.
  std::vector<std::string> c_names;
  for (const std::string& name : table.defined_mangled) {
    if (name.rfind("_Z", 0) != 0) c_names.push_back(name);
  }
  std::sort(c_names.begin(), c_names.end());
  EXPECT_EQ(c_names, (std::vector<std::string>{
                         "rivul_abi_version", "rivul_await_all", "rivul_cancel_all", "rivul_collect_stream",
                         "rivul_engine_close", "rivul_engine_open", "rivul_exec", "rivul_job_cancel",
                         "rivul_job_count", "rivul_job_id_at", "rivul_job_wait", "rivul_last_error",
                         "rivul_open_error", "rivul_version"}));

  // What a plugin calls: its registration facade and, for a hook that needs
  // them, the loader and the build facts.
  for (const char* needed : {"rivul::plugin::PluginRegistry::PluginRegistry()",
                             "rivul::cluster::PluginLoader::default_instance()", "rivul::cluster::cluster_abi_hash()"}) {
    EXPECT_NE(std::find(table.defined.begin(), table.defined.end(), needed), table.defined.end())
        << "not exported: " << needed;
  }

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
