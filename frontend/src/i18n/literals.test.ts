// Texts shown to people live in the catalogues: the screens and the logic behind them hold no
// Chinese, Japanese or Korean of their own (comments aside).
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const kRoot = resolve(import.meta.dirname, '..');
const kScanned = ['pdf', 'app', 'ui', 'conversation'];
const kCJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uff01-\uff60]/u;

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

// The code with comments blanked out (line breaks kept), string and template literals intact.
function withoutComments(code: string): string {
  let out = '';
  let quote = '';
  for (let i = 0; i < code.length; i++) {
    const c = code[i];
    if (quote !== '') {
      out += c;
      if (c === '\\') out += code[++i] ?? '';
      else if (c === quote) quote = '';
      continue;
    }
    if (c === '/' && code[i + 1] === '/') {
      while (i + 1 < code.length && code[i + 1] !== '\n') i++;
      continue;
    }
    if (c === '/' && code[i + 1] === '*') {
      const end = code.indexOf('*/', i + 2);
      const stop = end < 0 ? code.length : end + 2;
      out += code.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop - 1;
      continue;
    }
    if (c === "'" || c === '"' || c === '`') quote = c;
    out += c;
  }
  return out;
}

function cjkLines(path: string): string[] {
  return withoutComments(readFileSync(path, 'utf8'))
    .split('\n')
    .flatMap((line, i) => (kCJK.test(line) ? [`${relative(kRoot, path)}:${i + 1}: ${line.trim()}`] : []));
}

describe('texts outside the catalogues', () => {
  it('the scan sees literals and text between tags, not comments', () => {
    const code = "// 注释\nconst a = '翻译';\n/* 多行\n注释 */ const b = `x`;\nconst c = <p>进度</p>;\nconst d = 'http://127.0.0.1'; // 说明";
    const kept = withoutComments(code).split('\n');
    expect(kept.map((line) => kCJK.test(line))).toEqual([false, true, false, false, true, false]);
  });

  it.each(kScanned)('%s/ holds none', (folder) => {
    expect(sources(join(kRoot, folder)).flatMap(cjkLines)).toEqual([]);
  });
});
