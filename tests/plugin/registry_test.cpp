/*
 * Registers sources, sinks, operators, types and key extractors through PluginRegistry and checks
 * what reaches the registries behind it. Element types come first, because the other registrations
 * need the channel name of their type; a source, sink or operator then lands in the runner,
 * operator and graph-builder registries together. Most tests give the facade a job's own
 * registries, either empty or layered over the process-wide ones, while those that use the
 * process-wide registries share them and the global log with the rest of the binary. The last test
 * takes a codec-based Arrow batcher through a round trip.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/dag_builder_registry.h"
#include "cluster/key_extractor_registry.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "cluster/selector_registry.h"
#include "cluster/side_output_attacher_registry.h"
#include "cluster/type_registry.h"
#include "common/error_of.h"
#include "logging/log_buffer.h"
#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "plugin/plugin_impl.h"

namespace rivul {

// A plugin's own element type.
struct Celsius {
  double degrees = 0;
};

// A Celsius owns no memory outside itself, so there is nothing to count. The specialisation has to
// stand in the enclosing namespace and before the first use that would instantiate the general
// template for Celsius.
template <>
struct ValueRetainedBytes<Celsius> {
  static std::uint64_t of(const Celsius&) noexcept { return 0; }
};

namespace plugin {
namespace {

using rivul::testing::error_of;

// The encoding is the raw memory of the double in the byte order of the machine, which is enough
// for a round trip inside one process.
Codec<Celsius> celsius_codec() {
  Codec<Celsius> codec;
  codec.encode = [](const Celsius& c) {
    Bytes out(sizeof(double));
    std::memcpy(out.data(), &c.degrees, sizeof(double));
    return out;
  };
  codec.decode = [](std::span<const std::byte> in) -> std::optional<Celsius> {
    // The length is checked before the copy, since memcpy would read past the end of a shorter
    // input. A longer input is refused too and not cut off.
    if (in.size() != sizeof(double)) return std::nullopt;
    Celsius c;
    std::memcpy(&c.degrees, in.data(), sizeof(double));
    return c;
  };
  return codec;
}

// The seven registries of one job, each over the process-wide one (or over
// none, for a registry set that knows nothing).
struct JobRegistries {
  // Each registry gets the process-wide one of its kind as the place to look when it has no entry
  // itself. With false there is no such fallback, so a test starts from nothing, whatever other
  // tests have registered in the process.
  explicit JobRegistries(bool over_process = true)
      : types(over_process ? &cluster::TypeRegistry::default_instance() : nullptr),
        runners(over_process ? &cluster::RunnerRegistry::default_instance() : nullptr),
        selectors(over_process ? &cluster::SelectorRegistry::default_instance() : nullptr),
        key_extractors(over_process ? &cluster::KeyExtractorRegistry::default_instance() : nullptr),
        side_output_attachers(over_process ? &cluster::SideOutputAttacherRegistry::default_instance() : nullptr),
        operators(over_process ? &cluster::OperatorRegistry::default_instance() : nullptr),
        dag_builders(over_process ? &cluster::DagBuilderRegistry::default_instance() : nullptr) {}

  // The facade gets the addresses of the members, so this object must outlive it and must not be
  // moved meanwhile. Several facades may be made over the same registries; they share the entries,
  // but each keeps its own codecs.
  PluginRegistry facade() {
    return PluginRegistry(&types, &runners, &selectors, &key_extractors, &side_output_attachers, &operators,
                          &dag_builders);
  }

  cluster::TypeRegistry types;
  cluster::RunnerRegistry runners;
  cluster::SelectorRegistry selectors;
  cluster::KeyExtractorRegistry key_extractors;
  cluster::SideOutputAttacherRegistry side_output_attachers;
  cluster::OperatorRegistry operators;
  cluster::DagBuilderRegistry dag_builders;
};

// These factories return null, which does no harm at registration because the factory is only
// stored then. The null matters once something is built from it.
std::shared_ptr<Source<std::int64_t>> no_source(const BuildContext&) { return nullptr; }
std::shared_ptr<Sink<std::string>> no_sink(const BuildContext&) { return nullptr; }
template <typename In, typename Out>
std::shared_ptr<Operator<In, Out>> no_operator(const BuildContext&) {
  return nullptr;
}

TEST(PluginRegistry, ElementTypesMustBeRegisteredFirst) {
  // Without the process-wide registries beneath, not even int64 is known, so every call below has
  // to stop at its type check.
  JobRegistries job(false);
  PluginRegistry registry = job.facade();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"source", [&] { registry.register_source<std::int64_t>("s", no_source); },
       "register_source<T>: T not registered (call register_type<T>(name, codec) first)"},
      {"sink", [&] { registry.register_sink<std::string>("k", no_sink); },
       "register_sink<T>: T not registered (call register_type<T>(name, codec) first)"},
      {"operator, neither type", [&] { registry.register_operator<std::int64_t, std::string>("o", no_operator<std::int64_t, std::string>); },
       "register_operator<In, Out>: In not registered (call register_type<In> first)"},
      {"key extractor", [&] { registry.register_key_extractor<std::int64_t>("key", [](const std::int64_t& v) { return v; }); },
       "register_key_extractor<T>: T not registered (call register_type<T> first)"},
      {"columnar key extractor",
       [&] { registry.register_columnar_key_extractor<std::int64_t>("key", [](const Batch<std::int64_t>&) { return std::nullopt; }); },
       "register_columnar_key_extractor<T>: T not registered (call register_type<T> first)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of<std::runtime_error>(c.call), c.error);
  }

  // With In known, the same operator call gets one step further and now fails on Out.
  registry.register_type<std::int64_t>("int64", int64_codec(), int64_arrow_batcher());
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              registry.register_operator<std::int64_t, std::string>("o", no_operator<std::int64_t, std::string>);
            }),
            "register_operator<In, Out>: Out not registered (call register_type<Out> first)");
  // A refused registration leaves nothing behind.
  EXPECT_EQ(job.runners.find_operator("o", "int64", "string"), nullptr);
  // An operator is entered in three registries, so all three are checked: the types must be
  // verified before the first of them is written, or a refusal would leave a partial entry.
  EXPECT_EQ(job.operators.find_operator("o", "int64", "string"), nullptr);
  EXPECT_EQ(job.dag_builders.find("o"), nullptr);

  // The source refused at the top of the test is accepted once its type is known, so a failed
  // attempt does not use up the name.
  registry.register_source<std::int64_t>("s", no_source);
  EXPECT_NE(job.runners.find_source("s", "int64"), nullptr);
  EXPECT_NE(job.operators.find_source("s", "int64"), nullptr);
  EXPECT_NE(job.dag_builders.find("s"), nullptr);
}

TEST(PluginRegistry, ReplayDriversComeWithTheCodecsOfTheSameFacade) {
  JobRegistries job(false);
  PluginRegistry with_codecs = job.facade();
  with_codecs.register_type<std::int64_t>("int64", int64_codec(), int64_arrow_batcher());
  with_codecs.register_type<std::string>("string", string_codec(), string_arrow_batcher());
  with_codecs.register_operator<std::int64_t, std::string>("to_text", no_operator<std::int64_t, std::string>);
  ASSERT_NE(with_codecs.codec_for<std::int64_t>(), nullptr);
  auto factory = job.operators.find_operator("to_text", "int64", "string");
  // The driver needs codecs for both In and Out to read captured records and is present here
  // because this facade registered both types.
  ASSERT_TRUE(factory->replay);
  // Four zero bytes are no capture file. The error is about the file and not about the factory
  // returning null, so the input is checked before an operator is built.
  const std::byte not_a_capture[4] = {};
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              factory->replay(1, not_a_capture, capture::OpSpecSidecar{"to_text", "int64", "string", "", {}},
                              std::nullopt, 0, false);
            }),
            "replay: not a capture file for op 'to_text'");

  // Another facade over the same registries finds the channels but has no
  // codecs of its own.
  PluginRegistry without = job.facade();
  EXPECT_EQ(without.codec_for<std::int64_t>(), nullptr);
  // The channel names are found in the shared type registry, so the registration succeeds. It
  // replaces the earlier entry as a whole, and the replay driver goes with it.
  without.register_operator<std::int64_t, std::string>("to_text", no_operator<std::int64_t, std::string>);
  EXPECT_FALSE(job.operators.find_operator("to_text", "int64", "string")->replay);
}

TEST(PluginRegistry, ARegistrationReplacesTheLastAndTheFactoryReplacementIsLogged) {
  cluster::ensure_built_ins_registered();
  // Counts only the lines that name this test's source, because the log buffer is shared by the
  // whole process and may hold replacements made by others.
  auto replace_lines = [] {
    std::size_t n = 0;
    for (const auto& r : LogBuffer::global().tail(1024, "", 0, "registry.replace")) {
      n += r.message.find("'test_replaced_source'") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  // A facade made without arguments writes to the process-wide registries, which is why the
  // lookups below go to the default instances.
  PluginRegistry registry;
  registry.register_source<std::int64_t>("test_replaced_source", no_source);
  const auto first = cluster::RunnerRegistry::default_instance().find_source("test_replaced_source", "int64");
  EXPECT_EQ(replace_lines(), 0u);
  registry.register_source<std::int64_t>("test_replaced_source", no_source);
  // A source goes into several registries, yet replacing it gives one log line, not one for each.
  EXPECT_EQ(replace_lines(), 1u);
  EXPECT_NE(cluster::RunnerRegistry::default_instance().find_source("test_replaced_source", "int64"), first);
  ASSERT_EQ(LogBuffer::global().tail(1, "", 0, "registry.replace").back().message,
            "a source factory for 'test_replaced_source' was already registered and has been REPLACED; latest "
            "registration wins");
}

// In a fresh process: the operator registry's first entries are replaced by
// the built-in registration without a word, and a second call changes
// nothing; only a replacement by someone else is worth a log line.
[[noreturn]] void register_the_built_ins_twice() {
  // True only in a process where the built-ins have not been registered yet: the operator registry
  // has its first entries, such as the collecting sink, but not the string filter that comes with
  // the full set. It must be read before the next call, which adds the filter.
  const bool legacy = cluster::OperatorRegistry::default_instance().find_sink("collecting_int64_sink", "int64") &&
                      !cluster::OperatorRegistry::default_instance().find_operator("filter_string_predicate", "string",
                                                                                  "string");
  cluster::ensure_built_ins_registered();
  cluster::ensure_built_ins_registered();
  std::vector<std::string> lines;
  for (const auto& r : LogBuffer::global().tail(1024, "", 0, "registry.replace")) lines.push_back(r.message);
  // Taken after both calls, so it covers the silent replacement by the first and the lack of any
  // effect of the second.
  const bool quiet = lines.empty();
  // A later registration of one of those names is a replacement like any other.
  cluster::OperatorRegistry::default_instance().register_operator(
      "identity_int64", *cluster::OperatorRegistry::default_instance().find_operator("identity_int64", "int64", "int64"));
  // The log is read again in full below, not from where the last read stopped, so the old lines
  // have to go first or they would be counted twice.
  lines.clear();
  for (const auto& r : LogBuffer::global().tail(1024, "", 0, "registry.replace")) lines.push_back(r.message);
  const bool ok = legacy && quiet &&
                  lines == std::vector<std::string>{"a operator factory for 'identity_int64' was already registered "
                                                    "and has been REPLACED; latest registration wins"};
  if (!ok) {
    for (const auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
  }
  // A death test matches its pattern against the standard error of the child process, so the
  // outcome is written there.
  std::fputs(ok ? "replaced quietly\n" : "other replacements\n", stderr);
  // EXPECT_EXIT needs the statement to end the process; returning would count as a failure
  // whatever was printed.
  std::exit(ok ? 0 : 1);
}

TEST(PluginRegistryDeathTest, TheBuiltInsReplaceTheOperatorRegistrysFirstEntriesQuietly) {
  // The threadsafe style starts the test binary anew for the child instead of only forking. A
  // plain fork would inherit the registries of this process, where an earlier test may already
  // have registered the built-ins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(register_the_built_ins_twice(), ::testing::ExitedWithCode(0), "replaced quietly");
}

TEST(PluginRegistry, ANameKeepsTheElementTypesOfItsGraphBuilder) {
  JobRegistries job(false);
  PluginRegistry registry = job.facade();
  registry.register_type<std::int64_t>("int64", int64_codec(), int64_arrow_batcher());
  registry.register_type<std::string>("string", string_codec(), string_arrow_batcher());
  registry.register_source<std::int64_t>("dual", no_source);
  // Kept so that the checks below can tell an untouched graph builder from a replaced one.
  const auto builder = job.dag_builders.find("dual");
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              registry.register_source<std::string>("dual", [](const BuildContext&) -> std::shared_ptr<Source<std::string>> {
                return nullptr;
              });
            }),
            "graph builder 'dual' is already registered for -> int64; registering the name again for -> string would "
            "break the graphs built with it (register it under another name)");
  // The runner registry could hold the name once per channel, but graph builders are found by name
  // alone. The conflict is therefore found before any registry is written, and the string source
  // appears nowhere.
  EXPECT_EQ(job.runners.find_source("dual", "string"), nullptr);
  EXPECT_EQ(job.dag_builders.find("dual"), builder);
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              registry.register_operator<std::int64_t, std::int64_t>("dual", no_operator<std::int64_t, std::int64_t>);
            }),
            "graph builder 'dual' is already registered for -> int64; registering the name again for int64 -> int64 "
            "would break the graphs built with it (register it under another name)");
  // The same element types replace it.
  registry.register_source<std::int64_t>("dual", no_source);
  // With the same element types the second registration wins and installs a new builder.
  EXPECT_NE(job.dag_builders.find("dual"), builder);
}

TEST(PluginRegistry, AJobsPluginRegistersIntoTheJobAndReplacesNoProcessWideName) {
  // The refusals below depend on names that the built-ins hold process-wide, so these must be in
  // place first.
  cluster::ensure_built_ins_registered();
  JobRegistries job;
  PluginRegistry registry = job.facade();

  registry.register_type<Celsius>("test_celsius", celsius_codec());
  // The conversion cuts towards zero, so 21.5 degrees gives the key 21 and -3.5 gives -3.
  registry.register_key_extractor<Celsius>("degrees", [](const Celsius& c) { return std::int64_t(c.degrees); });
  registry.register_sink<std::string>("test_job_sink", no_sink);
  // Each entry is looked up twice, in the job and in the process: the first lookup must find it
  // and the second must not, since a job's registry reads from the process-wide one but does not
  // write to it.
  EXPECT_NE(job.types.find("test_celsius"), nullptr);
  EXPECT_EQ(cluster::TypeRegistry::default_instance().find("test_celsius"), nullptr);
  EXPECT_TRUE(job.key_extractors.find<Celsius>("test_celsius", "degrees"));
  EXPECT_FALSE(cluster::KeyExtractorRegistry::default_instance().find<Celsius>("test_celsius", "degrees"));
  EXPECT_NE(job.runners.find_sink("test_job_sink", "string"), nullptr);
  EXPECT_NE(job.dag_builders.find("test_job_sink"), nullptr);
  EXPECT_EQ(cluster::RunnerRegistry::default_instance().find_sink("test_job_sink", "string"), nullptr);
  EXPECT_EQ(cluster::DagBuilderRegistry::default_instance().find("test_job_sink"), nullptr);

  // Naming the process-wide channel of the very same type keeps the codec
  // for this facade and changes nothing else.
  registry.register_type<std::int64_t>("int64", int64_codec(), int64_arrow_batcher());
  EXPECT_NE(registry.codec_for<std::int64_t>(), nullptr);
  // Both lookups give the same entry, so the job did not get a copy of its own that would hide the
  // process-wide one.
  EXPECT_EQ(job.types.find("int64"), cluster::TypeRegistry::default_instance().find("int64"));

  // The operator case reuses the name of a built-in source, which shows that a name taken by one
  // kind is closed to the others as well. The last case differs from the accepted int64
  // registration above only in its element type: string under the channel int64.
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[&] { registry.register_source<std::int64_t>("int64_range_source", no_source); },
       "register_source<T>: 'int64_range_source' is already registered process-wide; a job's plugin may not replace "
       "it"},
      {[&] { registry.register_sink<std::string>("file_line_sink", no_sink); },
       "register_sink<T>: 'file_line_sink' is already registered process-wide; a job's plugin may not replace it"},
      {[&] { registry.register_operator<std::int64_t, std::int64_t>("int64_range_source", no_operator<std::int64_t, std::int64_t>); },
       "register_operator<In, Out>: 'int64_range_source' is already registered process-wide; a job's plugin may not "
       "replace it"},
      {[&] { registry.register_type<std::string>("int64", string_codec(), string_arrow_batcher()); },
       "register_type<T>: channel 'int64' is already registered process-wide; a job's plugin may not replace it"},
  };
  for (const auto& [call, error] : refused) EXPECT_EQ(error_of<std::runtime_error>(call), error);
  // The job still sees the process-wide source, so the refused one did not slip in over it.
  EXPECT_EQ(job.runners.find_source("int64_range_source", "int64"),
            cluster::RunnerRegistry::default_instance().find_source("int64_range_source", "int64"));
}

TEST(PluginRegistry, AFactoryThatBuildsNothingFailsTheBuildNamingTheType) {
  JobRegistries job(false);
  PluginRegistry registry = job.facade();
  registry.register_type<std::int64_t>("int64", int64_codec(), int64_arrow_batcher());
  registry.register_type<std::string>("string", string_codec(), string_arrow_batcher());
  // All three registrations succeed, as the factories are not run here; the error has to come from
  // the build.
  registry.register_source<std::int64_t>("nothing_source", no_source);
  registry.register_sink<std::string>("nothing_sink", no_sink);
  registry.register_operator<std::int64_t, std::int64_t>("nothing_op", no_operator<std::int64_t, std::int64_t>);

  // The null is turned into an error that names the source, so a bad plugin is reported by name
  // and not met later as a null pointer.
  EXPECT_EQ(error_of<std::runtime_error>([&] { job.operators.find_source("nothing_source", "int64")->build({}); }),
            "the factory of source 'nothing_source' returned no source");
  EXPECT_EQ(error_of<std::runtime_error>([&] { job.operators.find_sink("nothing_sink", "string")->build({}); }),
            "the factory of sink 'nothing_sink' returned no sink");
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { job.operators.find_operator("nothing_op", "int64", "int64")->build({}); }),
            "the factory of operator 'nothing_op' returned no operator");
  Dag dag(16);
  // The graph builder is a second way to the same factory, so it needs the same check.
  EXPECT_EQ(error_of<std::runtime_error>([&] { (*job.dag_builders.find("nothing_source"))(dag, {}, BuildContext{}); }),
            "the factory of source 'nothing_source' returned no source");
  // The build fails before a runner is added, so the graph is not left half built.
  EXPECT_TRUE(dag.runners().empty());
}

TEST(DefaultArrowBatcher, RoundTripsValuesAndEventTimesAndRefusesOtherLayouts) {
  // The batcher is derived from the codec alone: each value travels as its encoded bytes, with the
  // event time beside it.
  const ArrowBatcher<Celsius> batcher = make_auto_arrow_batcher(celsius_codec());
  // The first record has an event time and no partition, the second the reverse, so a missing time
  // has to come back as missing and not as zero.
  Batch<Celsius> batch({Record<Celsius>{{21.5}, 7, std::nullopt}, Record<Celsius>{{-3}, std::nullopt, 2}});
  auto rb = batcher.build(batch);
  ASSERT_NE(rb, nullptr);
  EXPECT_TRUE(rb->schema()->Equals(*batcher.schema()));
  auto back = batcher.parse(*rb);
  ASSERT_TRUE(back);
  // An assertion that stops the test, because the lines below index both rows and would read past
  // the end if one were lost.
  ASSERT_EQ(back->rows().size(), 2u);
  EXPECT_EQ(back->rows()[0].value.degrees, 21.5);
  EXPECT_EQ(back->rows()[0].event_time, 7);
  EXPECT_EQ(back->rows()[1].value.degrees, -3);
  EXPECT_EQ(back->rows()[1].event_time, std::nullopt);
  EXPECT_EQ(back->rows()[1].partition, std::nullopt);  // only values and times travel

  // The int64 layout has an int64 value column where bytes belong.
  auto foreign = int64_arrow_batcher().build(Batch<std::int64_t>({Record<std::int64_t>{1, 1, std::nullopt}}));
  // The layout is checked before any value is decoded, and a foreign one gives no batch instead of
  // wrong values.
  EXPECT_FALSE(batcher.parse(*foreign));
  // A batch without rows still builds a record batch and parses back to zero rows, so an empty
  // batch is not mistaken for a foreign layout.
  auto empty = batcher.build(Batch<Celsius>());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(batcher.parse(*empty)->rows().size(), 0u);
}

}  // namespace
}  // namespace plugin
}  // namespace rivul
