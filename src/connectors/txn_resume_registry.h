#pragma once

// Resolvers of staged external transactions. A transactional sink keeps, for
// every checkpoint whose commit is outstanding, a handle of its staged
// transaction in operator state; after a failure the coordinator asks the
// resolver the handle names whether that transaction was committed. The
// connector plugins that stage handles register their resolvers here; the
// library registers none.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace rivul::connectors {

// A resolver's verdict. `committed` wins over everything else; otherwise
// `transport_inconclusive` asks to be asked again later, and neither means
// the transaction is known not to be committed.
struct InDoubtResolution {
  bool committed = false;
  std::string detail;
  bool transport_inconclusive = false;
};

using InDoubtResolver = std::function<InDoubtResolution(const std::string& handle)>;

class TxnResumeRegistry {
 public:
  static TxnResumeRegistry& instance();

  // A second registration under a name replaces the first.
  void register_resolver(const std::string& name, InDoubtResolver resolver);
  // A copy of the resolver, so the caller runs it without the registry lock.
  std::optional<InDoubtResolver> find(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, InDoubtResolver> resolvers_;
};

}  // namespace rivul::connectors
