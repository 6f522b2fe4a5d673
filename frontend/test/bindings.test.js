import { describe, it, expect } from 'vitest';
import { readFileSync } from 'node:fs';
import { fnv1a32, parseOperations, renderBindings, OPERATIONS_FILE, OUTPUT_FILE, ID_PREFIX } from '../scripts/gen-bindings.mjs';
import { OPERATION_IDS } from '../src/lib/bindings.gen.js';

// Reference FNV-1a 32 over the UTF-8 bytes, written independently of the generator.
function reference(text) {
  let h = 0x811c9dc5n;
  for (const b of Buffer.from(text, 'utf8')) {
    h ^= BigInt(b);
    h = (h * 0x01000193n) & 0xffffffffn;
  }
  return Number(h);
}

describe('bound operation ids', () => {
  const names = parseOperations(readFileSync(OPERATIONS_FILE, 'utf8'));

  it('lists the 109 operations once each', () => {
    expect(names).toHaveLength(109);
    expect(new Set(names).size).toBe(109);
    expect(Object.keys(OPERATION_IDS)).toEqual(names);
  });

  it('uses FNV-1a 32 of the qualified name', () => {
    expect(OPERATION_IDS.StopTunnel).toBe(2739577687);
    for (const n of names) expect(OPERATION_IDS[n]).toBe(reference(ID_PREFIX + n));
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a')).toBe(0xe40c292c);
  });

  it('the committed module is what the generator writes from the list', () => {
    expect(readFileSync(OUTPUT_FILE, 'utf8')).toBe(renderBindings(names));
  });

  it('refuses malformed or repeated names', () => {
    expect(() => parseOperations('StopTunnel\nStopTunnel\n')).toThrow(/duplicate/);
    expect(() => parseOperations('Stop Tunnel\n')).toThrow(/bad operation name/);
    expect(parseOperations('# comment\n\nGetAppInfo\r\n')).toEqual(['GetAppInfo']);
  });
});
