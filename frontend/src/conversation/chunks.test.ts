import { describe, expect, it } from 'vitest';
import { markdownChunks } from './chunks';

describe('markdown chunks', () => {
  it('splits at blank lines but never inside code fences or display math', () => {
    const text = [
      '## 要点', '', 'para one', 'still one', '', '', '```python', 'a = 1', '', 'b = 2', '```', '',
      '$$', 'x', '', 'y', '$$', '', '| a | b |', '| - | - |', '| 1 | 2 |', '', '~~~', '```', '', '~~~', 'tail',
    ].join('\n');
    expect(markdownChunks(text)).toEqual([
      '## 要点',
      'para one\nstill one',
      '```python\na = 1\n\nb = 2\n```',
      '$$\nx\n\ny\n$$',
      '| a | b |\n| - | - |\n| 1 | 2 |',
      '~~~\n```\n\n~~~\ntail',
    ]);
  });

  it('keeps an unclosed fence (still streaming) in one chunk', () => {
    expect(markdownChunks('intro\n\n```\ncode\n\nmore')).toEqual(['intro', '```\ncode\n\nmore']);
  });
});
