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
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
