#include "cluster/operator_registry.h"

#include <utility>

#include "cluster/registry_detail.h"
#include "logging/logging.h"

namespace rivul::cluster {

namespace {

void note_replacement(const char* kind, const std::string& type) {
  log::info("registry.replace", std::string("a ") + kind + " factory for '" + type +
                                    "' was already registered and has been REPLACED; latest registration wins");
}

}  // namespace

OperatorRegistry& OperatorRegistry::default_instance() {
  static OperatorRegistry instance;
  return instance;
}

void OperatorRegistry::register_source(std::string type, SourceFactory factory) {
  std::lock_guard lock(mu_);
  if (detail::put_entry(sources_, std::tuple(type, factory.out_channel), std::move(factory))) {
    note_replacement("source", type);
  }
}

void OperatorRegistry::register_operator(std::string type, OperatorFactory factory) {
  std::lock_guard lock(mu_);
  if (detail::put_entry(operators_, std::tuple(type, factory.in_channel, factory.out_channel), std::move(factory))) {
    note_replacement("operator", type);
  }
}

void OperatorRegistry::register_sink(std::string type, SinkFactory factory) {
  std::lock_guard lock(mu_);
  if (detail::put_entry(sinks_, std::tuple(type, factory.in_channel), std::move(factory))) {
    note_replacement("sink", type);
  }
}

std::shared_ptr<const SourceFactory> OperatorRegistry::find_source(const std::string& type,
                                                                   const std::string& out) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto found = detail::find_entry(r->sources_, std::tie(type, out))) return found;
  }
  return nullptr;
}

std::shared_ptr<const OperatorFactory> OperatorRegistry::find_operator(const std::string& type,
                                                                       const std::string& in,
                                                                       const std::string& out) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto found = detail::find_entry(r->operators_, std::tie(type, in, out))) return found;
  }
  return nullptr;
}

std::shared_ptr<const SinkFactory> OperatorRegistry::find_sink(const std::string& type,
                                                               const std::string& in) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto found = detail::find_entry(r->sinks_, std::tie(type, in))) return found;
  }
  return nullptr;
}

bool OperatorRegistry::knows_type(const std::string& type) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (detail::has_type(r->sources_, type) || detail::has_type(r->operators_, type) ||
        detail::has_type(r->sinks_, type)) {
      return true;
    }
  }
  return false;
}

}  // namespace rivul::cluster
