/*
 * Pins down the text, equality and lookup behaviour of types, fields, schemas and key-value
 * metadata. Two table-driven tests cover type names and type equality. The others build small
 * objects, edit or look them up, and compare the results with exact strings, positions or error
 * texts. Several checks come in pairs, one ignoring metadata and one counting it, because equality
 * leaves metadata out unless asked.
 */
#include <gtest/gtest.h>

#include "columnar/type.h"
#include "test_util.h"

namespace rivul::columnar {
namespace {

TEST(TypeTest, ToStringTexts) {
  struct Case {
    std::shared_ptr<DataType> type;
    std::string text;
  };
  // Nullable is the unmarked default, so only "not null" is spelled out. A list always shows its
  // child's name, while a map shows key and value names only when they differ from the defaults,
  // as with 'k' and 'v'.
  const std::vector<Case> cases = {
      {null(), "null"},
      {boolean(), "bool"},
      {int8(), "int8"},
      {int16(), "int16"},
      {int32(), "int32"},
      {int64(), "int64"},
      {uint8(), "uint8"},
      {uint16(), "uint16"},
      {uint32(), "uint32"},
      {uint64(), "uint64"},
      {float16(), "halffloat"},
      {float32(), "float"},
      {float64(), "double"},
      {utf8(), "string"},
      {binary(), "binary"},
      {large_utf8(), "large_string"},
      {large_binary(), "large_binary"},
      {fixed_size_binary(16), "fixed_size_binary[16]"},
      {date32(), "date32[day]"},
      {date64(), "date64[ms]"},
      {time32(TimeUnit::SECOND), "time32[s]"},
      {time32(TimeUnit::MILLI), "time32[ms]"},
      {time64(TimeUnit::MICRO), "time64[us]"},
      {time64(TimeUnit::NANO), "time64[ns]"},
      {duration(TimeUnit::NANO), "duration[ns]"},
      {timestamp(TimeUnit::SECOND), "timestamp[s]"},
      {timestamp(TimeUnit::MILLI), "timestamp[ms]"},
      {timestamp(TimeUnit::MILLI, "UTC"), "timestamp[ms, tz=UTC]"},
      {timestamp(TimeUnit::NANO, "Europe/Paris"), "timestamp[ns, tz=Europe/Paris]"},
      {decimal128(10, 2), "decimal128(10, 2)"},
      {decimal256(76, 10), "decimal256(76, 10)"},
      {list(int32()), "list<item: int32>"},
      {list(field("element", float32(), false)), "list<element: float not null>"},
      {large_list(utf8()), "large_list<item: string>"},
      {fixed_size_list(float32(), 3), "fixed_size_list<item: float>[3]"},
      {struct_({field("a", int32()), field("b", utf8())}), "struct<a: int32, b: string>"},
      {struct_({field("a", int32(), false)}), "struct<a: int32 not null>"},
      {map(utf8(), int32()), "map<string, int32>"},
      {map(utf8(), int32(), true), "map<string, int32, keys_sorted>"},
      {std::make_shared<MapType>(field("k", utf8(), false), field("v", int32())),
       "map<string ('k'), int32 ('v')>"},
      {dictionary(int32(), utf8()), "dictionary<values=string, indices=int32, ordered=0>"},
      {dictionary(int8(), utf8(), true), "dictionary<values=string, indices=int8, ordered=1>"},
      {list(list(int64())), "list<item: list<item: int64>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type->ToString(), c.text);
}

TEST(TypeTest, EqualityIgnoresChildNamesButNotNullability) {
  struct Case {
    std::shared_ptr<DataType> a, b;
    bool equal;
  };
  auto md = key_value_metadata({{"k", "v"}});
  // Names of list children and map entries do not affect equality, but names of struct fields do.
  // Nullability counts in all three, as do parameters such as unit, time zone, scale, width and
  // the sorted or ordered flags.
  const std::vector<Case> cases = {
      {int64(), std::make_shared<Int64Type>(), true},
      {int64(), int32(), false},
      {utf8(), binary(), false},
      {list(float32()), list(field("element", float32())), true},
      {list(float32()), list(field("item", float32(), false)), false},
      {list(float32()), list(float64()), false},
      {list(field("item", float32(), true, md)), list(float32()), true},
      {map(utf8(), int32()),
       std::make_shared<MapType>(field("k", utf8(), false), field("v", int32())), true},
      {map(utf8(), int32()), map(utf8(), field("value", int32(), false)), false},
      {map(utf8(), int32()), map(utf8(), int32(), true), false},
      {struct_({field("a", int32())}), struct_({field("b", int32())}), false},
      {struct_({field("a", int32())}), struct_({field("a", int32(), false)}), false},
      {struct_({field("a", int32(), true, md)}), struct_({field("a", int32())}), true},
      {timestamp(TimeUnit::MILLI), timestamp(TimeUnit::MILLI, "UTC"), false},
      {timestamp(TimeUnit::MILLI), timestamp(TimeUnit::MICRO), false},
      {timestamp(TimeUnit::MILLI, "UTC"), timestamp(TimeUnit::MILLI, "UTC"), true},
      {decimal128(10, 2), decimal128(10, 2), true},
      {decimal128(10, 2), decimal128(10, 3), false},
      {decimal128(10, 2), decimal256(10, 2), false},
      {time64(TimeUnit::MICRO), time64(TimeUnit::NANO), false},
      {time64(TimeUnit::MICRO), duration(TimeUnit::MICRO), false},
      {fixed_size_binary(4), fixed_size_binary(8), false},
      {dictionary(int32(), utf8()), dictionary(int32(), utf8(), true), false},
  };
  for (const auto& c : cases) {
    // Each pair is compared in both directions, which checks symmetry and also exercises both
    // overloads, one taking a reference and the other a shared pointer.
    EXPECT_EQ(c.a->Equals(*c.b), c.equal) << c.a->ToString() << " vs " << c.b->ToString();
    EXPECT_EQ(c.b->Equals(c.a), c.equal) << c.b->ToString() << " vs " << c.a->ToString();
  }
  // Child metadata counts only when asked to.
  EXPECT_FALSE(list(field("item", float32(), true, md))->Equals(list(float32()), true));
}

// Make reports a bad precision as a status. The checks sit on the boundaries: 38 passes and 39
// fails for 128 bits, 76 passes and 77 fails for 256 bits, and 0 is refused.
TEST(TypeTest, DecimalPrecisionIsChecked) {
  EXPECT_TRUE(Decimal128Type::Make(38, 0).ok());
  EXPECT_EQ(Decimal128Type::Make(39, 0).status().ToString(),
            "Invalid: Decimal precision out of range [1, 38]: 39");
  EXPECT_FALSE(Decimal128Type::Make(0, 0).ok());
  EXPECT_TRUE(Decimal256Type::Make(76, 2).ok());
  EXPECT_FALSE(Decimal256Type::Make(77, 2).ok());
}

TEST(TypeTest, TypeIdClasses) {
  EXPECT_TRUE(is_signed_integer(Type::INT8));
  EXPECT_FALSE(is_signed_integer(Type::UINT8));
  EXPECT_TRUE(is_unsigned_integer(Type::UINT64));
  EXPECT_TRUE(is_integer(Type::INT32));
  // Dates are kept out of the integer class, so code that branches on is_integer must handle them
  // separately.
  EXPECT_FALSE(is_integer(Type::DATE32));
  EXPECT_TRUE(is_fixed_width(Type::DECIMAL128));
  EXPECT_FALSE(is_fixed_width(Type::STRING));
  // The width follows from the type, not the precision: 128 bits are 16 bytes even for 5 digits.
  EXPECT_EQ(decimal128(5, 1)->byte_width(), 16);
  // Booleans take one bit per value, so their width cannot be given in whole bytes.
  EXPECT_EQ(boolean()->bit_width(), 1);
}

TEST(KeyValueMetadataTest, KeepsOrderAndComparesAsSet) {
  KeyValueMetadata md;
  md.Append("z", "1");
  md.Append("a", "2");
  // Set overwrites an existing key where it stands and appends a new one. Here z keeps position 0
  // with its value changed from 1 to 3, and m lands at position 2.
  md.Set("z", "3");
  md.Set("m", "4");
  EXPECT_EQ(md.keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(md.values(), (std::vector<std::string>{"3", "2", "4"}));
  EXPECT_EQ(*md.Get("a"), "2");
  // A missing key comes back as an error naming the key, not as an empty value.
  EXPECT_EQ(md.Get("q").status().ToString(), "Key error: q");
  EXPECT_EQ(md.FindKey("m"), 2);
  EXPECT_FALSE(md.Contains("q"));

  // The same three pairs in another order compare equal; changing the value of m from 4 to 5 is
  // enough to break that.
  KeyValueMetadata reordered({"a", "m", "z"}, {"2", "4", "3"});
  EXPECT_TRUE(md.Equals(reordered));
  reordered.Set("m", "5");
  EXPECT_FALSE(md.Equals(reordered));
  // The text starts with a newline so that it can follow directly after a schema's or field's own
  // text.
  EXPECT_EQ(md.ToString(), "\n-- metadata --\nz: 3\na: 2\nm: 4");
  // One key without a value is a length mismatch, which the constructor reports by throwing since
  // it cannot return a status.
  EXPECT_THROW(KeyValueMetadata({"a"}, {}), std::invalid_argument);
}

TEST(SchemaTest, FieldLookupRefusesMissingAndDuplicatedNames) {
  auto s = schema({field("a", int64()), field("b", utf8()), field("a", int32())});
  EXPECT_EQ(s->GetFieldIndex("b"), 1);
  // A duplicated name is ambiguous, so the lookup gives -1 just as for a missing one. Callers that
  // must tell the two apart can use GetAllFieldIndices, which returns 0 and 2 here.
  EXPECT_EQ(s->GetFieldIndex("a"), -1);
  EXPECT_EQ(s->GetFieldIndex("c"), -1);
  EXPECT_EQ(s->GetFieldByName("a"), nullptr);
  EXPECT_EQ(s->GetFieldByName("b")->type()->ToString(), "string");
  EXPECT_EQ(s->GetAllFieldIndices("a"), (std::vector<int>{0, 2}));
  auto st = std::static_pointer_cast<StructType>(struct_({field("x", int8()), field("x", int8())}));
  // Struct types follow the same rule as schemas for duplicated names.
  EXPECT_EQ(st->GetFieldIndex("x"), -1);
}

TEST(SchemaTest, TextEqualityAndMetadata) {
  auto md = key_value_metadata({{"rivul.format_version", "1"}, {"b", "2"}});
  auto s = schema({field("op_id", uint64(), false), field("key_bytes", binary()),
                   field("v", list(float32()))},
                  md);
  // Fields are separated by newlines with none after the last, and metadata is left out unless the
  // argument is true.
  EXPECT_EQ(s->ToString(), "op_id: uint64 not null\nkey_bytes: binary\nv: list<item: float>");
  EXPECT_EQ(s->ToString(true),
            "op_id: uint64 not null\nkey_bytes: binary\nv: list<item: float>"
            "\n-- metadata --\nrivul.format_version: 1\nb: 2");

  auto plain = s->RemoveMetadata();
  EXPECT_TRUE(s->Equals(*plain));
  EXPECT_FALSE(s->Equals(*plain, true));
  // Putting the same metadata back restores equality even under the strict comparison, so removing
  // it lost nothing else.
  EXPECT_TRUE(s->Equals(*plain->WithMetadata(md), true));
  EXPECT_EQ(s->metadata()->key(0), "rivul.format_version");

  auto renamed = schema({field("op_id", uint64(), false), field("key", binary()),
                         field("v", list(float32()))});
  // Names of top-level fields are part of a schema's identity, unlike the list child's name in the
  // comparison further down.
  EXPECT_FALSE(s->Equals(*renamed));
  auto nullable = schema({field("op_id", uint64()), field("key_bytes", binary()),
                          field("v", list(float32()))});
  // Only op_id differs here, having become nullable.
  EXPECT_FALSE(s->Equals(*nullable));
  auto child_renamed = schema({field("op_id", uint64(), false), field("key_bytes", binary()),
                               field("v", list(field("element", float32())))});
  EXPECT_TRUE(s->Equals(*child_renamed));

  // Field metadata only counts with check_metadata.
  auto with_field_md = schema({field("a", int64(), true, md)});
  EXPECT_TRUE(with_field_md->Equals(*schema({field("a", int64())})));
  EXPECT_FALSE(with_field_md->Equals(*schema({field("a", int64())}), true));
  // The flag adds the field's own metadata in the same layout that schemas use.
  EXPECT_EQ(field("a", int64(), false, md)->ToString(true),
            "a: int64 not null\n-- metadata --\nrivul.format_version: 1\nb: 2");
}

TEST(SchemaTest, FieldEdits) {
  auto s = schema({field("a", int64()), field("b", utf8())}, key_value_metadata({{"k", "v"}}));
  // Dereferencing the Result directly relies on the index being valid. Inserting at 0 shifts a and
  // b back by one.
  auto added = *s->AddField(0, field("c", boolean()));
  EXPECT_EQ(added->field_names(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(added->HasMetadata());
  // The edits return new schemas and leave s alone, so this starts again from a and b, without the
  // c added above.
  EXPECT_EQ((*s->RemoveField(0))->field_names(), (std::vector<std::string>{"b"}));
  EXPECT_EQ((*s->SetField(1, field("z", int8())))->ToString(), "a: int64\nz: int8");
  // With two fields, 2 is the position just past the end, so 3 is out of range for an insertion.
  EXPECT_FALSE(s->AddField(3, field("x", int8())).ok());
  // Removal needs an existing field, so an index equal to the field count already fails.
  EXPECT_FALSE(s->RemoveField(2).ok());
  EXPECT_FALSE(s->SetField(-1, field("x", int8())).ok());
}

}  // namespace
}  // namespace rivul::columnar
