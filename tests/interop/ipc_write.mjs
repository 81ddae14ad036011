// node ipc_write.mjs <out.arrows> [arrowjs|parquet-wasm]
//
// Writes an IPC stream with apache-arrow: every type the engine's reader
// supports, with nulls, schema and field metadata, two batches (the second a
// slice, so the writer has to rebase it) and an empty one. With parquet-wasm
// the Rust implementation reads that stream and writes the file itself.

import fs from 'node:fs';
import {
  Binary, Bool, DateDay, DateMillisecond, Decimal, DurationMicrosecond, DurationSecond, Field,
  FixedSizeBinary, FixedSizeList, Float16, Float32, Float64, Int16, Int32, Int64, Int8, List, Map_,
  Null, RecordBatch, Schema, Struct, Table, TimeMicrosecond, TimeMillisecond, TimeNanosecond,
  TimeSecond, TimestampMicrosecond, TimestampMillisecond, TimestampNanosecond, TimestampSecond,
  Uint16, Uint32, Uint64, Uint8, Utf8, makeData, tableToIPC,
} from 'apache-arrow';

const N = 6;
// Rows 1 and 4 are null in every nullable column.
const nullBitmap = Uint8Array.of(0b101101);
const withNulls = { nullCount: 2, nullBitmap };

// Little-endian raw bytes of `n` values, viewed as the type's own array type.
function fixed(type, width, write, props = withNulls, n = N) {
  const buffer = new ArrayBuffer(n * width);
  const view = new DataView(buffer);
  for (let i = 0; i < n; ++i) write(view, i * width, i);
  return makeData({ type, length: n, ...props, data: new type.ArrayType(buffer) });
}

const int = (bits, signed, v) => (view, at, i) => {
  const x = v(i);
  if (bits === 64) signed ? view.setBigInt64(at, BigInt(x), true) : view.setBigUint64(at, BigInt(x), true);
  else if (bits === 32) signed ? view.setInt32(at, x, true) : view.setUint32(at, x, true);
  else if (bits === 16) signed ? view.setInt16(at, x, true) : view.setUint16(at, x, true);
  else signed ? view.setInt8(at, x) : view.setUint8(at, x);
};

function strings(type, values, props = withNulls) {
  const enc = new TextEncoder();
  const parts = values.map((v) => (typeof v === 'string' ? enc.encode(v) : Uint8Array.from(v ?? [])));
  const offsets = new Int32Array(parts.length + 1);
  parts.forEach((p, i) => { offsets[i + 1] = offsets[i] + p.length; });
  const data = new Uint8Array(offsets[parts.length]);
  parts.forEach((p, i) => data.set(p, offsets[i]));
  return makeData({ type, length: values.length, ...props, valueOffsets: offsets, data });
}

// 16- or 32-byte two's complement values.
function decimals(type, values) {
  const width = type.bitWidth / 8;
  return fixed(type, width, (view, at, i) => {
    let v = BigInt.asUintN(width * 8, BigInt(values[i]));
    for (let k = 0; k < width; ++k) { view.setUint8(at + k, Number(v & 0xffn)); v >>= 8n; }
  });
}

const md = (...pairs) => new Map(pairs);
const columns = [];
const add = (name, data, nullable = true, metadata = undefined) =>
  columns.push({ field: new Field(name, data.type, nullable, metadata), data });

add('null', makeData({ type: new Null(), length: N }));
add('bool', makeData({ type: new Bool(), length: N, ...withNulls, data: Uint8Array.of(0b100101) }));
add('i8', fixed(new Int8(), 1, int(8, true, (i) => [-128, 0, 127, -1, 0, 5][i])));
add('i16', fixed(new Int16(), 2, int(16, true, (i) => [-32768, 0, 32767, -1, 0, 5][i])));
add('i32', fixed(new Int32(), 4, int(32, true, (i) => [-2147483648, 0, 2147483647, -1, 0, 5][i]),
  { nullCount: 0 }), false, md(['role', 'key']));
add('i64', fixed(new Int64(), 8, int(64, true,
  (i) => ['-9223372036854775808', 0, '9223372036854775807', -1, 0, 5][i])));
add('u8', fixed(new Uint8(), 1, int(8, false, (i) => [0, 0, 255, 1, 0, 5][i])));
add('u16', fixed(new Uint16(), 2, int(16, false, (i) => [0, 0, 65535, 1, 0, 5][i])));
add('u32', fixed(new Uint32(), 4, int(32, false, (i) => [0, 0, 4294967295, 1, 0, 5][i])));
add('u64', fixed(new Uint64(), 8, int(64, false, (i) => [0, 0, '18446744073709551615', 1, 0, 5][i])));
add('f16', fixed(new Float16(), 2, int(16, false, (i) => [0x3c00, 0, 0x7e00, 0x8000, 0, 0xfbff][i])));
add('f32', fixed(new Float32(), 4, (v, at, i) => v.setFloat32(at, [1.5, 0, NaN, -0, 0, 3.4e38][i], true)));
add('f64', fixed(new Float64(), 8, (v, at, i) => v.setFloat64(at, [0.1, 0, Infinity, -0, 0, -1e-300][i], true)),
  true, md(['unit', 'm'], ['scale', '1']));
add('utf8', strings(new Utf8(), ['a', null, '', 'é"\\\n', null, '€ sign']));
add('binary', strings(new Binary(), [[0, 1, 255], null, [], [97], null, [0]]));
add('fsb', fixed(new FixedSizeBinary(3), 3, (v, at, i) => { for (let k = 0; k < 3; ++k) v.setUint8(at + k, i * 3 + k); }));
add('date32', fixed(new DateDay(), 4, int(32, true, (i) => [0, 0, 19000, -1, 0, 5][i])));
add('date64', fixed(new DateMillisecond(), 8, int(64, true, (i) => [0, 0, 86400000, -86400000, 0, 5][i])));
add('ts_s', fixed(new TimestampSecond(), 8, int(64, true, (i) => i * 1000)));
add('ts_ms_utc', fixed(new TimestampMillisecond('UTC'), 8, int(64, true, (i) => [1000, 0, 1700000000000, -1, 0, 5][i])));
add('ts_us', fixed(new TimestampMicrosecond(), 8, int(64, true, (i) => i - 3)));
add('ts_ns_zone', fixed(new TimestampNanosecond('America/New_York'), 8, int(64, true, (i) => i * 7)));
add('time_s', fixed(new TimeSecond(), 4, int(32, true, (i) => [0, 0, 86399, 1, 0, 5][i])));
add('time_ms', fixed(new TimeMillisecond(), 4, int(32, true, (i) => i * 1000)));
add('time_us', fixed(new TimeMicrosecond(), 8, int(64, true, (i) => i * 1000000)));
add('time_ns', fixed(new TimeNanosecond(), 8, int(64, true, (i) => i)));
add('dur_s', fixed(new DurationSecond(), 8, int(64, true, (i) => -i)));
add('dur_us', fixed(new DurationMicrosecond(), 8, int(64, true, (i) => i)));
add('dec128', decimals(new Decimal(2, 10, 128), [1234n, 0n, -9999999999n, -5n, 0n, 1n]));
add('dec256', decimals(new Decimal(5, 40, 256), [-(10n ** 39n) + 1n, 0n, 10n ** 39n - 1n, -1n, 0n, 7n]));

const floatField = new Field('item', new Float32(), true);
add('list_f32', makeData({
  type: new List(floatField), length: N, ...withNulls, valueOffsets: Int32Array.of(0, 2, 2, 2, 5, 5, 6),
  child: fixed(new Float32(), 4, (v, at, i) => v.setFloat32(at, [1.5, 2.5, 0, 3, -4, 5][i], true),
    { nullCount: 1, nullBitmap: Uint8Array.of(0b111011) }),
}));
const inner = new Field('inner', new List(new Field('item', new Int32(), true)), true);
add('list_list', makeData({
  type: new List(inner), length: N, ...withNulls, valueOffsets: Int32Array.of(0, 2, 2, 3, 3, 3, 4),
  child: makeData({
    type: inner.type, length: 4, nullCount: 1, nullBitmap: Uint8Array.of(0b1101),
    valueOffsets: Int32Array.of(0, 1, 3, 3, 4),
    child: fixed(new Int32(), 4, int(32, true, (i) => i + 10), { nullCount: 0 }, 4),
  }),
}));
const structFields = [new Field('a', new Int32(), false), new Field('b', new Utf8(), true)];
add('struct', makeData({
  type: new Struct(structFields), length: N, ...withNulls,
  children: [
    fixed(new Int32(), 4, int(32, true, (i) => i), { nullCount: 0 }),
    strings(new Utf8(), ['s0', 's1', null, 's3', 's4', null], { nullCount: 2, nullBitmap: Uint8Array.of(0b011011) }),
  ],
}));
const entries = new Field('entries', new Struct([
  new Field('key', new Utf8(), false), new Field('value', new Int64(), true)]), false);
add('map', makeData({
  type: new Map_(entries, false), length: N, ...withNulls, valueOffsets: Int32Array.of(0, 2, 2, 3, 3, 3, 4),
  child: makeData({
    type: entries.type, length: 4, nullCount: 0,
    children: [
      strings(new Utf8(), ['k1', 'k2', 'k3', 'k4'], { nullCount: 0 }),
      fixed(new Int64(), 8, int(64, true, (i) => i * 100), { nullCount: 1, nullBitmap: Uint8Array.of(0b1011) }, 4),
    ],
  }),
}));
add('fsl_i16', makeData({
  type: new FixedSizeList(2, new Field('item', new Int16(), true)), length: N, ...withNulls,
  child: fixed(new Int16(), 2, int(16, true, (i) => i - 6), { nullCount: 0 }, 2 * N),
}));

const schema = new Schema(columns.map((c) => c.field), md(['writer', 'apache-arrow'], ['empty', '']));
const struct = makeData({
  type: new Struct(schema.fields), length: N, nullCount: 0, children: columns.map((c) => c.data),
});
const batch = new RecordBatch(schema, struct);
const [out, writer = 'arrowjs'] = process.argv.slice(2);
// apache-arrow writes a sliced null column with null count -1, which the Rust
// implementation refuses; for it the null column of the slice is made whole.
const slice = (begin, end) => {
  if (writer === 'arrowjs') return batch.slice(begin, end);
  const length = end - begin;
  return new RecordBatch(schema, makeData({
    type: new Struct(schema.fields), length, nullCount: 0,
    children: columns.map((c) => (c.data.type instanceof Null
      ? makeData({ type: c.data.type, length }) : c.data.slice(begin, length))),
  }));
};
const table = new Table(schema, [batch, slice(1, 5), slice(0, 0)]);
let bytes = tableToIPC(table, 'stream');
if (writer === 'parquet-wasm') {
  const pw = await import('parquet-wasm');
  bytes = pw.Table.fromIPCStream(bytes).intoIPCStream();
} else if (writer !== 'arrowjs') {
  console.error(`unknown writer ${writer}`);
  process.exit(2);
}
fs.writeFileSync(out, bytes);
