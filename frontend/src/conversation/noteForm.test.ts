import { describe, expect, it } from 'vitest';
import { acceptImages, buildPrompt, canSend, kMaxImageBytes, referencesOf } from './compose';
import { canSaveNote, noteOf, vaultLabels, zoteroContextTitle, type NoteForm } from './noteForm';

const kDefault = '请阅读我添加的资料并总结要点。';

describe('note dialog', () => {
  const ready: NoteForm = {
    destination: 'obsidian', title: 'T', markdown: 'M', vault: '/v',
    target: { libraryId: 1, itemKey: 'ABCD1234', title: 'Paper' },
  };
  it('saves only with a title, content and a usable destination', () => {
    const cases: Array<[Partial<NoteForm>, boolean]> = [
      [{}, true],
      [{ destination: 'zotero' }, true],
      [{ title: '  ' }, false],
      [{ markdown: '\n' }, false],
      [{ destination: '' }, false],
      [{ vault: '' }, false],
      [{ destination: 'zotero', target: null }, false],
      [{ destination: 'zotero', target: { libraryId: 0, itemKey: '', title: '' } }, false],
    ];
    for (const [change, want] of cases) expect(canSaveNote({ ...ready, ...change }), JSON.stringify(change)).toBe(want);
    expect(noteOf(ready, 'conv-1', 'msg-2')).toEqual({ title: 'T', markdown: 'M', sourceId: 'conv-1:msg-2' });
  });

  it('labels vaults by name, with the path when two share a name', () => {
    expect(vaultLabels([{ path: '/a/Notes', name: 'Notes' }, { path: '/b/Notes', name: 'Notes' }, { path: '/c/Lab', name: 'Lab' }]))
      .toEqual([
        { path: '/a/Notes', label: 'Notes (/a/Notes)' },
        { path: '/b/Notes', label: 'Notes (/b/Notes)' },
        { path: '/c/Lab', label: 'Lab' },
      ]);
  });

  it('names a Zotero context by its title, else by its key', () => {
    expect(zoteroContextTitle({ libraryId: 1, itemKey: 'K1234567', title: 'Attention' }, 'Zotero 文献')).toBe('Attention');
    expect(zoteroContextTitle({ libraryId: 1, itemKey: 'K1234567', title: ' ' }, 'Zotero 文献')).toBe('Zotero 文献 (K1234567)');
  });
});

describe('composing a message', () => {
  it('sends the default prompt when only context was attached, references listed first', () => {
    const refs = referencesOf([
      { id: 'z', kind: 'zotero', title: 'Attention', uri: 'zotero://select/items/K1234567', itemKey: 'K1234567' },
      { id: 'f', kind: 'command', title: '/compact', uri: '/compact' },
    ]);
    expect(refs).toHaveLength(1);
    expect(refs[0]).toMatchObject({ kind: 'zotero-item', metadata: { source: 'zotero', itemKey: 'K1234567' } });
    expect(buildPrompt('  ', refs, kDefault)).toBe(`- Attention (K1234567) zotero://select/items/K1234567\n\n${kDefault}`);
    expect(buildPrompt('why?', [], kDefault)).toBe('why?');
  });

  it('can send with text or context, a connection and a model', () => {
    const base = { text: '', contextCount: 1, connected: true, model: 'm', busy: false };
    expect(canSend(base)).toBe(true);
    expect(canSend({ ...base, contextCount: 0 })).toBe(false);
    expect(canSend({ ...base, contextCount: 0, text: 'q' })).toBe(true);
    expect(canSend({ ...base, connected: false })).toBe(false);
    expect(canSend({ ...base, model: '' })).toBe(false);
  });
});

describe('message images', () => {
  it('takes PNG, JPEG, WebP and GIF up to 5 MB, six at most', () => {
    const img = (type: string, size = 10) => ({ type, size });
    const first = acceptImages([], [img('image/png'), img('image/svg+xml'), img('image/jpeg', kMaxImageBytes + 1), img('image/webp'), img('image/gif')]);
    expect(first.kept.map((f) => f.type)).toEqual(['image/png', 'image/webp', 'image/gif']);
    expect(first.refused.map((f) => f.type)).toEqual(['image/svg+xml', 'image/jpeg']);
    const full = acceptImages(first.kept, Array.from({ length: 5 }, () => img('image/png')));
    expect(full.kept).toHaveLength(6);
    expect(full.refused).toHaveLength(2);
  });
});
