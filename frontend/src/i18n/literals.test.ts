// Texts shown to people live in the catalogues: the screens, the logic behind them, the bridge and
// the splash page hold no Chinese, Japanese or Korean of their own (comments aside). A text that is
// matched, never shown (a word in another program's answers), says so on its line with
// "protocol value" in a comment.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const kRoot = resolve(import.meta.dirname, '..');
const kScanned = ['pdf', 'app', 'ui', 'bridge', 'splash', 'settings', 'conversation'];
const kPages = ['index.html', 'splash.html'];
const kCJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uff01-\uff60]/u;
const kProtocolValue = /\/\/.*\bprotocol value\b/;

// Escapes ("\u5b58", "\u{5b58}") hide a character from the eye, not from the user.
function unescaped(line: string): string {
  return line.replace(/\\u\{([0-9a-fA-F]+)\}|\\u([0-9a-fA-F]{4})/g, (_, braced: string, plain: string) =>
    String.fromCodePoint(parseInt(braced ?? plain, 16)),
  );
}

function hasCJK(line: string): boolean {
  return kCJK.test(unescaped(line));
}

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

// The lines (1-based) that show such characters.
function cjkLineNumbers(code: string): number[] {
  const original = code.split('\n');
  return withoutComments(code)
    .split('\n')
    .flatMap((line, i) => (hasCJK(line) && !kProtocolValue.test(original[i]) ? [i + 1] : []));
}

function cjkLines(path: string): string[] {
  const code = readFileSync(path, 'utf8');
  const lines = code.split('\n');
  return cjkLineNumbers(code).map((n) => `${relative(kRoot, path)}:${n}: ${lines[n - 1].trim()}`);
}

describe('texts outside the catalogues', () => {
  it('the scan sees literals and text between tags, not comments', () => {
    const code = "// 注释\nconst a = '翻译';\n/* 多行\n注释 */ const b = `x`;\nconst c = <p>进度</p>;\nconst d = 'http://127.0.0.1'; // 说明";
    const kept = withoutComments(code).split('\n');
    expect(kept.map(hasCJK)).toEqual([false, true, false, false, true, false]);
  });

  it('the scan sees escaped characters too, and passes only lines marked as protocol values', () => {
    const code = [
      "const a = '\\u7ffb\\u8bd1';",
      "const b = '\\u{7ffb}';",
      "const c = '\\u0041\\n';",
      "if (/存在/.test(m)) return x; // protocol value: the server's word",
      '// protocol value (a mark on the line before does not count)',
      "const d = '存在';",
      "const e = '存在'; // shown to people",
    ].join('\n');
    expect(cjkLineNumbers(code)).toEqual([1, 2, 6, 7]);
  });

  it.each(kScanned)('%s/ holds none', (folder) => {
    expect(sources(join(kRoot, folder)).flatMap(cjkLines)).toEqual([]);
  });

  it.each(kPages)('%s holds none', (page) => {
    expect(cjkLines(resolve(kRoot, '..', page))).toEqual([]);
  });
});
