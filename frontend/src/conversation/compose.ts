// What one message sends: the prompt (the default one when only context was given), the
// library references, and whether it may be sent at all.
import type { ConversationContext, TurnReference } from './turnSource';

export function referencesOf(contexts: ConversationContext[]): TurnReference[] {
  return contexts.flatMap((c): TurnReference[] => {
    if (c.kind === 'zotero')
      return [{ id: c.id, kind: 'zotero-item', title: c.title, content: '', metadata: { source: 'zotero', sourceUri: c.uri, itemKey: c.itemKey } }];
    if (c.kind === 'obsidian')
      return [{ id: c.id, kind: 'markdown', title: c.title, content: '', metadata: { source: 'obsidian', sourceUri: c.uri, path: c.path } }];
    return [];
  });
}

// The text the agent receives: the references listed first, then a blank line and the question.
export function buildPrompt(text: string, references: TurnReference[], defaultPrompt: string): string {
  const question = text.trim() || defaultPrompt;
  if (references.length === 0) return question;
  const lines = references.map(
    (r) => `- ${r.title} (${r.metadata.itemKey ?? r.metadata.path ?? ''}) ${r.metadata.sourceUri}`,
  );
  return `${lines.join('\n')}\n\n${question}`;
}

export function canSend(opts: { text: string; contextCount: number; connected: boolean; model: string; busy: boolean }): boolean {
  return (opts.text.trim() !== '' || opts.contextCount > 0) && opts.connected && opts.model !== '' && !opts.busy;
}

export const kMaxImages = 6;
export const kMaxImageBytes = 5 * 1024 * 1024;
const kImageTypes = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];

// The images a message may carry: PNG, JPEG, WebP or GIF of at most 5 MB, six at most.
export function acceptImages<F extends { type: string; size: number }>(kept: F[], offered: F[]): { kept: F[]; refused: F[] } {
  const next = kept.slice();
  const refused: F[] = [];
  for (const f of offered) {
    if (!kImageTypes.includes(f.type) || f.size > kMaxImageBytes || next.length >= kMaxImages) refused.push(f);
    else next.push(f);
  }
  return { kept: next, refused };
}
