/*
 * Pins how a Catalog becomes files and comes back: one JSON document per table in the persistence
 * directory, with models and functions in subdirectories of it. Round trips write with one Catalog
 * and load into a second, fresh one, so what is compared has passed through the disk. The order of
 * calls matters: changes are written once set_persistence_dir has been called, while load_from_dir
 * fills a catalog without setting that directory. Other tests feed hand-written files or JSON text
 * to the readers and compare the error text. The last two tests leave files aside and follow SQL
 * type text through the parser to column types and stored text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "columnar/type.h"
#include "metrics/metrics_registry.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/type_mapping.h"
#include "sql/front/errors.h"
#include "sql/front/parse.h"

namespace rivul::sql {
namespace {

namespace col = rivul::columnar;
namespace fs = std::filesystem;
using TypePtr = std::shared_ptr<col::DataType>;

// The catalog directory lies one level below the temporary root and is not created here. That lets
// a test watch the catalog create it, put a plain file in its place, or keep a file beside it to
// prove that nothing outside is touched.
class CatalogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "catalog_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer that data()
    // of a non-const string gives. A fatal failure here keeps the test body from running with an
    // empty root.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    dir = (root / "cat").string();
  }
  void TearDown() override { fs::remove_all(root); }

  static std::string read(const fs::path& p) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string, so a missing file shows up as a mismatch in the caller's comparison.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a catalog reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  // File names directly in d, sorted.
  static std::vector<std::string> files_in(const fs::path& d) {
    std::vector<std::string> out;
    // The iterator yields entries in no specified order, hence the sort below. It does not
    // descend, but it does list subdirectories by name, and it throws when d does not exist.
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Builds a definition without going through SQL. The lift has to come after the properties are
  // in place, because typed fields are taken from them: a primary_key property of " id " ends up
  // as the one-element key {"id"}.
  static TableDef table(std::string name, std::vector<ColumnSpec> columns, PropertyMap props = {}) {
    TableDef t;
    t.name = std::move(name);
    t.columns = std::move(columns);
    t.properties = std::move(props);
    detail::lift_typed_fields(t);
    return t;
  }
  // The type is spelled in its PostgreSQL form, where int8 means eight bytes. The column is
  // therefore a BIGINT, col::int64(), and not col::int8().
  static ast::CreateTableStmt create(std::string name) {
    ast::CreateTableStmt s;
    s.name = std::move(name);
    ast::ColumnDef c;
    c.name = "id";
    c.type.schema = "pg_catalog";
    c.type.name = "int8";
    s.columns.push_back(std::move(c));
    s.options.push_back({"connector", "kafka", {}});
    return s;
  }

  fs::path root;
  std::string dir;
};

TEST_F(CatalogFilesTest, CreateTableWritesTheDocumentDurably) {
  Catalog c;
  // Neither the catalog directory nor its child exists yet, so the first write has to create the
  // whole chain.
  c.set_persistence_dir(dir + "/nested");
  ast::Script script = parse("CREATE TABLE t (id BIGINT) WITH (connector = 'kafka')");
  c.register_table(std::get<ast::CreateTableStmt>(script.statements.at(0)));
  const fs::path d = fs::path(dir) / "nested";
  // An exact listing also shows that no second file, such as a temporary one, stays behind after
  // the write.
  EXPECT_EQ(files_in(d), std::vector<std::string>{"t.json"});
  // The comparison is byte for byte: sorted keys, two-space indent, a space after each comma
  // before the line break, and no newline at the end. A change of layout fails here even if the
  // JSON still means the same.
  EXPECT_EQ(read(d / "t.json"),
            "{\n"
            "  \"columns\": [\n"
            "    {\n"
            "      \"name\": \"id\", \n"
            "      \"type\": \"BIGINT\"\n"
            "    }\n"
            "  ], \n"
            "  \"name\": \"t\", \n"
            "  \"properties\": {\n"
            "    \"connector\": \"kafka\"\n"
            "  }\n"
            "}");
}

TEST_F(CatalogFilesTest, DocumentsOfModelsAndFunctions) {
  // The model has no output columns, which are written as an empty array and not left out.
  ModelDef m{"m", {{"x", col::float64()}}, {}, {{"provider", "onnx"}}};
  EXPECT_EQ(Catalog::to_json(m),
            "{\n"
            "  \"input_columns\": [\n"
            "    {\n"
            "      \"name\": \"x\", \n"
            "      \"type\": \"DOUBLE\"\n"
            "    }\n"
            "  ], \n"
            "  \"name\": \"m\", \n"
            "  \"output_columns\": [], \n"
            "  \"properties\": {\n"
            "    \"provider\": \"onnx\"\n"
            "  }\n"
            "}");
  // The initializers are positional: name, language, argument names, argument types, return type,
  // definitions, module_b64, kind. Several neighbours are strings, so swapping two of them would
  // still compile.
  FunctionDef f{"f", "python", {"a"}, {"int64"}, "", {}, "", ""};
  EXPECT_EQ(Catalog::to_json(f),
            "{\n"
            "  \"arg_names\": [\n"
            "    \"a\"\n"
            "  ], \n"
            "  \"arg_types\": [\n"
            "    \"int64\"\n"
            "  ], \n"
            "  \"definitions\": [], \n"
            "  \"language\": \"python\", \n"
            "  \"module_b64\": \"\", \n"
            "  \"name\": \"f\", \n"
            "  \"return_type\": \"\"\n"
            "}");
  // An empty kind has no key in the document above, and a document without the key reads back as
  // an empty kind. The field thus takes up space only when it is set.
  EXPECT_EQ(Catalog::function_from_json(Catalog::to_json(f)).kind, "");
  f.kind = "aggregate";
  // With a kind set, its key lands right before "language", which keeps the keys in sorted order.
  EXPECT_NE(Catalog::to_json(f).find("\"kind\": \"aggregate\", \n  \"language\""), std::string::npos);
}

TEST_F(CatalogFilesTest, ReloadRestoresEveryObject) {
  Catalog c;
  c.set_persistence_dir(dir);
  // The columns cover types that carry parameters: a unit with a zone, precision with scale, and
  // an element type. The blanks around id check that the key is trimmed both when built and when
  // loaded.
  c.register_table(table("orders",
                         {{"id", col::int64()},
                          {"at", col::timestamp(col::TimeUnit::MILLI, "UTC")},
                          {"price", col::decimal128(10, 2)},
                          {"tags", col::list(col::utf8())}},
                         {{"primary_key", " id "}, {"connector", "file"}}));
  // A materialized view is kept as a table with a view_kind property, so unlike the logical view
  // below it gets a file and returns on load.
  c.register_table(table("mv", {{"n", col::int32()}}, {{"view_kind", "materialized"}}));
  c.register_table(table("empty", {}));
  c.register_logical_view(table("v", {{"n", col::int32()}}, {{"view_kind", "logical"}}),
                          ast::SelectStmt{});
  c.register_model(ModelDef{"m", {{"x", col::float64()}}, {{"y", col::float32()}}, {{"k", "v"}}});
  c.register_function(FunctionDef{"f", "python", {"a", "b"}, {"int64", "string"}, "double",
                                  {"def f(a, b): ..."}, "AAEC", ""},
                      false);
  // The final argument says whether an existing function of that name may be replaced.
  c.register_function(FunctionDef{"agg", "wasm", {}, {}, "", {}, "", "aggregate"}, false);

  Catalog r;
  r.load_from_dir(dir);
  // After a load the tables stand in the order of their file names, not in the order of
  // registration, which was orders, mv, empty.
  EXPECT_EQ(r.list_tables(), (std::vector<std::string>{"empty", "mv", "orders"}));
  EXPECT_EQ(r.get_table("v"), nullptr);  // logical views live in memory only
  for (const auto& name : r.list_tables()) {
    const TableDef* a = c.get_table(name);
    const TableDef* b = r.get_table(name);
    // The sizes must agree before the loop indexes both vectors with the same i, so this check is
    // fatal while those inside the loop are not.
    ASSERT_EQ(a->columns.size(), b->columns.size()) << name;
    for (std::size_t i = 0; i < a->columns.size(); ++i) {
      EXPECT_EQ(a->columns[i].name, b->columns[i].name);
      EXPECT_TRUE(a->columns[i].type->Equals(b->columns[i].type)) << b->columns[i].type->ToString();
    }
    EXPECT_EQ(a->properties, b->properties);
    EXPECT_EQ(a->primary_key, b->primary_key);
  }
  // The loop above only shows that both catalogs agree. This pins the value itself, with the
  // blanks of " id " gone.
  EXPECT_EQ(r.get_table("orders")->primary_key, std::vector<std::string>{"id"});
  const ModelDef* m = r.get_model("m");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->output_columns.at(0).type->Equals(col::float32()));
  EXPECT_EQ(m->properties, (PropertyMap{{"k", "v"}}));
  EXPECT_EQ(r.list_functions(), (std::vector<std::string>{"agg", "f"}));
  const FunctionDef* f = r.get_function("f");
  EXPECT_EQ(f->arg_types, (std::vector<std::string>{"int64", "string"}));
  EXPECT_EQ(f->definitions, std::vector<std::string>{"def f(a, b): ..."});
  EXPECT_EQ(f->module_b64, "AAEC");
  EXPECT_EQ(f->return_type, "double");
  EXPECT_EQ(r.get_function("agg")->kind, "aggregate");
  // Loading does not adopt the directory, so r does not start writing into the files it was read
  // from until it is told to.
  EXPECT_TRUE(r.persistence_dir().empty());

  // Loading again replaces everything, logical views included.
  r.register_logical_view(table("v2", {}, {{"view_kind", "logical"}}), ast::SelectStmt{});
  r.load_from_dir(dir);
  EXPECT_EQ(r.get_table("v2"), nullptr);
  // The view's query has to go together with its definition. A query left behind would still
  // answer for a name that no longer exists.
  EXPECT_EQ(r.get_view_query("v2"), nullptr);
}

TEST_F(CatalogFilesTest, ChangesRewriteOrDeleteOneFile) {
  Catalog c;
  c.set_persistence_dir(dir);
  c.register_table(create("t"));
  // The second table is there to show that a change to t leaves s.json alone, and to make the
  // position of a renamed table visible further down.
  c.register_table(create("s"));

  ast::AlterTableStmt alter;
  alter.name = "t";
  ast::AlterTableCmd add;
  add.kind = ast::AlterTableCmdKind::AddColumn;
  add.column = "note";
  add.type.name = "text";
  alter.commands.push_back(add);
  c.alter_table(alter);
  // The checks in this test read the file and not the catalog's memory. Two columns are expected:
  // id from the fixture's statement and the added note.
  EXPECT_EQ(Catalog::from_json(read(fs::path(dir) / "t.json")).columns.size(), 2u);

  EXPECT_TRUE(c.merge_table_stats("t", {{"stats.rows", "42"}}));
  EXPECT_EQ(Catalog::from_json(read(fs::path(dir) / "t.json")).properties.at("stats.rows"), "42");

  ast::RenameStmt rename;
  rename.name = "t";
  rename.new_name = "u";
  // The kind of the statement is left at its default, which renames the table itself and not a
  // column.
  c.rename(rename);
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"s.json", "u.json"}));
  // The name inside the document must change along with the file name, since a load refuses a
  // document whose name belongs to another file.
  EXPECT_EQ(Catalog::from_json(read(fs::path(dir) / "u.json")).name, "u");
  // The renamed table keeps its place: u stands where t stood, before s, instead of moving to the
  // end.
  EXPECT_EQ(c.list_tables(), (std::vector<std::string>{"u", "s"}));

  EXPECT_TRUE(c.drop_table("s"));
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"u.json"});

  c.register_model(ModelDef{"m", {}, {}, {}});
  c.register_function(FunctionDef{"f", "sql", {}, {}, "", {}, "", ""}, false);
  EXPECT_EQ(files_in(fs::path(dir) / "models"), std::vector<std::string>{"m.json"});
  EXPECT_EQ(files_in(fs::path(dir) / "functions"), std::vector<std::string>{"f.json"});
  EXPECT_TRUE(c.drop_model("m"));
  EXPECT_TRUE(c.drop_function("f"));
  // Dropping the last object empties the subdirectory but does not remove it, which is why both
  // subdirectories still appear in the final listing.
  EXPECT_TRUE(files_in(fs::path(dir) / "models").empty());
  EXPECT_TRUE(files_in(fs::path(dir) / "functions").empty());

  // A logical view is never written.
  c.register_logical_view(table("v", {}, {{"view_kind", "logical"}}), ast::SelectStmt{});
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"functions", "models", "u.json"}));
}

TEST_F(CatalogFilesTest, NamesThatAreNotFileNamesNeverReachTheFileSystem) {
  // This is the path that "../evil" plus ".json" gives when resolved from the catalog directory.
  // Its content shows whether anything was written through such a name.
  const fs::path outside = root / "evil.json";
  write(outside, "keep");

  Catalog early;  // names are free while nothing is written
  early.register_table(table("../evil", {{"a", col::int32()}}));
  // Turning persistence on does not object to a table already held under such a name. The refusal
  // comes with the next change that would have to write it.
  early.set_persistence_dir(dir);

  ast::AlterTableStmt alter;
  alter.name = "../evil";
  ast::AlterTableCmd add;
  add.kind = ast::AlterTableCmdKind::AddColumn;
  add.column = "b";
  add.type.name = "text";
  alter.commands.push_back(add);
  EXPECT_THROW(early.alter_table(alter), TranslationError);
  // A refused change must leave memory as it was. Otherwise the catalog would hold a second column
  // that no file has.
  EXPECT_EQ(early.get_table("../evil")->columns.size(), 1u);
  EXPECT_THROW(early.merge_table_stats("../evil", {{"k", "v"}}), TranslationError);
  EXPECT_FALSE(early.get_table("../evil")->properties.contains("k"));
  // Dropping stays possible, so a table with such a name can still be got rid of, and the drop
  // must not delete the file outside.
  EXPECT_TRUE(early.drop_table("../evil"));
  EXPECT_EQ(read(outside), "keep");

  Catalog c;
  c.set_persistence_dir(dir);
  // The last name is built with an explicit length of 3. Without it the string would end at the
  // null byte and become "a", which is a usable file name.
  for (std::string bad : {std::string("../evil"), std::string(""), std::string("."),
                          std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    try {
      c.register_table(table(bad, {{"a", col::int32()}}));
      ADD_FAILURE() << "accepted";
    } catch (const TranslationError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot serve as a file name"), std::string::npos);
    }
    EXPECT_THROW(c.register_model(ModelDef{bad, {}, {}, {}}), TranslationError);
    EXPECT_THROW(c.register_function(FunctionDef{bad, "sql", {}, {}, "", {}, "", ""}, false),
                 TranslationError);
  }
  // Each refusal came before the object was added, so none of the six names left a table, a model
  // or a function behind.
  EXPECT_TRUE(c.list_tables().empty());
  EXPECT_TRUE(c.list_models().empty());
  EXPECT_TRUE(c.list_functions().empty());

  c.register_table(create("t"));
  ast::RenameStmt rename;
  rename.name = "t";
  rename.new_name = "../evil";
  // The new name is checked before anything moves: t is still registered afterwards, and its file
  // is still the one file in the directory.
  EXPECT_THROW(c.rename(rename), TranslationError);
  EXPECT_NE(c.get_table("t"), nullptr);
  EXPECT_EQ(read(outside), "keep");
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"t.json"});

  // A file that names such an object is refused on load.
  write(fs::path(dir) / "x.json", R"({"name": "../evil"})");
  Catalog r;
  try {
    r.load_from_dir(dir);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The path that follows "in" is left out of the comparison.
    EXPECT_EQ(std::string(e.what()).rfind("catalog: table name '../evil' in ", 0), 0u) << e.what();
  }
  // t.json comes before x.json in name order, so t was already loaded when the refusal ended the
  // load, and it stays.
  EXPECT_EQ(r.list_tables(), std::vector<std::string>{"t"});
}

TEST_F(CatalogFilesTest, LoadingEdgeCases) {
  Catalog c;
  c.register_table(create("stale"));
  // A directory that does not exist counts as an empty catalog and not as an error. The load still
  // replaces the content, so "stale" is gone.
  c.load_from_dir(dir + "/missing");
  EXPECT_TRUE(c.list_tables().empty());

  // A path that exists but is a regular file is an error, unlike a missing one.
  write(fs::path(dir) / "plain", "x");
  try {
    c.load_from_dir(dir + "/plain");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "catalog: persistence dir is not a directory: " + dir + "/plain");
  }

  const fs::path d = fs::path(dir) / "case";
  // The unknown key "extra" is ignored. The next file has no columns at all, which gives a table
  // with an empty column list.
  write(d / "u.json", R"({"name": "u", "columns": [{"name": "a", "type": "INT"}], "extra": 1})");
  write(d / "x.json", R"({"name": "x", "properties": {"from": "x"}})");
  // Neither this file nor the .tmp file below ends in the exact suffix ".json". Their text is not
  // JSON, so the load would fail if either were read.
  write(d / "T.JSON", "not json");
  write(d / "t.json.tmp", "not json");
  write(d / "models" / "m.json", R"({"name": "m", "output_columns": [{"name": "y", "type": "REAL"}]})");
  // Here arg_names is a string and not an array. It is passed over and the list stays empty,
  // whereas a table whose columns are no array is refused.
  write(d / "functions" / "f.json", R"({"name": "f", "language": "sql", "arg_names": "a"})");
  c.load_from_dir(d.string());
  EXPECT_EQ(c.list_tables(), (std::vector<std::string>{"u", "x"}));
  EXPECT_EQ(c.get_table("x")->properties.at("from"), "x");
  EXPECT_TRUE(c.get_table("x")->columns.empty());
  EXPECT_TRUE(c.get_table("u")->columns.at(0).type->Equals(col::int32()));
  EXPECT_TRUE(c.get_model("m")->output_columns.at(0).type->Equals(col::float32()));
  EXPECT_TRUE(c.get_function("f")->arg_names.empty());
}

// An object loads only from the file its name gives: a stray copy or a
// renamed file fails the load, naming both files, instead of one of them
// silently winning by the order of the file names.
TEST_F(CatalogFilesTest, EveryObjectLoadsFromItsOwnFileOnly) {
  struct Case {
    std::string file;        // relative to the catalog directory
    std::string text;
    std::string message;     // "{d}" stands for the catalog directory
  };
  // The two-file message puts the proper file first in whichever order they are read.
  // "orders-backup.json" sorts before "orders.json", because '-' comes before '.', while m2.json
  // and g.json sort after the proper files. In the second case no orders_v2.json exists, so the
  // advice is to rename or remove the one file.
  const Case cases[] = {
      {"orders-backup.json", R"({"name": "orders"})",
       "catalog: table 'orders' is named by two files, {d}/orders.json and {d}/orders-backup.json; remove the one "
       "that is not its file"},
      {"a.json", R"({"name": "orders_v2"})",
       "catalog: {d}/a.json holds table 'orders_v2', whose file is {d}/orders_v2.json; rename or remove it"},
      {"models/m2.json", R"({"name": "m"})",
       "catalog: model 'm' is named by two files, {d}/models/m.json and {d}/models/m2.json; remove the one that "
       "is not its file"},
      {"functions/g.json", R"({"name": "f", "language": "sql"})",
       "catalog: function 'f' is named by two files, {d}/functions/f.json and {d}/functions/g.json; remove the "
       "one that is not its file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case starts from an empty directory. A stray file left by the case before would fail
    // the load with the wrong message.
    fs::remove_all(dir);
    write(fs::path(dir) / "orders.json", R"({"name": "orders", "columns": [{"name": "id", "type": "BIGINT"}]})");
    write(fs::path(dir) / "models" / "m.json", R"({"name": "m"})");
    write(fs::path(dir) / "functions" / "f.json", R"({"name": "f", "language": "sql"})");
    write(fs::path(dir) / c.file, c.text);
    std::string message = c.message;
    // Replaces the placeholder, three characters long, until none is left. The search starts over
    // each time, which ends because the directory's path does not contain the placeholder itself.
    for (std::size_t at; (at = message.find("{d}")) != std::string::npos;) message.replace(at, 3, dir);
    Catalog loaded;
    try {
      loaded.load_from_dir(dir);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// Column types read back from catalog files are no user parses.
TEST_F(CatalogFilesTest, LoadingCountsNoParses) {
  Catalog c;
  c.set_persistence_dir(dir);
  c.register_table(table("t", {{"a", col::int64()}, {"b", col::decimal128(10, 2)}, {"c", col::int8()}}));
  auto& registry = MetricsRegistry::global();
  // The registry is global to the process, and other tests in the same binary parse SQL too. The
  // counters are therefore compared with their values just before the load and not with zero.
  const uint64_t parses = registry.counter("rivul_sql_parses_total").value();
  const uint64_t errors = registry.counter("rivul_sql_parse_errors_total").value();
  Catalog r;
  r.load_from_dir(dir);
  ASSERT_NE(r.get_table("t"), nullptr);
  EXPECT_EQ(registry.counter("rivul_sql_parses_total").value(), parses);
  EXPECT_EQ(registry.counter("rivul_sql_parse_errors_total").value(), errors);
}

TEST_F(CatalogFilesTest, MalformedDocuments) {
  // Each text breaks one rule, and the whole message is compared, so the wording that tells a user
  // which part of a document is wrong is fixed here.
  struct Case {
    const char* text;
    const char* message;
  } tables[] = {
      {"[]", "catalog: TableDef JSON must be an object"},
      {R"({"name": 1})", "catalog: TableDef JSON missing name"},
      {R"({"name": "t", "columns": {}})", "catalog: columns must be an array"},
      {R"({"name": "t", "columns": [1]})", "catalog: column entry must be an object"},
      {R"({"name": "t", "columns": [{"type": "INT"}]})", "catalog: column missing name"},
      {R"({"name": "t", "columns": [{"name": "a"}]})", "catalog: column missing type"},
      {R"({"name": "t", "properties": []})", "catalog: properties must be an object"},
      {R"({"name": "t", "properties": {"n": 5}})", "catalog: property values must be strings"},
  };
  for (const auto& c : tables) {
    try {
      Catalog::from_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // For text that is not JSON at all, only the exception type is fixed, not the message.
  EXPECT_THROW(Catalog::from_json("{"), std::runtime_error);
  // This document has the right shape and fails later, when the type text is turned into a column
  // type. That is why the exception is a TranslationError.
  EXPECT_THROW(Catalog::from_json(R"({"name": "t", "columns": [{"name": "a", "type": "INTERVAL"}]})"),
               TranslationError);

  // The struct from the table cases is used again. A model column lacking its name or its type
  // gets one shared message, where table columns have one for each.
  const Case models[] = {
      {"1", "catalog: ModelDef JSON must be an object"},
      {"{}", "catalog: ModelDef JSON missing name"},
      {R"({"name": "m", "input_columns": 3})", "catalog: model columns must be an array"},
      {R"({"name": "m", "input_columns": [{"name": "a"}]})",
       "catalog: model column must have string name + type"},
  };
  for (const auto& c : models) {
    try {
      Catalog::model_from_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A function needs a language as well as a name. The other fields may be missing.
  const Case functions[] = {
      {"null", "catalog: FunctionDef JSON must be an object"},
      {R"({"language": "sql"})", "catalog: FunctionDef JSON missing name"},
      {R"({"name": "f"})", "catalog: FunctionDef JSON missing language"},
  };
  for (const auto& c : functions) {
    try {
      Catalog::function_from_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An array holding a non-string element is refused, and so is a kind that is not a string. Only
  // the fact of a failure is checked, not its type or text.
  EXPECT_ANY_THROW(Catalog::function_from_json(R"({"name": "f", "language": "x", "arg_types": [1]})"));
  EXPECT_ANY_THROW(Catalog::function_from_json(R"({"name": "f", "language": "x", "kind": 1})"));

  // The first bad file ends the load; the files before it stay loaded.
  const fs::path d = fs::path(dir) / "partial";
  write(d / "a.json", R"({"name": "a"})");
  // Files load in name order. The number in b.json ends the load there, so a is in the catalog
  // while c, though well formed, is not.
  write(d / "b.json", R"({"name": "b", "properties": {"n": 5}})");
  write(d / "c.json", R"({"name": "c"})");
  Catalog c;
  EXPECT_THROW(c.load_from_dir(d.string()), std::runtime_error);
  EXPECT_EQ(c.list_tables(), std::vector<std::string>{"a"});
}

TEST_F(CatalogFilesTest, RegisterLeavesTheCatalogUnchangedWhenTheWriteFails) {
  // A regular file sits where the directory belongs, so the directory cannot be created and the
  // first write has to fail.
  write(fs::path(dir), "a file where the directory should be");
  Catalog c;
  c.set_persistence_dir(dir);
  EXPECT_ANY_THROW(c.register_table(create("t")));
  // A table that could not be written must not be visible either. Otherwise it would exist until
  // the next load and then vanish.
  EXPECT_EQ(c.get_table("t"), nullptr);
  EXPECT_TRUE(c.list_tables().empty());
}

// Every type a column can hold is written as text that loads again.
TEST_F(CatalogFilesTest, EveryTypeSurvivesTheCatalogFile) {
  using col::TimeUnit;
  struct Case {
    TypePtr type;
    bool exact;  // false: the SQL text drops a detail (zone, unit, nullability, key order)
  };
  std::vector<Case> cases;
  for (const auto& t : {col::null(), col::boolean(), col::int8(), col::int16(), col::int32(),
                        col::int64(), col::uint8(), col::uint16(), col::uint32(), col::uint64(),
                        col::float16(), col::float32(), col::float64(), col::utf8(), col::binary(),
                        col::large_utf8(), col::large_binary(), col::date32(), col::date64()}) {
    cases.push_back({t, true});
  }
  // A timestamp with a zone is written WITH TIME ZONE and without the zone's name, and that text
  // reads back as UTC. UTC therefore survives exactly, while New York does not.
  for (auto u : {TimeUnit::SECOND, TimeUnit::MILLI, TimeUnit::MICRO, TimeUnit::NANO}) {
    cases.push_back({col::timestamp(u), true});
    cases.push_back({col::timestamp(u, "UTC"), true});
    cases.push_back({col::timestamp(u, "America/New_York"), false});
    cases.push_back({col::duration(u), true});
  }
  cases.push_back({col::time32(TimeUnit::SECOND), true});
  cases.push_back({col::time32(TimeUnit::MILLI), true});
  cases.push_back({col::time64(TimeUnit::MICRO), true});
  cases.push_back({col::time64(TimeUnit::NANO), false});
  cases.push_back({col::decimal128(38, 9), true});
  cases.push_back({col::decimal128(1, 0), true});
  cases.push_back({col::decimal256(76, 10), true});
  // Beyond the range of the SQL type: a negative scale, a scale above the precision.
  cases.push_back({col::decimal128(10, -2), true});
  cases.push_back({col::decimal128(5, 7), true});
  cases.push_back({col::fixed_size_binary(16), true});
  cases.push_back({col::list(col::int8()), true});
  cases.push_back({col::list(col::list(col::uint16())), true});
  // A list is written as its element type followed by ARRAY, which has no place for the element's
  // nullability. The large_list on the next line does keep it, so the same element is exact there.
  cases.push_back({col::list(col::field("item", col::int32(), false)), false});
  cases.push_back({col::large_list(col::field("item", col::int32(), false)), true});
  cases.push_back({col::large_list(col::timestamp(TimeUnit::MILLI, "UTC")), true});
  cases.push_back({col::fixed_size_list(col::float32(), 4), true});
  cases.push_back({col::struct_({}), true});
  cases.push_back({col::struct_({col::field("a", col::int8()), col::field("b", col::decimal256(40, 2)),
                                 col::field("c", col::struct_({col::field("d", col::list(col::utf8()))}))}),
                   true});
  cases.push_back({col::struct_({col::field("a", col::int32(), false)}), false});
  cases.push_back({col::map(col::utf8(), col::int8()), true});
  cases.push_back({col::map(col::int32(), col::map(col::utf8(), col::list(col::float64()))), true});
  cases.push_back({col::map(col::utf8(), col::int64(), true), false});
  cases.push_back({col::large_list(col::map(col::utf8(), col::int64())), true});
  // The non-null field that a bare struct loses, a few cases above, is kept once the struct sits
  // inside a large_list.
  cases.push_back({col::large_list(col::struct_({col::field("x", col::int8(), false)})), true});
  cases.push_back({col::dictionary(col::int32(), col::utf8()), true});
  cases.push_back({col::dictionary(col::int8(), col::utf8(), true), true});

  TableDef t;
  t.name = "all_types";
  // The columns are named by index, c0, c1 and so on, so a failing column leads straight back to
  // its case. They share one table, so a single type that cannot be read fails the load for the
  // rest.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    t.columns.push_back({"c" + std::to_string(i), cases[i].type});
  }
  Catalog c;
  c.set_persistence_dir(dir);
  c.register_table(t);
  Catalog r;
  r.load_from_dir(dir);
  const TableDef* loaded = r.get_table("all_types");
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->columns.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& original = *cases[i].type;
    const auto& back = *loaded->columns[i].type;
    SCOPED_TRACE(original.ToString() + " as " + arrow_to_sql_type_string(original));
    // The text must match even for inexact cases. A loaded type that is written again gives the
    // same text, so what is lost is lost once and repeated saves do not drift.
    EXPECT_EQ(arrow_to_sql_type_string(back), arrow_to_sql_type_string(original));
    if (cases[i].exact) {
      EXPECT_TRUE(back.Equals(original)) << back.ToString();
    }
  }
}

TEST_F(CatalogFilesTest, ModelsAndCompositeColumnsWrittenInSqlSurviveTheFiles) {
  const ast::Script script = parse(
      "CREATE TABLE events (id BIGINT, attrs MAP<TEXT, ROW<score DOUBLE PRECISION, tags ARRAY<TEXT>>>, "
      "hist MULTISET<INT>[]);\n"
      "CREATE MODEL IF NOT EXISTS ml.scorer INPUT (f1 DOUBLE PRECISION, emb ARRAY<REAL>) OUTPUT (score DOUBLE "
      "PRECISION, label ROW<name TEXT, p REAL>) WITH ('provider' = 'onnx', 'path' = '/m.onnx', 'provider' = 'x')");
  Catalog c;
  c.set_persistence_dir(dir);
  c.register_table(std::get<ast::CreateTableStmt>(script.statements.at(0)));
  // The script holds two statements, the table at index 0 and the model at index 1. std::get
  // throws if the parser produced another kind of statement.
  const auto& create_model = std::get<ast::CreateModelStmt>(script.statements.at(1));
  c.register_model(create_model);
  c.register_model(create_model);  // IF NOT EXISTS: nothing happens

  Catalog r;
  r.load_from_dir(dir);
  const TableDef* events = r.get_table("events");
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->columns.size(), 3u);
  EXPECT_TRUE(events->columns[1].type->Equals(*col::map(
      col::utf8(), col::struct_({col::field("score", col::float64()), col::field("tags", col::list(col::utf8()))}))))
      << events->columns[1].type->ToString();
  // MULTISET has no column type of its own and becomes a list, so MULTISET<INT>[] is a list of
  // lists of int32.
  EXPECT_TRUE(events->columns[2].type->Equals(*col::list(col::list(col::int32())))) << events->columns[2].type->ToString();

  // The statement says ml.scorer, but the model is kept under its last name part alone.
  const ModelDef* model = r.get_model("scorer");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->input_columns.size(), 2u);
  EXPECT_EQ(model->input_columns[1].name, "emb");
  EXPECT_TRUE(model->input_columns[1].type->Equals(*col::list(col::float32())));
  ASSERT_EQ(model->output_columns.size(), 2u);
  EXPECT_TRUE(model->output_columns[1].type->Equals(
      *col::struct_({col::field("name", col::utf8()), col::field("p", col::float32())})));
  // The statement gives 'provider' twice, first 'onnx' and then 'x'. The later value wins.
  EXPECT_EQ(model->properties, (PropertyMap{{"path", "/m.onnx"}, {"provider", "x"}}));
}

TEST(ParseSqlTypeExpressionTest, CompositeTypesThroughTheirGrammar) {
  // The postfix ARRAY applies to the field's type inside the row, so a is a list of integers. The
  // ">>" at the end closes the row and the map.
  EXPECT_TRUE(sql_type_to_arrow(parse_sql_type_expression("MAP<VARCHAR, ROW<a INTEGER ARRAY, b DECIMAL(10, 2)>>"))
                  ->Equals(col::map(col::utf8(), col::struct_({col::field("a", col::list(col::int32())),
                                                               col::field("b", col::decimal128(10, 2))}))));
  EXPECT_TRUE(sql_type_to_arrow(parse_sql_type_expression("MULTISET<BIGINT>"))->Equals(col::list(col::int64())));
  // What the renderer writes for a list of structs is no SQL type text; only
  // the reader of the catalog's files takes it.
  EXPECT_THROW(parse_sql_type_expression("ROW<a ROW<b INTEGER> ARRAY>"), TranslationError);
  EXPECT_TRUE(stored_type_from_string("ROW<a ROW<b INTEGER> ARRAY>")
                  ->Equals(col::struct_({col::field("a", col::list(col::struct_({col::field("b", col::int32())})))})));
}

TEST(ParseSqlTypeExpressionTest, OneTypeOnly) {
  // The parser turns the SQL spelling into the PostgreSQL catalog name, so DECIMAL arrives as
  // pg_catalog.numeric with its arguments as modifiers.
  ast::TypeName t = parse_sql_type_expression("DECIMAL(10, 2)");
  EXPECT_EQ(t.name, "numeric");
  EXPECT_EQ(t.schema, "pg_catalog");
  EXPECT_EQ(t.modifiers, (std::vector<int32_t>{10, 2}));

  EXPECT_TRUE(sql_type_to_arrow(parse_sql_type_expression("BIGINT ARRAY"))->Equals(col::list(col::int64())));
  EXPECT_TRUE(sql_type_to_arrow(parse_sql_type_expression("TIMESTAMP(3) WITH TIME ZONE"))
                  ->Equals(col::timestamp(col::TimeUnit::MILLI, "UTC")));

  // Written SQL types, through the parser, to the text the catalog stores.
  struct Case {
    const char* sql;
    const char* stored;
  } cases[] = {
      {"NUMERIC", "DECIMAL(38, 9)"},
      {"DECIMAL(12)", "DECIMAL(12, 9)"},
      {"TIMESTAMP(2)", "TIMESTAMP(3)"},
      {"TIMESTAMP", "TIMESTAMP(6)"},
      {"TIMESTAMP(0)", "TIMESTAMP(0)"},
      {"TIMESTAMP(3) WITH TIME ZONE", "TIMESTAMP(3) WITH TIME ZONE"},
      {"TIME(3)", "TIME"},
      {"VARCHAR(20)", "VARCHAR"},
      {"CHAR(3)", "VARCHAR"},
      {"TEXT", "VARCHAR"},
      {"STRING", "VARCHAR"},
      {"DOUBLE PRECISION", "DOUBLE"},
      {"FLOAT", "DOUBLE"},
      {"REAL", "REAL"},
      {"INT8", "BIGINT"},
      {"SMALLINT", "SMALLINT"},
      {"BOOL", "BOOLEAN"},
      {"BYTEA", "BYTEA"},
      {"DATE", "DATE"},
      {"INT[][]", "INTEGER ARRAY ARRAY"},
      {"BIGINT ARRAY", "BIGINT ARRAY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arrow_to_sql_type_string(*sql_type_to_arrow(parse_sql_type_expression(c.sql))), c.stored)
        << c.sql;
  }
  try {
    // A negative scale is refused when it comes as SQL, although a decimal128(10, -2) column built
    // in code survives the catalog file in the test above.
    sql_type_to_arrow(parse_sql_type_expression("NUMERIC(10, -2)"));
    ADD_FAILURE() << "negative scale accepted";
  } catch (const TranslationError& e) {
    EXPECT_EQ(std::string(e.what()), "SQL type pg_catalog.numeric: DECIMAL scale must be in [0, precision]");
  }

  // Each text starts with a valid type and then goes on as if it stood inside a larger statement,
  // with a second column, a second CREATE TABLE or a SELECT. The input must be one type and
  // nothing more.
  for (const char* bad : {"INT, _d INT", "INT); CREATE TABLE x (y INT", "INT); SELECT 1; --"}) {
    try {
      parse_sql_type_expression(bad);
      ADD_FAILURE() << bad;
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("could not parse SQL type expression: ") + bad);
      // The position is given as 0 and the message quotes the text as the caller passed it, so
      // neither refers to a statement the caller never wrote.
      EXPECT_EQ(e.location(), 0);
    }
  }
  EXPECT_THROW(parse_sql_type_expression("INT INT INT"), ParseError);
}

}  // namespace
}  // namespace rivul::sql
