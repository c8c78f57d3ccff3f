import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

// Other people's text (names, profiles, messages) must only ever reach the
// page as text: no source may hand a string to the HTML parser.
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry);
    return statSync(path).isDirectory() ? sources(path) : /\.(ts|svelte)$/.test(entry) ? [path] : [];
  });
}

describe('front-end sources', () => {
  const root = join(import.meta.dirname, '../../src');
  const files = sources(root);

  it('are found', () => {
    expect(files.length).toBeGreaterThan(10);
  });

  it.each([
    ['{@html', /\{@html\b/],
    ['innerHTML', /\binnerHTML\b|\bouterHTML\b/],
    ['insertAdjacentHTML', /\binsertAdjacentHTML\b/],
    ['document.write', /\bdocument\.write/],
    ['eval', /\beval\s*\(|new Function\s*\(/],
  ])('never use %s', (_, pattern) => {
    const offenders = files.filter((f) => pattern.test(readFileSync(f, 'utf8')));
    expect(offenders).toEqual([]);
  });
});
