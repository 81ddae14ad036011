// node parquet_peer.mjs <mode> ...
//
//   arrow-rs-read <in.parquet> <out.arrows>
//       parquet-wasm (the Rust implementation) reads a file; its table is
//       written as an IPC stream for the C++ side to compare.
//   arrow-rs-write <in.arrows> <out.parquet> <codec> <V1|V2> <dictionary 0|1> <row group rows>
//       parquet-wasm writes the batches of an IPC stream as Parquet.
//   hyparquet-read <in.parquet>
//       hyparquet (pure JavaScript) reads a file and prints its values in the
//       canonical JSON form parquet_interop_test.cpp also produces.
//   hyparquet-write <out.parquet> <codec>
//       hyparquet-writer writes a fixed set of columns in several encodings.
//   arrow-rs-fixture <stored|nested> <rows> <codec> <out.parquet> <expected.arrows>
//       parquet-wasm writes a table of the given kind; the expected IPC stream
//       holds the same values in the types a reader that lacks the stored
//       types reads them as (large and view strings as utf8, dictionaries as
//       their values, intervals as the 12 bytes of the Parquet INTERVAL).
//       stored: the types writers keep only in "ARROW:schema" (seconds
//       timestamps, date64, time32[s]) and types beside plain columns that
//       readers of the Arrow stream format may lack; nested: structs, maps
//       and lists of them.

import fs from 'node:fs';

const [mode, ...args] = process.argv.slice(2);

const hex = (u8) => [...u8].map((b) => b.toString(16).padStart(2, '0')).join('');

function bits(v, width) {
  const view = new DataView(new ArrayBuffer(width));
  if (width === 4) view.setFloat32(0, v); else view.setFloat64(0, v);
  return hex(new Uint8Array(view.buffer));
}

if (mode === 'arrow-rs-read') {
  const pw = await import('parquet-wasm');
  const table = pw.readParquet(new Uint8Array(fs.readFileSync(args[0])));
  fs.writeFileSync(args[1], table.intoIPCStream());
} else if (mode === 'arrow-rs-write') {
  const pw = await import('parquet-wasm');
  const [input, output, codec, version, dictionary, rowGroup] = args;
  const table = pw.Table.fromIPCStream(new Uint8Array(fs.readFileSync(input)));
  const props = new pw.WriterPropertiesBuilder()
    .setCompression(pw.Compression[codec])
    .setWriterVersion(pw.WriterVersion[version])
    .setDictionaryEnabled(dictionary === '1')
    .setMaxRowGroupSize(Number(rowGroup))
    .setDataPageSizeLimit(4096)
    .build();
  fs.writeFileSync(output, pw.writeParquet(table, props));
} else if (mode === 'hyparquet-read') {
  const { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects, parquetSchema } = await import('hyparquet');
  const { compressors } = await import('hyparquet-compressors');
  const file = await asyncBufferFromFile(args[0]);
  const metadata = await parquetMetadataAsync(file);
  const raw = (x) => x;
  const rows = await parquetReadObjects({
    file, compressors, utf8: false,
    parsers: { timestampFromMilliseconds: raw, timestampFromMicroseconds: raw, timestampFromNanoseconds: raw, dateFromDays: raw },
  });
  const leafOf = (node) => (node.children.length ? leafOf(node.children[0]) : node.element);
  const isDecimal = (e) => e.converted_type === 'DECIMAL' || e.logical_type?.type === 'DECIMAL';
  const canon = (v, leaf) => {
    if (v === null || v === undefined) return null;
    if (Array.isArray(v)) return v.map((x) => canon(x, leaf));
    switch (leaf.type) {
      case 'FLOAT': return 'f:' + bits(v, 4);
      case 'DOUBLE': return 'd:' + bits(v, 8);
      case 'BOOLEAN': return v;
      case 'INT32': case 'INT64': return String(v);
      default: return typeof v === 'string' ? v : 'x:' + hex(v);
    }
  };
  const columns = {};
  for (const child of parquetSchema(metadata).children) {
    const leaf = leafOf(child);
    if (isDecimal(leaf)) continue;  // read as lossy numbers here: DuckDB checks decimals
    columns[child.element.name] = rows.map((r) => canon(r[child.element.name], leaf));
  }
  process.stdout.write(JSON.stringify({ rows: rows.length, columns }) + '\n');
} else if (mode === 'hyparquet-write') {
  const { parquetWriteFile } = await import('hyparquet-writer');
  const [output, codec] = args;
  const n = 3000;
  const range = (f) => Array.from({ length: n }, (_, i) => f(i));
  parquetWriteFile({
    filename: output,
    codec,
    rowGroupSize: 1000,
    pageSize: 2048,
    columnData: [
      { name: 'id', data: range((i) => i), type: 'INT32', nullable: false },
      { name: 'delta_i64', data: range((i) => (i % 7 === 3 ? null : (i % 2 ? -1n : 1n) * BigInt(i) ** 5n)), type: 'INT64', encoding: 'DELTA_BINARY_PACKED' },
      { name: 'delta_i32', data: range((i) => (i % 5 === 0 ? null : (i * 2654435761) | 0)), type: 'INT32', encoding: 'DELTA_BINARY_PACKED' },
      { name: 'split_f64', data: range((i) => (i % 9 === 0 ? null : i / 7)), type: 'DOUBLE', encoding: 'BYTE_STREAM_SPLIT' },
      { name: 'f32', data: range((i) => (i % 4 === 0 ? null : i * 0.25)), type: 'FLOAT' },
      { name: 'flag', data: range((i) => (i % 6 === 5 ? null : i % 3 === 0)), type: 'BOOLEAN' },
      { name: 'prefixed', data: range((i) => (i % 10 === 9 ? null : 'key/' + String(Math.floor(i / 3)).padStart(6, '0'))), type: 'STRING', encoding: 'DELTA_BYTE_ARRAY' },
      { name: 'lengths', data: range((i) => 'é'.repeat(i % 5) + i), type: 'STRING', encoding: 'DELTA_LENGTH_BYTE_ARRAY' },
      { name: 'repeated', data: range((i) => ['red', 'green', 'blue', null][i % 4]), type: 'STRING' },
      { name: 'bytes', data: range((i) => (i % 8 === 7 ? null : Uint8Array.of(i & 255, 0, 255))), type: 'BYTE_ARRAY' },
      { name: 'ts', data: range((i) => new Date(1700000000000 + i * 1001)), type: 'TIMESTAMP' },
    ],
  });
} else if (mode === 'arrow-rs-fixture') {
  const A = await import('apache-arrow');
  const pw = await import('parquet-wasm');
  const [kind, rowsText, codec, output, expectedPath] = args;
  const n = Number(rowsText);
  const range = (f) => Array.from({ length: n }, (_, i) => f(i));
  const valid = (every) => range((i) => i % every !== every - 1);
  const bitmap = (v) => {
    const bits = new Uint8Array((v.length + 7) >> 3);
    v.forEach((ok, i) => { if (ok) bits[i >> 3] |= 1 << (i & 7); });
    return bits;
  };
  // Fixed-width data straight from typed values: no unit conversions.
  const fixed = (type, values, v) => A.makeVector(A.makeData({ type, length: n, data: values, nullBitmap: v ? bitmap(v) : undefined }));
  const text = (i) => (i % 3 === 0 ? '' : 'é'.repeat(i % 4) + 'value ' + i + ' of a text longer than twelve bytes');
  const strings = (type, v) => A.vectorFromArray(range((i) => (v[i] ? text(i) : null)), type);
  let stored;
  let expected;
  if (kind === 'stored') {
    const plainValid = valid(4);
    const plain = fixed(new A.Int64(), BigInt64Array.from(range((i) => BigInt(i * 7 - 3))), plainValid);
    const secondsValid = valid(5);
    const seconds = BigInt64Array.from(range((i) => BigInt(1700000000 + i * 86399)));
    const dateValid = valid(3);
    const dateMs = BigInt64Array.from(range((i) => BigInt((i - 2) * 86400000)));
    const timeValid = valid(6);
    const timeS = Int32Array.from(range((i) => (i * 3601) % 86400));
    const textValid = valid(5);
    const bytesValid = valid(4);
    const bytes = range((i) => (bytesValid[i] ? Uint8Array.from({ length: i % 5 }, (_, k) => (i * 31 + k) & 255) : null));
    const listValid = valid(6);
    const lists = range((i) => (listValid[i] ? Array.from({ length: i % 4 }, (_, k) => (k === 1 ? null : i * 10 + k)) : null));
    const monthsValid = valid(7);
    const months = Int32Array.from(range((i) => i * 13 - 5));
    const intervalBytes = new Uint8Array(n * 12);
    new DataView(intervalBytes.buffer).setInt32(0, 0);
    months.forEach((m, i) => new DataView(intervalBytes.buffer).setInt32(i * 12, m, true));
    const words = ['red', 'green', 'blue'];
    const dictValid = valid(4);
    const dictValues = range((i) => (dictValid[i] ? words[i % 3] : null));
    // A dictionary of a type kept only in the stored schema: its values.
    const stamps = BigInt64Array.of(1600000000n, -86400n, 0n);
    const stampIndices = Int32Array.from(range((i) => i % 3));
    const stampDictionary = A.makeData({
      type: new A.Dictionary(new A.TimestampSecond(), new A.Int32()), length: n, data: stampIndices,
      nullBitmap: bitmap(dictValid),
      dictionary: A.makeVector(A.makeData({ type: new A.TimestampSecond(), length: 3, data: stamps })),
    });
    stored = new A.Table({
      plain,
      ts_s: fixed(new A.TimestampSecond(), seconds, secondsValid),
      ts_s_tz: fixed(new A.TimestampSecond('Asia/Tokyo'), seconds, secondsValid),
      d64: fixed(new A.DateMillisecond(), dateMs, dateValid),
      t32s: fixed(new A.TimeSecond(), timeS, timeValid),
      large_text: strings(new A.LargeUtf8(), textValid),
      view_text: strings(new A.Utf8View(), textValid),
      large_bytes: A.vectorFromArray(bytes, new A.LargeBinary()),
      large_list: A.vectorFromArray(lists, new A.LargeList(new A.Field('item', new A.Int32(), true))),
      dict: A.vectorFromArray(dictValues, new A.Dictionary(new A.Utf8(), new A.Int32())),
      dict_ts: A.makeVector(stampDictionary),
      months: fixed(new A.IntervalYearMonth(), months, monthsValid),
      tail: plain,
    });
    expected = new A.Table({
      plain,
      ts_s: fixed(new A.TimestampSecond(), seconds, secondsValid),
      ts_s_tz: fixed(new A.TimestampSecond('Asia/Tokyo'), seconds, secondsValid),
      d64: fixed(new A.DateMillisecond(), dateMs, dateValid),
      t32s: fixed(new A.TimeSecond(), timeS, timeValid),
      large_text: strings(new A.Utf8(), textValid),
      view_text: strings(new A.Utf8(), textValid),
      large_bytes: A.vectorFromArray(bytes, new A.Binary()),
      large_list: A.vectorFromArray(lists, new A.List(new A.Field('item', new A.Int32(), true))),
      dict: A.vectorFromArray(dictValues, new A.Utf8()),
      dict_ts: fixed(new A.TimestampSecond(), BigInt64Array.from(range((i) => stamps[i % 3])), dictValid),
      months: fixed(new A.FixedSizeBinary(12), intervalBytes, monthsValid),
      tail: plain,
    });
  } else if (kind === 'nested') {
    const point = new A.Struct([new A.Field('x', new A.Int32(), true), new A.Field('label', new A.Utf8(), true)]);
    const entries = (value) => new A.Field('entries', new A.Struct([new A.Field('key', new A.Utf8(), false), new A.Field('value', value, true)]), false);
    const pointAt = (i) => (i % 5 === 4 ? null : { x: i % 7 === 3 ? null : i * 3, label: i % 4 === 1 ? null : 'p' + i });
    const mapAt = (i) => (i % 6 === 5 ? null : new Map(Array.from({ length: i % 3 }, (_, k) => ['k' + k, k === 1 && i % 2 ? null : BigInt(i + k)])));
    stored = new A.Table({
      id: A.vectorFromArray(range((i) => i), new A.Int32()),
      point: A.vectorFromArray(range(pointAt), point),
      tags: A.vectorFromArray(range(mapAt), new A.Map_(entries(new A.Int64()))),
      path: A.vectorFromArray(range((i) => (i % 4 === 2 ? null : Array.from({ length: i % 3 }, (_, k) => (k === 1 && i % 2 ? null : pointAt(i + k))))),
                              new A.List(new A.Field('item', point, true))),
      deep: A.vectorFromArray(range((i) => (i % 7 === 6 ? null : { name: 'd' + i, values: i % 3 === 1 ? null : Array.from({ length: i % 4 }, (_, k) => BigInt(i - k)) })),
                              new A.Struct([new A.Field('name', new A.Utf8(), false), new A.Field('values', new A.List(new A.Field('item', new A.Int64(), false)), true)])),
      lookup: A.vectorFromArray(range((i) => new Map([['a', i % 2 ? null : Array.from({ length: i % 3 }, (_, k) => k)]])),
                                new A.Map_(entries(new A.List(new A.Field('item', new A.Int32(), true))))),
    });
    expected = stored;
  } else {
    console.error(`unknown fixture ${kind}`);
    process.exit(2);
  }
  const props = new pw.WriterPropertiesBuilder()
    .setCompression(pw.Compression[codec])
    .setDictionaryEnabled(false)
    .setStatisticsEnabled(pw.EnabledStatistics.None)
    .setDataPageSizeLimit(1024)
    .build();
  fs.writeFileSync(output, pw.writeParquet(pw.Table.fromIPCStream(A.tableToIPC(stored, 'stream')), props));
  fs.writeFileSync(expectedPath, A.tableToIPC(expected, 'stream'));
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
