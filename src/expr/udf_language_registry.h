#pragma once

// Function languages: for each language name a loader that turns a declared
// function into registry entries, and an optional packager that gives the
// module bytes stored with the catalog.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "columnar/type.h"

namespace rivul {

class UdfLanguageRegistry {
 public:
  struct FunctionDecl {
    std::string name;
    std::vector<std::string> param_names;
    std::vector<std::shared_ptr<columnar::DataType>> param_types;
    std::shared_ptr<columnar::DataType> return_type;  // may be null
    std::vector<std::string> definitions;             // the AS bodies, in order
    std::vector<std::uint8_t> module;                 // empty when there is none
    bool is_aggregate = false;
  };
  // Registers the declared function or throws.
  using Loader = std::function<void(const FunctionDecl&)>;
  using Packager = std::function<std::vector<std::uint8_t>(const FunctionDecl&)>;

  static UdfLanguageRegistry& global();

  // Creates the language or replaces both its functions (an empty packager
  // replaces an earlier one too); an empty loader is refused.
  void register_language(std::string name, Loader loader, Packager packager);
  // As above; native_code marks a language whose loader runs the module's
  // machine code, which the host must allow before such a module is loaded.
  void register_language(std::string name, Loader loader, Packager packager, bool native_code);
  // Whether the language is registered with native_code.
  bool runs_native_code(const std::string& language) const;
  // Runs the language's loader outside the registry's lock; fails for an
  // unknown language.
  void load(const std::string& language, const FunctionDecl& decl) const;
  // The language's module bytes, empty for an unknown language or one
  // without packager.
  std::vector<std::uint8_t> package(const std::string& language, const FunctionDecl& decl) const;

 private:
  struct Language {
    Loader loader;
    Packager packager;
    bool native_code = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Language> languages_;
};

// The Arrow type of a user function's wire type name: "int64", "int32",
// "double", "float", "string" or "utf8"; any other name throws
// std::runtime_error "UDF deploy: unsupported wire type name '<name>'".
std::shared_ptr<columnar::DataType> udf_type_from_wire_name(const std::string& name);

}  // namespace rivul
