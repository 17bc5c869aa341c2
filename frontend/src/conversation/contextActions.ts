// Turning the add-context menu's choices into contexts (and paths) through the native side.
import { call, inDesktopWindow } from '../bridge';
import { hasTarget, zoteroContextTitle } from './noteForm';
import type { ConversationContext } from './turnSource';

export type ContextChoice =
  | { kind: 'zotero' }
  | { kind: 'obsidian' }
  | { kind: 'files' | 'folders' }
  | { kind: 'command' | 'skill' | 'mcp'; name: string };

export type ContextOutcome =
  | { contexts: ConversationContext[]; paths: string[] }
  | { message: string };

const baseName = (p: string) => p.replace(/\/+$/, '').split('/').pop() || p;

export async function resolveChoice(choice: ContextChoice, t: (k: string) => string): Promise<ContextOutcome> {
  switch (choice.kind) {
    case 'zotero': {
      const target = await call('GetZoteroNoteTarget');
      if (!hasTarget(target)) return { message: t('conversation.zoteroNoItem') };
      const uri = `zotero://select/items/${target.itemKey}`;
      const title = zoteroContextTitle(target, t('conversation.zoteroItem'));
      return { contexts: [{ id: uri, kind: 'zotero', title, uri, itemKey: target.itemKey }], paths: [] };
    }
    case 'obsidian': {
      let vault = await call('GetObsidianVault');
      // A browser has no folder picker for this machine: the note dialog takes a typed path.
      if (!vault && !inDesktopWindow) return { message: t('conversation.obsidianVaultInBrowser') };
      vault ||= await call('ChooseObsidianVault');
      if (!vault) return { contexts: [], paths: [] };
      return { contexts: [{ id: `obsidian:${vault}`, kind: 'obsidian', title: baseName(vault), uri: vault, path: vault }], paths: [] };
    }
    case 'files':
    case 'folders': {
      const paths = (await call('AgentSelectContext', choice.kind === 'folders')) ?? [];
      return { contexts: [], paths };
    }
    default:
      return {
        contexts: [{ id: `${choice.kind}:${choice.name}`, kind: choice.kind, title: choice.name, uri: choice.name }],
        paths: [],
      };
  }
}
