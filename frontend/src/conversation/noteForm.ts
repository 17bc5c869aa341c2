// The note dialog's rules: when saving is possible, how vaults are labelled, what is sent.
export const kMaxNoteTitle = 160;

export interface VaultInfo {
  path: string;
  name: string;
}

export interface VaultOptions {
  vaults: VaultInfo[];
  selected: string;
}

export interface ZoteroNoteTarget {
  libraryId: number;
  itemKey: string;
  title: string;
}

export type Destination = 'obsidian' | 'zotero' | '';

export interface NoteForm {
  destination: Destination;
  title: string;
  markdown: string;
  vault: string;
  target: ZoteroNoteTarget | null;
}

export function hasTarget(t: ZoteroNoteTarget | null): t is ZoteroNoteTarget {
  return t !== null && t.libraryId > 0 && t.itemKey !== '';
}

export function canSaveNote(f: NoteForm): boolean {
  if (f.title.trim() === '' || f.markdown.trim() === '') return false;
  if (f.destination === 'obsidian') return f.vault !== '';
  if (f.destination === 'zotero') return hasTarget(f.target);
  return false;
}

// Vaults by name; two with the same name also show their path.
export function vaultLabels(vaults: VaultInfo[]): Array<{ path: string; label: string }> {
  return vaults.map((v) => {
    const shared = vaults.filter((o) => o.name === v.name).length > 1;
    return { path: v.path, label: shared ? `${v.name} (${v.path})` : v.name };
  });
}

export function noteOf(f: NoteForm, conversationId: string, messageId: string) {
  return { title: f.title, markdown: f.markdown, sourceId: `${conversationId}:${messageId}` };
}

export function zoteroContextTitle(t: ZoteroNoteTarget, fallback: string): string {
  return t.title.trim() || `${fallback} (${t.itemKey})`;
}
