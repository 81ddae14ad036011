// The catalog's files: one JSON document per table, model and function, the
// durable write that replaces them, and the loader.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "columnar/type.h"
#include "json/json.h"
#include "core/durable_file_write.h"
#include "core/names.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/type_mapping.h"
#include "sql/front/errors.h"

namespace rivul::sql {

namespace fs = std::filesystem;
using config::JsonValue;

namespace {

// Keeps a name to a single path component: 'a/b' would put its document into another directory.
bool is_file_name(std::string_view name) {
  // The length 2 is given explicitly because a view built from the bare literal would end at the
  // NUL and search for '/' alone.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The slash is added only where it is missing, so 'cat' and 'cat/' both give 'cat/t.json' for t.
// An empty dir gives a path relative to the working directory.
std::string json_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  path += ".json";
  return path;
}

// Writes path + ".tmp" and moves it over path, flushed unless RIVUL_STATE_FSYNC
// says otherwise, so that path holds either the old or the new document.
void write_file_atomic(const std::string& path, std::string_view text) {
  // The temporary file lies beside its target, which keeps the rename within one directory; a
  // rename across file systems would fail.
  state::detail::write_fsync_rename(path, path + ".tmp", reinterpret_cast<const std::byte*>(text.data()),
                                    text.size());
}

std::string read_file(const fs::path& path) {
  // Binary mode hands the bytes to the parser unchanged, without line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("catalog: cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

JsonValue column_json(const ColumnSpec& c) {
  JsonValue::Object o;
  o["name"] = c.name;
  // The type is stored as SQL text, so what arrow_to_sql_type_string writes has to be something
  // stored_type_from_string can read back.
  o["type"] = arrow_to_sql_type_string(*c.type);
  return JsonValue(std::move(o));
}

JsonValue columns_json(const std::vector<ColumnSpec>& columns) {
  JsonValue::Array a;
  a.reserve(columns.size());
  for (const auto& c : columns) a.push_back(column_json(c));
  return JsonValue(std::move(a));
}

JsonValue properties_json(const PropertyMap& properties) {
  JsonValue::Object o;
  for (const auto& [k, v] : properties) o[k] = v;
  return JsonValue(std::move(o));
}

JsonValue strings_json(const std::vector<std::string>& strings) {
  JsonValue::Array a(strings.begin(), strings.end());
  return JsonValue(std::move(a));
}

// The caller must have checked that the value is an object. The pointer leads into the document
// and is valid only while that lives; null means the key is missing.
const JsonValue* stored_member(const JsonValue& object, std::string_view key) {
  const auto& o = object.get<JsonValue::Object>();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// A missing member and one of another type both give null, so a name stored as a number is
// reported as missing.
const std::string* stored_string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = stored_member(object, key);
  return v != nullptr && v->is<std::string>() ? &v->get<std::string>() : nullptr;
}

PropertyMap read_properties(const JsonValue& doc) {
  PropertyMap out;
  const JsonValue* p = stored_member(doc, "properties");
  // A document without properties is accepted as having none, but a value of the wrong shape is
  // refused rather than dropped.
  if (p == nullptr) return out;
  if (!p->is<JsonValue::Object>()) throw std::runtime_error("catalog: properties must be an object");
  for (const auto& [k, v] : p->get<JsonValue::Object>()) {
    if (!v.is<std::string>()) throw std::runtime_error("catalog: property values must be strings");
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

std::vector<std::string> read_strings(const JsonValue& doc, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* v = stored_member(doc, key);
  // More lenient than read_properties: a missing member or one that is not an array reads as an
  // empty list.
  if (v == nullptr || !v->is<JsonValue::Array>()) return out;
  for (const auto& e : v->get<JsonValue::Array>()) out.push_back(e.get<std::string>());
  return out;
}

// The ".json" files directly in dir, in byte order of their names.
std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The regular-file test passes over the models and functions directories. A temporary file
    // left by an interrupted write is passed over too, since the extension of 't.json.tmp' is
    // '.tmp'.
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // A directory is iterated in no specified order; sorting makes the load order, and the first
  // error reported, the same on each run.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

// Every object is read from the one file its name gives. A file holding
// another name (a copy left beside the original, a hand-renamed file) would
// otherwise decide by the order of the file names which record wins.
void check_loaded_name(std::string_view kind, const std::string& name, const fs::path& file) {
  // This test comes first because the name is used below to build a path.
  if (!is_file_name(name)) {
    throw std::runtime_error("catalog: " + std::string(kind) + " name '" + shown_name(name) + "' in " +
                             file.string() + " cannot serve as a file name in the catalog directory");
  }
  // stem removes only the last extension, so a table named 'a.b' matches its file 'a.b.json'.
  if (file.stem().native() == name) return;
  const fs::path own = file.parent_path() / (name + ".json");
  // Both remaining cases are errors, and this decides which advice to give. If 'copy.json' holds
  // 'orders' and 'orders.json' exists, one of the two must go; if it does not exist, the file was
  // probably renamed and can be named back.
  if (fs::exists(own)) {
    throw std::runtime_error("catalog: " + std::string(kind) + " '" + name + "' is named by two files, " +
                             own.string() + " and " + file.string() + "; remove the one that is not its file");
  }
  throw std::runtime_error("catalog: " + file.string() + " holds " + std::string(kind) + " '" + name +
                           "', whose file is " + own.string() + "; rename or remove it");
}

}  // namespace

// ---- paths and persistence

namespace {

// Creates a catalog directory with its missing parents, each new one flushed
// into its parent.
void create_catalog_directory(const fs::path& dir) {
  std::error_code ec;
  // The failure comes back in ec and is thrown as an error that names the directory.
  state::create_directories_durably(dir, ec);
  if (ec) throw fs::filesystem_error("catalog: cannot create directory", dir, ec);
}

}  // namespace

// Tables lie directly in the persistence directory, models and functions in directories below it,
// so a table and a model of the same name do not share a file.
std::string Catalog::models_dir_() const { return (fs::path(persistence_dir_) / "models").string(); }
std::string Catalog::functions_dir_() const {
  return (fs::path(persistence_dir_) / "functions").string();
}

// An empty persistence_dir_ means that nothing is written, so then any name will do. The persist_
// methods build their paths without this test, so a caller has to make it before them.
void Catalog::check_persistable_name_(std::string_view kind, std::string_view name) const {
  if (persistence_dir_.empty() || is_file_name(name)) return;
  throw TranslationError("cannot persist " + std::string(kind) + " '" + shown_name(name) +
                             "': its name cannot serve as a file name in the catalog directory "
                             "(it is empty, '.' or '..', or contains '/' or a NUL character)",
                         0);
}

void Catalog::persist_table_(const TableDef& table) const {
  if (persistence_dir_.empty()) return;
  // The directory must exist before the temporary file can be written into it. It is ensured on
  // each write, so the first object stored creates it.
  create_catalog_directory(fs::path(persistence_dir_));
  write_file_atomic(json_path(persistence_dir_, table.name), to_json(table));
}

void Catalog::persist_model_(const ModelDef& model) const {
  if (persistence_dir_.empty()) return;
  // Creating the models directory also creates the persistence directory above it when that is
  // missing.
  create_catalog_directory(fs::path(models_dir_()));
  write_file_atomic(json_path(models_dir_(), model.name), to_json(model));
}

void Catalog::persist_function_(const FunctionDef& function) const {
  if (persistence_dir_.empty()) return;
  create_catalog_directory(fs::path(functions_dir_()));
  write_file_atomic(json_path(functions_dir_(), function.name), to_json(function));
}

void Catalog::unpersist_(const std::string& dir, std::string_view name) const {
  // A name that cannot be a file name is skipped without an error, so that 'a/b' does not remove a
  // document from a directory below.
  if (persistence_dir_.empty() || !is_file_name(name)) return;
  state::remove_file_durably(json_path(dir, name));
}

// ---- documents

std::string Catalog::to_json(const TableDef& table) {
  JsonValue::Object doc;
  doc["columns"] = columns_json(table.columns);
  doc["name"] = table.name;
  // primary_key is not written as a member of its own: it is contained in the properties, and a
  // second copy could disagree with them.
  doc["properties"] = properties_json(table.properties);
  return JsonValue(std::move(doc)).serialize(2);
}

std::string Catalog::to_json(const ModelDef& model) {
  JsonValue::Object doc;
  doc["input_columns"] = columns_json(model.input_columns);
  doc["name"] = model.name;
  doc["output_columns"] = columns_json(model.output_columns);
  doc["properties"] = properties_json(model.properties);
  return JsonValue(std::move(doc)).serialize(2);
}

std::string Catalog::to_json(const FunctionDef& f) {
  JsonValue::Object doc;
  doc["arg_names"] = strings_json(f.arg_names);
  doc["arg_types"] = strings_json(f.arg_types);
  doc["definitions"] = strings_json(f.definitions);
  // Left out for a scalar function; function_from_json reads the missing member back as empty, so
  // the record survives the round trip.
  if (!f.kind.empty()) doc["kind"] = f.kind;
  doc["language"] = f.language;
  doc["module_b64"] = f.module_b64;
  doc["name"] = f.name;
  doc["return_type"] = f.return_type;
  return JsonValue(std::move(doc)).serialize(2);
}

// Only the name is required. Missing columns or properties read as empty, while ones of the wrong
// shape are refused.
TableDef Catalog::from_json(std::string_view text) {
  const JsonValue doc = config::parse(text);
  if (!doc.is<JsonValue::Object>()) throw std::runtime_error("catalog: TableDef JSON must be an object");
  const std::string* name = stored_string_member(doc, "name");
  if (name == nullptr) throw std::runtime_error("catalog: TableDef JSON missing name");
  TableDef table;
  table.name = *name;
  if (const JsonValue* cols = stored_member(doc, "columns")) {
    if (!cols->is<JsonValue::Array>()) throw std::runtime_error("catalog: columns must be an array");
    for (const auto& c : cols->get<JsonValue::Array>()) {
      // Tested before the members are looked up, since stored_member takes the value as an object
      // without checking.
      if (!c.is<JsonValue::Object>()) throw std::runtime_error("catalog: column entry must be an object");
      const std::string* cname = stored_string_member(c, "name");
      if (cname == nullptr) throw std::runtime_error("catalog: column missing name");
      const std::string* ctype = stored_string_member(c, "type");
      if (ctype == nullptr) throw std::runtime_error("catalog: column missing type");
      table.columns.push_back({*cname, stored_type_from_string(*ctype)});
    }
  }
  // The options are taken as stored. check_table_options is not run here, so a stored table is not
  // refused on load for an option that CREATE TABLE would refuse.
  table.properties = read_properties(doc);
  // Must follow the assignment of properties, which it reads.
  detail::lift_typed_fields(table);
  return table;
}

ModelDef Catalog::model_from_json(std::string_view text) {
  const JsonValue doc = config::parse(text);
  if (!doc.is<JsonValue::Object>()) throw std::runtime_error("catalog: ModelDef JSON must be an object");
  const std::string* name = stored_string_member(doc, "name");
  if (name == nullptr) throw std::runtime_error("catalog: ModelDef JSON missing name");
  ModelDef model;
  model.name = *name;
  // Shared by the input and output lists. A missing list leaves out empty, and an error in either
  // one ends the whole read.
  auto read_columns = [&](std::string_view key, std::vector<ColumnSpec>& out) {
    const JsonValue* cols = stored_member(doc, key);
    if (cols == nullptr) return;
    if (!cols->is<JsonValue::Array>()) throw std::runtime_error("catalog: model columns must be an array");
    for (const auto& c : cols->get<JsonValue::Array>()) {
      // An entry that is not an object gives two null pointers and so falls into the same error as
      // one without a name or type.
      const std::string* cname = c.is<JsonValue::Object>() ? stored_string_member(c, "name") : nullptr;
      const std::string* ctype = c.is<JsonValue::Object>() ? stored_string_member(c, "type") : nullptr;
      if (cname == nullptr || ctype == nullptr) {
        throw std::runtime_error("catalog: model column must have string name + type");
      }
      out.push_back({*cname, stored_type_from_string(*ctype)});
    }
  };
  read_columns("input_columns", model.input_columns);
  read_columns("output_columns", model.output_columns);
  model.properties = read_properties(doc);
  return model;
}

FunctionDef Catalog::function_from_json(std::string_view text) {
  const JsonValue doc = config::parse(text);
  if (!doc.is<JsonValue::Object>()) {
    throw std::runtime_error("catalog: FunctionDef JSON must be an object");
  }
  const std::string* name = stored_string_member(doc, "name");
  if (name == nullptr) throw std::runtime_error("catalog: FunctionDef JSON missing name");
  // The name and the language are required; the members read below fall back to empty when they
  // are missing.
  const std::string* language = stored_string_member(doc, "language");
  if (language == nullptr) throw std::runtime_error("catalog: FunctionDef JSON missing language");
  FunctionDef f;
  f.name = *name;
  f.language = *language;
  f.arg_names = read_strings(doc, "arg_names");
  f.arg_types = read_strings(doc, "arg_types");
  f.definitions = read_strings(doc, "definitions");
  f.return_type = doc.string_or("return_type", "");
  f.module_b64 = doc.string_or("module_b64", "");
  f.kind = doc.string_or("kind", "");
  return f;
}

// ---- loading

void Catalog::load_from_dir(const std::string& dir) {
  // The old contents go first, so a directory that does not exist yet leaves an empty catalog. If
  // a file is refused later on, the exception leaves the objects loaded before it in place.
  tables_.clear();
  view_queries_.clear();
  table_order_.clear();
  models_.clear();
  model_order_.clear();
  functions_.clear();
  function_order_.clear();

  const fs::path root(dir);
  // A missing directory is a catalog that has stored nothing yet, whereas a plain file in its
  // place is an error.
  if (!fs::exists(root)) return;
  if (!fs::is_directory(root)) {
    throw std::runtime_error("catalog: persistence dir is not a directory: " + dir);
  }
  for (const auto& file : json_files(root)) {
    TableDef table = from_json(read_file(file));
    check_loaded_name("table", table.name, file);
    // Copied before the record is moved from; it serves as the map key and is then moved into the
    // order list.
    std::string name = table.name;
    // check_loaded_name has tied the name to the file name, which is unique in its directory, so
    // emplace does not meet a key that is already there.
    tables_.emplace(name, std::move(table));
    // After a load the order is that of the file names, not the order in which the tables were
    // created.
    table_order_.push_back(std::move(name));
  }
  // is_directory is false for a path that does not exist, so a catalog without stored models
  // passes on to the functions.
  if (const fs::path models = root / "models"; fs::is_directory(models)) {
    for (const auto& file : json_files(models)) {
      ModelDef model = model_from_json(read_file(file));
      check_loaded_name("model", model.name, file);
        std::string name = model.name;
      models_.emplace(name, std::move(model));
      model_order_.push_back(std::move(name));
    }
  }
  if (const fs::path functions = root / "functions"; fs::is_directory(functions)) {
    for (const auto& file : json_files(functions)) {
      FunctionDef function = function_from_json(read_file(file));
      check_loaded_name("function", function.name, file);
        // The same copy before the move as for tables, as the record's own name goes with it.
        std::string name = function.name;
      functions_.emplace(name, std::move(function));
      function_order_.push_back(std::move(name));
    }
  }
}

}  // namespace rivul::sql
