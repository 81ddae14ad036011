// collect_sink_row: SQL rows become Arrow batches in the collect queue of
// their table, in the engine that submitted the job.

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/arrow_batcher.h"
#include "embed/collect.h"
#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "plugin/plugin.h"
#include "runtime/base/bounded_channel.h"
#include "sql/rows/row.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_wire_batcher.h"

namespace rivul::embed {

namespace {

class CollectSink final : public Sink<sql::Row> {
 public:
  CollectSink(std::string scope, std::string table, ArrowBatcher<sql::Row> batcher, bool changelog)
      : scope_(std::move(scope)), table_(std::move(table)), batcher_(std::move(batcher)), changelog_(changelog) {}

  void open() override {
    auto hub = CollectScopeRegistry::instance().find(scope_);
    if (!hub) {
      throw std::runtime_error("collect sink: engine scope '" + scope_ +
                               "' not found - connector='collect' only works in embedded execution "
                               "(EmbeddedEngine / librivul), not on a cluster");
    }
    {
      std::lock_guard lock(queue_mutex_);
      queue_ = hub->queue(table_);
    }
    queue_->producer_open();
  }

  void close() override {
    if (!queue_) return;
    wake_();
    queue_->producer_close();
    std::lock_guard lock(queue_mutex_);
    queue_.reset();
  }

  // From another thread: a push waiting for the reader to make room goes on.
  void cancel() override {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(queue_mutex_);
    if (queue_) queue_->wake_producers();
  }

  void on_data(const Batch<sql::Row>& batch) override {
    if (batch.empty() || !queue_) return;
    if (!changelog_) {
      push_batch_(batch);
      return;
    }
    // Record batches whose rows were never built take their kinds as a column.
    if (batch.arrow && batch.records.empty()) {
      if (auto kinded = with_row_kinds_(batch.arrow)) {
        const auto rows = static_cast<std::uint64_t>(kinded->num_rows());
        push_batch_(Batch<sql::Row>(std::move(kinded), rows, sql::row_materialize_fn()));
        return;
      }
    }
    Batch<sql::Row> kinds;
    kinds.records.reserve(batch.size());
    for (const auto& record : batch.rows()) {
      Record<sql::Row> copy{record.value, record.event_time, std::nullopt};
      copy.value["row_kind"] = config::JsonValue(sql::row_kind_of(record.value));
      kinds.records.push_back(std::move(copy));
    }
    push_batch_(kinds);
  }

  bool fuses_into_producer() const override { return true; }
  void on_barrier(CheckpointBarrier) override { wake_(); }
  void flush() override { wake_(); }
  void on_input_idle() override { wake_(); }

 private:
  // The stream's reader is woken once per run of batches, and before the
  // stage waits for input.
  static constexpr int kDeferredWakes = OwedWake::kRun;
  void wake_() {
    if (deferred_ == 0) return;
    deferred_ = 0;
    queue_->wake();
  }

  // A batch that cannot be converted fails the stage: the host's stream
  // must never end cleanly with rows missing.
  void push_batch_(const Batch<sql::Row>& batch) {
    auto built = batcher_.build(batch);
    if (!built) throw std::runtime_error("collect sink: rows for table '" + table_ + "' could not be converted");
    if (built->num_columns() == 0) throw std::runtime_error("collect sink: table '" + table_ + "': no event-time column");
    // The schema without the event time is made once for each schema seen,
    // not once per batch.
    if (built->schema() != time_schema_ && (time_schema_ == nullptr || !built->schema()->Equals(*time_schema_))) {
      auto without_time = built->schema()->RemoveField(0);
      if (!without_time.ok()) {
        throw std::runtime_error("collect sink: table '" + table_ + "': " + without_time.status().ToString());
      }
      time_schema_ = built->schema();
      schema_ = std::move(without_time).ValueUnsafe();
    }
    columnar::ArrayVector columns(built->columns().begin() + 1, built->columns().end());
    queue_->push_deferring_wake(columnar::RecordBatch::Make(schema_, built->num_rows(), std::move(columns)),
                                &cancelled_);
    if (++deferred_ >= kDeferredWakes) wake_();
  }

  // The batch with a last column "row_kind" holding each row's kind, as
  // the row path writes it; null when a kind is not a text.
  static std::shared_ptr<columnar::RecordBatch> with_row_kinds_(const std::shared_ptr<columnar::RecordBatch>& rb) {
    const columnar::Schema& schema = *rb->schema();
    int found = -1;
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (schema.field(i)->name() == sql::kRowKindColumn) found = i;
    }
    std::shared_ptr<columnar::Array> kinds;
    if (found < 0) {
      columnar::StringBuilder builder;
      for (std::int64_t r = 0; r < rb->num_rows(); ++r) {
        if (!builder.Append("insert").ok()) return nullptr;
      }
      if (!builder.Finish(&kinds).ok()) return nullptr;
    } else {
      kinds = rb->column(found);
      if (kinds->type_id() != columnar::Type::STRING || kinds->null_count() != 0) return nullptr;
    }
    auto added = rb->AddColumn(rb->num_columns(), columnar::field("row_kind", columnar::utf8()), std::move(kinds));
    return added.ok() ? std::move(added).ValueUnsafe() : nullptr;
  }

  std::string scope_;
  std::string table_;
  ArrowBatcher<sql::Row> batcher_;
  // The schema of the last batch built, and the same without its event time.
  std::shared_ptr<columnar::Schema> time_schema_;
  std::shared_ptr<columnar::Schema> schema_;
  bool changelog_;
  std::shared_ptr<CollectQueue> queue_;
  // Guards queue_ against cancel() from another thread; the stage's own
  // thread reads it without.
  std::mutex queue_mutex_;
  std::atomic<bool> cancelled_{false};
  int deferred_ = 0;
};

std::string param(const plugin::BuildContext& ctx, const std::string& name) {
  auto resolved = ctx.resolve_param("collect_sink_row", name);
  return resolved ? std::move(resolved->value) : std::string();
}

std::shared_ptr<Sink<sql::Row>> make_collect_sink(const plugin::BuildContext& ctx) {
  std::string scope = param(ctx, "collect_scope");
  std::string table = param(ctx, "collect_table");
  if (scope.empty()) {
    throw std::runtime_error(
        "collect_sink_row: no 'collect_scope' - connector='collect' only works in embedded execution "
        "(EmbeddedEngine / librivul)");
  }
  if (table.empty()) throw std::runtime_error("collect_sink_row: 'collect_table' is required");
  const bool changelog = param(ctx, "collect_changelog") == "true";
  auto batcher = sql::make_row_columnar_arrow_batcher(collect_columns(param(ctx, "schema_columns"), changelog));
  return std::make_shared<CollectSink>(std::move(scope), std::move(table), std::move(batcher), changelog);
}

}  // namespace

void install_collect_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugin::PluginRegistry registry;
    registry.register_sink<sql::Row>("collect_sink_row", make_collect_sink);
  });
}

}  // namespace rivul::embed
