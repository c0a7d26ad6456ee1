// Reads the frames our C++ encoder writes (host/frames/frame_samples) with apache-arrow, an
// Arrow implementation that shares no code with ours, and checks what Grafana relies on:
// schema and field metadata, types, nullability, record batches and values.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Precision,
  RecordBatchReader,
  TimeUnit,
  Type,
  makeVector,
  tableFromIPC,
} from 'apache-arrow';

const build = process.env.TARNVIK_BUILD ?? fileURLToPath(new URL('../../build', import.meta.url));
let dir;

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'frames-'));
  execFileSync(join(build, 'host/frames/frame_samples'), [dir], { stdio: 'inherit' });
});

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Opens a sample through the file reader, which finds batches through the footer.
function readSample(name) {
  const bytes = readFileSync(join(dir, `${name}.arrow`));
  assert.deepEqual([...bytes.subarray(0, 12)],
    [0x41, 0x52, 0x52, 0x4f, 0x57, 0x31, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff]);
  const reader = RecordBatchReader.from(bytes);
  reader.open();
  assert.ok(reader.isFile(), 'read as an Arrow file');
  // Taken before iterating: the reader lets go of its schema once it has been read through.
  const { schema } = reader;
  const batchCount = reader.numRecordBatches;
  const batches = batchCount > 0 ? [...reader] : [];
  // Columns come from the batch's child data, not from names, so repeated names stay apart.
  const columns = schema.fields.map((_, i) => batches[0]?.data.children[i]);
  return { bytes, schema, batchCount, batches, columns };
}

const entries = (map) => [...map.entries()];

// Asserts the Arrow type of a field, by our value type name.
function assertType(field, kind) {
  const t = field.type;
  switch (kind) {
    case 'Int64':
      assert.equal(t.typeId, Type.Int);
      assert.equal(t.bitWidth, 64);
      assert.equal(t.isSigned, true);
      break;
    case 'Float64':
      assert.equal(t.typeId, Type.Float);
      assert.equal(t.precision, Precision.DOUBLE);
      break;
    case 'Bool':
      assert.equal(t.typeId, Type.Bool);
      break;
    case 'String':
      assert.equal(t.typeId, Type.Utf8);
      break;
    case 'Time':
      assert.equal(t.typeId, Type.Timestamp);
      assert.equal(t.unit, TimeUnit.NANOSECOND);
      assert.equal(t.timezone, null);
      break;
    default:
      assert.fail(`unknown kind ${kind}`);
  }
  assert.equal(field.nullable, false, `${field.name} not nullable`);
}

function assertNoNulls(data, rows) {
  assert.equal(data.length, rows);
  assert.equal(data.nullCount, 0);
  assert.ok(!data.nullBitmap || data.nullBitmap.length === 0, 'no validity bitmap');
}

describe('frames read by apache-arrow', () => {
  test('time series frame: metadata, types and instants', () => {
    const { schema, batchCount, batches, columns } = readSample('series');
    assert.deepEqual(entries(schema.metadata), [
      ['meta', '{"preferredVisualisationType":"graph"}'],
      ['name', 'host:a'],
      ['refId', 'A'],
    ]);
    assert.deepEqual(schema.fields.map((f) => f.name), ['time', 'value']);
    assert.deepEqual(entries(schema.fields[0].metadata), [
      ['labels', '{"dc":"x","host":"a"}'],
      ['name', 'time'],
    ]);
    assert.deepEqual(entries(schema.fields[1].metadata), [
      ['config', '{"displayName":"a\\u003cb\\u0026c"}'],
      ['labels', '{"dc":"x","host":"a"}'],
      ['name', 'value'],
    ]);
    assert.deepEqual(JSON.parse(schema.fields[1].metadata.get('config')), {
      displayName: 'a<b&c',
    });
    assertType(schema.fields[0], 'Time');
    assertType(schema.fields[1], 'Float64');

    assert.equal(batchCount, 1);
    assert.equal(batches[0].numRows, 4);
    columns.forEach((c) => assertNoNulls(c, 4));
    // One day before the epoch, one nanosecond before it, the epoch, 1970-01-01T00:00:01Z.
    assert.deepEqual([...columns[0].values], [-86400000000000n, -1n, 0n, 1000000000n]);
    assert.deepEqual([...makeVector(columns[1])], [1.5, -2.25, 0, 1e300]);
  });

  test('every value type, bit-packed booleans over more than one byte', () => {
    const { bytes, schema, batchCount, batches, columns } = readSample('types');
    assert.deepEqual(entries(schema.metadata), [
      ['meta', '{"preferredVisualisationType":"table"}'],
      ['name', 'response'],
      ['refId', 'B'],
    ]);
    const kinds = ['Int64', 'Float64', 'Bool', 'String', 'Time'];
    assert.deepEqual(schema.fields.map((f) => f.name), ['int', 'float', 'bool', 'text', 'time']);
    schema.fields.forEach((f, i) => {
      assertType(f, kinds[i]);
      assert.deepEqual(entries(f.metadata), [['name', f.name]], 'table fields carry only name');
    });

    assert.equal(batchCount, 1);
    assert.equal(batches[0].numRows, 11);
    columns.forEach((c) => assertNoNulls(c, 11));
    assert.deepEqual([...columns[0].values], [
      -9223372036854775808n, -1n, 0n, 1n, 9223372036854775807n, 256n, -256n, 7n, 8n, 9n, 10n,
    ]);
    assert.deepEqual([...makeVector(columns[1])],
      [-0.5, 0.1, 1e-300, -1e300, 3, 4, 5, 6, 7, 8, 9.75]);
    assert.deepEqual([...makeVector(columns[2])],
      [true, false, false, true, true, false, true, false, false, true, true]);
    assert.deepEqual([...makeVector(columns[3])], [
      '', 'plain', 'héllo', '日本語', '', '🙂', 'a"b\\c', 'tab\there', 'line\nbreak', '', 'last',
    ]);
    // 1900-01-01T00:00:00Z and nanosecond neighbours of the epoch.
    assert.deepEqual([...columns[4].values], [
      -2208988800000000000n, -1n, 0n, 1n, 1000000000n, 1700000000123456789n,
      2n, 3n, 4n, 5n, 6n,
    ]);

    // The whole-table reader agrees.
    const table = tableFromIPC(bytes);
    assert.equal(table.numRows, 11);
    assert.equal(table.getChild('text').get(2), 'héllo');
  });

  test('frame without fields: metadata only, no record batch', () => {
    const { bytes, schema, batchCount } = readSample('no_fields');
    assert.equal(schema.fields.length, 0);
    assert.deepEqual(entries(schema.metadata), [['name', 'bare'], ['refId', '']]);
    assert.equal(batchCount, 0);
    assert.equal(tableFromIPC(bytes).numRows, 0);
  });

  test('fields without values: full schema, no record batch', () => {
    const { bytes, schema, batchCount } = readSample('no_values');
    assert.deepEqual(entries(schema.metadata), [['meta', '{}'], ['name', ''], ['refId', 'C']]);
    const want = [
      ['t', 'Time', [['labels', '{}'], ['name', 't']]],
      ['v', 'Float64', [['config', '{}'], ['labels', '{}'], ['name', 'v']]],
      ['i', 'Int64', [['name', 'i']]],
      ['b', 'Bool', [['name', 'b']]],
      ['s', 'String', [['name', 's']]],
    ];
    assert.equal(schema.fields.length, want.length);
    want.forEach(([name, kind, metadata], i) => {
      assert.equal(schema.fields[i].name, name);
      assertType(schema.fields[i], kind);
      assert.deepEqual(entries(schema.fields[i].metadata), metadata);
    });
    assert.equal(batchCount, 0);
    assert.equal(tableFromIPC(bytes).numRows, 0);
  });

  test('two fields with one name are both kept', () => {
    const { schema, columns } = readSample('same_names');
    assert.deepEqual(schema.fields.map((f) => f.name), ['x', 'x']);
    assertType(schema.fields[0], 'Int64');
    assertType(schema.fields[1], 'String');
    schema.fields.forEach((f) => assert.deepEqual(entries(f.metadata), [['name', 'x']]));
    assert.deepEqual([...columns[0].values], [1n, 2n]);
    assert.deepEqual([...makeVector(columns[1])], ['one', 'two']);
  });
});
