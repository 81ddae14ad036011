// node ipc_dump.mjs <arrowjs|parquet-wasm> <stream.arrows>
//
// Reads an IPC stream with one of the independent implementations and prints
// its schema and values in the canonical JSON form the C++ interop test also
// produces (see ipc_interop_test.cpp). parquet-wasm reads the stream with the
// Rust implementation; its table is written back out as a stream and then
// dumped, so anything it misread shows up as a difference.
//
// Values are printed from the raw buffers (not through the library's value
// conversions) so that every bit counts: floats as their bit patterns,
// 64-bit integers and decimals as exact decimal strings.

import fs from 'node:fs';
import { tableFromIPC, Type } from 'apache-arrow';

const [mode, file] = process.argv.slice(2);
let bytes = new Uint8Array(fs.readFileSync(file));
if (mode === 'parquet-wasm') {
  const pw = await import('parquet-wasm');
  bytes = pw.Table.fromIPCStream(bytes).intoIPCStream();
} else if (mode !== 'arrowjs') {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
const table = tableFromIPC(bytes);

const units = ['s', 'ms', 'us', 'ns'];

function metadataOf(map) {
  return [...(map ?? new Map()).entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

function typeName(t) {
  switch (t.typeId) {
    case Type.Null: return 'null';
    case Type.Bool: return 'bool';
    case Type.Int: return `${t.isSigned ? 'int' : 'uint'}${t.bitWidth}`;
    case Type.Float: return ['float16', 'float32', 'float64'][t.precision];
    case Type.Utf8: return 'utf8';
    case Type.Binary: return 'binary';
    case Type.FixedSizeBinary: return `fixed_size_binary(${t.byteWidth})`;
    case Type.Date: return t.unit === 0 ? 'date32' : 'date64';
    case Type.Timestamp: return `timestamp(${units[t.unit]},${t.timezone ?? ''})`;
    case Type.Time: return `time${t.bitWidth}(${units[t.unit]})`;
    case Type.Duration: return `duration(${units[t.unit]})`;
    case Type.Decimal: return `decimal(${t.precision},${t.scale},${t.bitWidth})`;
    case Type.List: return 'list';
    case Type.Struct: return 'struct';
    case Type.Map: return `map(${t.keysSorted ? 1 : 0})`;
    case Type.FixedSizeList: return `fixed_size_list(${t.listSize})`;
    default: return `unsupported(${Type[t.typeId]})`;
  }
}

function fieldOf(f) {
  return {
    name: f.name,
    type: typeName(f.type),
    nullable: f.nullable,
    metadata: metadataOf(f.metadata),
    children: (f.type.children ?? []).map(fieldOf),
  };
}

// Byte width of one value of a fixed-width type.
function widthOf(t) {
  switch (t.typeId) {
    case Type.Int: return t.bitWidth / 8;
    case Type.Float: return [2, 4, 8][t.precision];
    case Type.Date: return t.unit === 0 ? 4 : 8;
    case Type.Timestamp: case Type.Duration: return 8;
    case Type.Time: return t.bitWidth / 8;
    case Type.Decimal: return t.bitWidth / 8;
    case Type.FixedSizeBinary: return t.byteWidth;
    default: throw new Error(`no width for ${typeName(t)}`);
  }
}

const hex = (u8) => [...u8].map((b) => b.toString(16).padStart(2, '0')).join('');

function rawBytes(data, index, width) {
  const v = data.values;
  return new Uint8Array(v.buffer, v.byteOffset + (data.offset + index) * width, width);
}

function isValid(data, i) {
  if (data.type.typeId === Type.Null) return false;
  const bitmap = data.nullBitmap;
  if (!bitmap || bitmap.length === 0) return true;
  const bit = data.offset + i;
  return ((bitmap[bit >> 3] >> (bit & 7)) & 1) === 1;
}

// Two's complement little-endian bytes as a decimal string.
function signedDecimal(bytes) {
  let v = 0n;
  for (let k = bytes.length - 1; k >= 0; --k) v = (v << 8n) | BigInt(bytes[k]);
  if (bytes[bytes.length - 1] & 0x80) v -= 1n << BigInt(bytes.length * 8);
  return v.toString();
}

function value(data, i) {
  if (!isValid(data, i)) return null;
  const t = data.type;
  switch (t.typeId) {
    case Type.Bool: {
      const bit = data.offset + i;
      return ((data.values[bit >> 3] >> (bit & 7)) & 1) === 1;
    }
    case Type.Int: case Type.Date: case Type.Time: case Type.Timestamp: case Type.Duration: {
      const w = widthOf(t);
      const view = new DataView(rawBytes(data, i, w).slice().buffer);
      const signed = t.typeId !== Type.Int || t.isSigned;
      if (w === 8) return (signed ? view.getBigInt64(0, true) : view.getBigUint64(0, true)).toString();
      if (w === 4) return signed ? view.getInt32(0, true) : view.getUint32(0, true);
      if (w === 2) return signed ? view.getInt16(0, true) : view.getUint16(0, true);
      return signed ? view.getInt8(0) : view.getUint8(0);
    }
    case Type.Float: {
      const w = widthOf(t);
      return '0x' + hex(rawBytes(data, i, w).slice().reverse());
    }
    case Type.Decimal: return signedDecimal(rawBytes(data, i, widthOf(t)));
    case Type.FixedSizeBinary: return hex(rawBytes(data, i, t.byteWidth));
    case Type.Utf8: case Type.Binary: {
      const o = data.valueOffsets;
      const begin = o[data.offset + i], end = o[data.offset + i + 1];
      const bytes = data.values.subarray(begin, end);
      return t.typeId === Type.Utf8 ? new TextDecoder('utf-8', { fatal: true }).decode(bytes) : hex(bytes);
    }
    case Type.List: case Type.Map: {
      const o = data.valueOffsets;
      const child = data.children[0];
      const out = [];
      for (let k = o[data.offset + i]; k < o[data.offset + i + 1]; ++k) out.push(value(child, k));
      return out;
    }
    case Type.FixedSizeList: {
      const child = data.children[0];
      const out = [];
      for (let k = 0; k < t.listSize; ++k) out.push(value(child, (data.offset + i) * t.listSize + k));
      return out;
    }
    case Type.Struct: return data.children.map((c) => value(c, i));
    default: throw new Error(`cannot dump ${typeName(t)}`);
  }
}

const out = {
  metadata: metadataOf(table.schema.metadata),
  fields: table.schema.fields.map(fieldOf),
  rows: table.numRows,
  columns: table.schema.fields.map((_, c) => {
    const values = [];
    for (const data of table.getChildAt(c).data) {
      for (let i = 0; i < data.length; ++i) values.push(value(data, i));
    }
    return values;
  }),
};
process.stdout.write(JSON.stringify(out) + '\n');
