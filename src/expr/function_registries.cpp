/*
 * Keeps process-wide tables that map a name to a callable: scalar and aggregate functions, UDF
 * language loaders, asynchronous functions, table functions and model providers. Registration
 * refuses a missing required callable before it takes the table's mutex, and a second registration
 * under the same name replaces the first. Lookups copy the entry out under the lock, so a caller
 * can go on using it after the name is removed or replaced. Loaders, packagers and model factories
 * run only after the lock is released. The scalar table also counts its changes, which lets
 * expression nodes cache a lookup and notice when it is out of date.
 */
#include <algorithm>
#include <stdexcept>

#include "async/pass_on_resume.h"
#include "columnar/type.h"

#include "expr/agg_function_registry.h"
#include "expr/async_function_registry.h"
#include "expr/model_provider_registry.h"
#include "expr/ptf_registry.h"
#include "expr/scalar_function_registry.h"
#include "expr/udf_language_registry.h"

namespace rivul {

namespace {

// Takes no lock, so the caller must hold the mutex that guards the map. Keys come out in the map's
// own iteration order.
template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

// The caller must hold the map's mutex. A null result means either that the name is unknown or
// that its entry was stored with a null type, so it cannot serve as a test for existence.
template <typename Map>
std::shared_ptr<columnar::DataType> return_type_in(const Map& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second.return_type;
}

}  // namespace

// The function-local static is built on the first call, and the language makes that initialisation
// happen once even when several threads arrive together.
ScalarFunctionRegistry& ScalarFunctionRegistry::global() {
  static ScalarFunctionRegistry registry;
  return registry;
}

void ScalarFunctionRegistry::register_function(std::string name, std::shared_ptr<columnar::DataType> return_type,
                                               Function function, std::shared_ptr<const Body> body) {
  // Throws before the table or the generation is touched, so a refused registration leaves an
  // earlier function of that name in force.
  if (!function) throw std::runtime_error("ScalarFunctionRegistry: null function for '" + name + "'");
  std::lock_guard lock(mutex_);
  entries_[std::move(name)] = Entry{std::move(return_type), std::move(function), std::move(body)};
  // Bumped while the mutex is still held, so lookup_current cannot pair the new entry with the old
  // number. Replacing a function counts as a change too: going from generation 4 to 5 makes
  // OpNode::call_registered drop what it bound at 4.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<ScalarFunctionRegistry::Entry> ScalarFunctionRegistry::lookup(const std::string& name) const {
  return lookup_current(name).first;
}

// Returns the entry together with the generation it belongs to, both read under one lock. A miss
// carries the generation as well, so the caller can cache "not registered" until the table next
// changes.
std::pair<std::optional<ScalarFunctionRegistry::Entry>, std::uint64_t> ScalarFunctionRegistry::lookup_current(
    const std::string& name) const {
  std::lock_guard lock(mutex_);
  // Relaxed is enough here because the writers in this file change the counter while holding the
  // same mutex.
  const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
  auto it = entries_.find(name);
  if (it == entries_.end()) return {std::nullopt, generation};
  return {it->second, generation};
}

std::shared_ptr<columnar::DataType> ScalarFunctionRegistry::return_type(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return return_type_in(entries_, name);
}

std::vector<std::string> ScalarFunctionRegistry::names() const {
  std::lock_guard lock(mutex_);
  return keys_of(entries_);
}

bool ScalarFunctionRegistry::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Removing an unknown name leaves the generation alone, so bindings cached by expression nodes
  // stay valid and no needless lookups follow.
  if (entries_.erase(name) == 0) return false;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

AggFunctionRegistry& AggFunctionRegistry::global() {
  static AggFunctionRegistry registry;
  return registry;
}

void AggFunctionRegistry::register_function(std::string name, Entry entry) {
  // Just these three callables are checked; whatever else the entry holds is stored as given.
  if (!entry.init || !entry.accumulate || !entry.finalize) {
    throw std::runtime_error("AggFunctionRegistry: init, accumulate and finalize are required for '" + name + "'");
  }
  std::lock_guard lock(mutex_);
  entries_[std::move(name)] = std::move(entry);
}

std::optional<AggFunctionRegistry::Entry> AggFunctionRegistry::lookup(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// The answer can be out of date as soon as the lock is released. Code that needs the entry should
// call lookup and test the optional rather than ask here first.
bool AggFunctionRegistry::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(name);
}

std::shared_ptr<columnar::DataType> AggFunctionRegistry::return_type(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return return_type_in(entries_, name);
}

std::vector<std::string> AggFunctionRegistry::names() const {
  std::lock_guard lock(mutex_);
  return keys_of(entries_);
}

void AggFunctionRegistry::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  entries_.erase(name);
}

// Matches exact, case-sensitive spellings: "string" and "utf8" give the same type, while "Int64"
// throws.
std::shared_ptr<columnar::DataType> udf_type_from_wire_name(const std::string& name) {
  if (name == "int64") return columnar::int64();
  if (name == "int32") return columnar::int32();
  if (name == "double") return columnar::float64();
  if (name == "float") return columnar::float32();
  if (name == "string" || name == "utf8") return columnar::utf8();
  throw std::runtime_error("UDF deploy: unsupported wire type name '" + name + "'");
}

UdfLanguageRegistry& UdfLanguageRegistry::global() {
  static UdfLanguageRegistry registry;
  return registry;
}

// Languages registered without the flag count as not running native code.
void UdfLanguageRegistry::register_language(std::string name, Loader loader, Packager packager) {
  register_language(std::move(name), std::move(loader), std::move(packager), false);
}

// The loader is required but the packager may be empty, in which case package returns no bytes for
// the language.
void UdfLanguageRegistry::register_language(std::string name, Loader loader, Packager packager, bool native_code) {
  if (!loader) throw std::runtime_error("UdfLanguageRegistry: null loader for '" + name + "'");
  std::lock_guard lock(mutex_);
  languages_[std::move(name)] = Language{std::move(loader), std::move(packager), native_code};
}

// False covers both an unknown language and a known one without the flag, so it does not show that
// the language is registered.
bool UdfLanguageRegistry::runs_native_code(const std::string& language) const {
  std::lock_guard lock(mutex_);
  const auto it = languages_.find(language);
  return it != languages_.end() && it->second.native_code;
}

void UdfLanguageRegistry::load(const std::string& language, const FunctionDecl& decl) const {
  // The loader is copied so that it can run without the mutex, which register_language would lock
  // again if the loader called it. The copy also survives a replacement of the language during the
  // call.
  Loader loader;
  {
    std::lock_guard lock(mutex_);
    auto it = languages_.find(language);
    if (it == languages_.end()) {
      throw std::runtime_error("CREATE FUNCTION: no loader registered for LANGUAGE '" + language +
                               "' (is the impl built? e.g. wasm needs -DRIVUL_WITH_WASM=ON)");
    }
    loader = it->second.loader;
  }
  // A loader may register into other registries, or another language.
  loader(decl);
}

std::vector<std::uint8_t> UdfLanguageRegistry::package(const std::string& language, const FunctionDecl& decl) const {
  Packager packager;
  {
    std::lock_guard lock(mutex_);
    auto it = languages_.find(language);
    // Unlike load, an unknown language is no error here: it gives the same empty result as a
    // language without a packager.
    if (it == languages_.end() || !it->second.packager) return {};
    packager = it->second.packager;
  }
  return packager(decl);
}

namespace sql {

AsyncFunctionRegistry& AsyncFunctionRegistry::global() {
  static AsyncFunctionRegistry registry;
  return registry;
}

void AsyncFunctionRegistry::register_function(std::string name, Function function) {
  if (!function) {
    throw std::invalid_argument("AsyncFunctionRegistry::register_function: null function for '" + name + "'");
  }
  std::lock_guard lock(mutex_);
  // The null batch form makes lookup_batch return an empty function for this name. Registering a
  // row function over a batch one therefore drops the batch form.
  functions_[std::move(name)] = Entry{std::move(function), nullptr};
}

namespace {

// The one row of a batch call made with one row.
async::Task<Row> only_row(async::Task<std::vector<Row>> call, std::string name) {
  if (!call.valid()) throw std::logic_error("rivul::async::Task::get(): empty task");
  while (!call.done()) co_await async::PassOnResume<std::vector<Row>>{call.handle()};
  // The loop above ends only once the call is done, so its result is ready to be taken here.
  std::vector<Row> rows = call.get();
  // One row in must give exactly one row out. An empty result would leave front() with nothing to
  // refer to, and a second row would be lost silently.
  if (rows.size() != 1) {
    throw std::runtime_error("asynchronous function '" + name + "' gave " + std::to_string(rows.size()) +
                             " rows for a batch of 1");
  }
  co_return std::move(rows.front());
}

}  // namespace

void AsyncFunctionRegistry::register_batch_function(std::string name, BatchFunction function) {
  if (!function) {
    throw std::invalid_argument("AsyncFunctionRegistry::register_batch_function: null function for '" + name + "'");
  }
  // The row form is derived from the batch form, so lookup and lookup_batch both work for the
  // name. The lambda copies function and name because both are moved into the table below. The
  // span points at the caller's row, which must stay alive for as long as the batch function reads
  // it.
  Function row = [function, name](const Row& input) { return only_row(function(std::span<const Row>(&input, 1)), name); };
  std::lock_guard lock(mutex_);
  functions_[std::move(name)] = Entry{std::move(row), std::move(function)};
}

// An unknown name gives an empty function, not an exception, so test the result before calling it.
AsyncFunctionRegistry::Function AsyncFunctionRegistry::lookup(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = functions_.find(name);
  return it == functions_.end() ? Function() : it->second.row;
}

AsyncFunctionRegistry::BatchFunction AsyncFunctionRegistry::lookup_batch(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = functions_.find(name);
  // Empty for an unknown name and also for one registered with a row function alone; contains
  // tells the two apart.
  return it == functions_.end() ? BatchFunction() : it->second.batch;
}

bool AsyncFunctionRegistry::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return functions_.contains(name);
}

std::vector<std::string> AsyncFunctionRegistry::names() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    out = keys_of(functions_);
  }
  // Sorted so that the order does not depend on the map. This works on a private copy, after the
  // lock is released.
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t AsyncFunctionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return functions_.size();
}

PtfRegistry& PtfRegistry::global() {
  static PtfRegistry registry;
  return registry;
}

void PtfRegistry::register_function(std::string name, Entry entry) {
  if (!entry.factory) {
    throw std::invalid_argument("PtfRegistry::register_function: null factory for '" + name + "'");
  }
  // Every column must have a type because output_schema passes it on without a check. Validation
  // comes before the store, so a bad entry does not displace a good one.
  for (const auto& column : entry.output_columns) {
    if (!column.type) {
      throw std::invalid_argument("PtfRegistry::register_function: output column '" + column.name + "' of '" +
                                  name + "' has no type");
    }
  }
  std::lock_guard lock(mutex_);
  entries_[std::move(name)] = std::move(entry);
}

std::optional<PtfRegistry::Entry> PtfRegistry::lookup(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool PtfRegistry::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(name);
}

std::shared_ptr<columnar::Schema> PtfRegistry::output_schema(const std::string& name) const {
  columnar::FieldVector fields;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    // Null means the name is unknown; a registered function without output columns gives a schema
    // with no fields instead.
    if (it == entries_.end()) return nullptr;
    fields.reserve(it->second.output_columns.size());
    for (const auto& column : it->second.output_columns) fields.push_back(columnar::field(column.name, column.type));
  }
  return columnar::schema(std::move(fields));
}

void PtfRegistry::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  entries_.erase(name);
}

ModelProviderRegistry& ModelProviderRegistry::global() {
  static ModelProviderRegistry registry;
  return registry;
}

void ModelProviderRegistry::register_provider(std::string name, Factory factory) {
  if (!factory) {
    throw std::invalid_argument("ModelProviderRegistry::register_provider: null factory for '" + name + "'");
  }
  std::lock_guard lock(mutex_);
  factories_[std::move(name)] = std::move(factory);
}

// Calls the factory anew each time and caches nothing. The factory runs on a copy, outside the
// lock, so it may itself use this registry.
std::shared_ptr<ModelProvider> ModelProviderRegistry::create(const std::string& name, const Options& options) const {
  Factory factory;
  {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(name);
    if (it == factories_.end()) {
      throw std::runtime_error("ML_PREDICT: model provider '" + name +
                               "' is not registered (is its implementation linked / installed?)");
    }
    factory = it->second;
  }
  return factory(options);
}

bool ModelProviderRegistry::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return factories_.contains(name);
}

void ModelProviderRegistry::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  factories_.erase(name);
}

}  // namespace sql

}  // namespace rivul
